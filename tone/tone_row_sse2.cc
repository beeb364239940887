#include <emmintrin.h>

#include <cstring>

#include "tone/tone_row_vector.h"

namespace sepia {
namespace {

// Four pixels per vector.
struct Sse2 {
  using I = __m128i;
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kLoad3Bytes = 12;
  static I Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const I*>(p)); }
  static void Store(uint8_t* p, I a) { _mm_storeu_si128(reinterpret_cast<I*>(p), a); }
  // No byte shuffle before SSSE3: the three words of four pixels spread by
  // shifts.
  static I Load3(const uint8_t* p) {
    uint32_t w[3];
    std::memcpy(w, p, 12);
    return _mm_setr_epi32(static_cast<int32_t>(w[0]), static_cast<int32_t>(w[0] >> 24 | w[1] << 8),
                          static_cast<int32_t>(w[1] >> 16 | w[2] << 16),
                          static_cast<int32_t>(w[2] >> 8));
  }
  static void Store3(uint8_t* p, I px) {
    alignas(16) uint32_t l[4];
    _mm_store_si128(reinterpret_cast<I*>(l), px);
    const uint32_t w[3] = {(l[0] & 0xFFFFFF) | l[1] << 24, (l[1] >> 8 & 0xFFFF) | l[2] << 16,
                           (l[2] >> 16 & 0xFF) | l[3] << 8};
    std::memcpy(p, w, 12);
  }
  static I SetInt(int32_t x) { return _mm_set1_epi32(x); }
  static I And(I a, I b) { return _mm_and_si128(a, b); }
  static I Or(I a, I b) { return _mm_or_si128(a, b); }
  template <int N>
  static I ShiftWordsRight(I a) {
    return _mm_srli_epi16(a, N);
  }
  static I DotPairs(I a, I x, I b, I y) {
    return _mm_add_epi32(_mm_madd_epi16(a, x), _mm_madd_epi16(b, y));
  }
  // No fused multiply-add: the truncated single product (tone_row_vector.h).
  static I Quotient(I sum) {
    return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(kTenThousandthUp)));
  }
  static I InterleaveBytesLow(I a, I b) { return _mm_unpacklo_epi8(a, b); }
  static I InterleaveBytesHigh(I a, I b) { return _mm_unpackhi_epi8(a, b); }
  static I AddWords(I a, I b) { return _mm_add_epi16(a, b); }
  static I MulHighWords(I a, I b) { return _mm_mulhi_epu16(a, b); }
  static I PackWords(I lo, I hi) { return _mm_packus_epi16(lo, hi); }
  // No byte multiply before SSSE3: the two products as words.
  static I MulAddBytePairs(I a, I w) {
    const I low = _mm_set1_epi16(0xFF);
    return _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(a, low), _mm_and_si128(w, low)),
                         _mm_mullo_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(w, 8)));
  }

  // Byte 3 of each pixel is 0.
  static I PackColours(I red, I green, I blue) {
    // Words b, g per pixel (each below 2^15), then bytes b0 g0 ... b3 g3,
    // r0 0 ... r3 0, each saturated.
    const I bytes = _mm_packus_epi16(_mm_or_si128(blue, _mm_slli_epi32(green, 16)), red);
    return _mm_unpacklo_epi16(bytes, _mm_unpackhi_epi64(bytes, bytes));
  }

  // Byte 3 merged back from the destination.
  static void StoreColours(uint8_t* p, I px) {
    I* d = reinterpret_cast<I*>(p);
    const I fourth = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
    _mm_storeu_si128(d, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(d), fourth), px));
  }
  static void Leave() {}
};

}  // namespace
}  // namespace sepia

SEPIA_TONE_KERNEL_FUNCTIONS(sse2, Sse2)
