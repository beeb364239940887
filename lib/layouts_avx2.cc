// Pixels between the caller's layouts and the engine's order, eight at a
// time with byte shuffles. Compiled for AVX2; used only when cpuid says so.
#include <immintrin.h>

#include "lib/layouts_simd.h"

namespace sepia {
namespace {

constexpr char kZero = static_cast<char>(0x80);  // a shuffle index that gives 0

// Per 128-bit lane: four pixels of the caller's layout (from byte 0) into
// four engine-order pixels, or back. Indexes: byte of the source for each
// byte of the result.
__m256i Lanes(const char (&m)[16]) {
  const __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
  return _mm256_broadcastsi128_si256(lane);
}

__m256i GatherMask(int bytes, bool red_first) {
  static const char kRgb[16] = {2, 1, 0, kZero, 5, 4, 3, kZero, 8, 7, 6, kZero, 11, 10, 9, kZero};
  static const char kBgr[16] = {0, 1, 2, kZero, 3, 4, 5, kZero, 6, 7, 8, kZero, 9, 10, 11, kZero};
  static const char kSwap4[16] = {2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15};
  static const char kSame4[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  if (bytes == 3) return Lanes(red_first ? kRgb : kBgr);
  return Lanes(red_first ? kSwap4 : kSame4);
}

__m256i ScatterMask(bool red_first) {
  static const char kRgb[16] = {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, kZero, kZero, kZero, kZero};
  static const char kBgr[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, kZero, kZero, kZero, kZero};
  return Lanes(red_first ? kRgb : kBgr);
}

}  // namespace

int32_t ToEngineOrder_AVX2(uint8_t* bgrx, const uint8_t* px, int32_t count, int bytes,
                           bool red_first) {
  const __m256i mask = GatherMask(bytes, red_first);
  int32_t i = 0;
  if (bytes == 3) {
    // Lane 1 loads 16 bytes from pixel 4: 4 bytes past the eighth pixel, so
    // two more pixels must follow in the row.
    for (; i + 10 <= count; i += 8) {
      const uint8_t* p = px + 3 * i;
      const __m256i in = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(bgrx + 4 * i), _mm256_shuffle_epi8(in, mask));
    }
  } else {
    for (; i + 8 <= count; i += 8) {
      const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(bgrx + 4 * i), _mm256_shuffle_epi8(in, mask));
    }
  }
  return i;
}

int32_t FromEngineOrder_AVX2(uint8_t* px, const uint8_t* bgrx, int32_t count, int bytes,
                             bool red_first) {
  int32_t i = 0;
  if (bytes == 3) {
    // Each lane's four pixels pack into its first 12 bytes, stored as 8 and
    // 4: nothing past the pixels is written.
    const __m256i mask = ScatterMask(red_first);
    for (; i + 8 <= count; i += 8) {
      const __m256i packed = _mm256_shuffle_epi8(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgrx + 4 * i)), mask);
      uint8_t* p = px + 3 * i;
      const __m128i lo = _mm256_castsi256_si128(packed);
      const __m128i hi = _mm256_extracti128_si256(packed, 1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), lo);
      const int32_t lo_tail = _mm_extract_epi32(lo, 2);
      __builtin_memcpy(p + 8, &lo_tail, 4);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 12), hi);
      const int32_t hi_tail = _mm_extract_epi32(hi, 2);
      __builtin_memcpy(p + 20, &hi_tail, 4);
    }
  } else {
    // Fourth byte: merged back from the destination, as the engine's
    // kernels do; never taken from the toned pixels.
    const __m256i mask = GatherMask(4, red_first);  // the swap is its own inverse
    const __m256i fourth = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
    for (; i + 8 <= count; i += 8) {
      const __m256i toned = _mm256_shuffle_epi8(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgrx + 4 * i)), mask);
      __m256i* p = reinterpret_cast<__m256i*>(px + 4 * i);
      _mm256_storeu_si256(p, _mm256_blendv_epi8(toned, _mm256_loadu_si256(p), fourth));
    }
  }
  return i;
}

}  // namespace sepia
