#include <emmintrin.h>

#include "tone/tone_row_vector.h"

namespace sepia {
namespace {

// Four pixels per vector.
struct Sse2 {
  using F = __m128;
  using I = __m128i;
  static constexpr std::size_t kLanes = 4;
  static I Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const I*>(p)); }
  static I SetInt(int32_t x) { return _mm_set1_epi32(x); }
  static F Set(float x) { return _mm_set1_ps(x); }
  static I And(I a, I b) { return _mm_and_si128(a, b); }
  static I AddInt(I a, I b) { return _mm_add_epi32(a, b); }
  template <int N> static I ShiftWordsRight(I a) { return _mm_srli_epi16(a, N); }
  static I MulAddPairs(I a, I b) { return _mm_madd_epi16(a, b); }
  static F ToFloat(I a) { return _mm_cvtepi32_ps(a); }
  static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
  static I Truncate(F a) { return _mm_cvttps_epi32(a); }

  // Byte 3 of each pixel is 0.
  static I PackColours(I red, I green, I blue) {
    // Bytes b0-b3, r0-r3, g0-g3, then zeros.
    const I planes = _mm_packus_epi16(_mm_packs_epi32(blue, red),
                                      _mm_packs_epi32(green, _mm_setzero_si128()));
    // Words b|g and r|0 per pixel, then interleaved.
    const I blue_green = _mm_unpacklo_epi8(planes, _mm_unpackhi_epi64(planes, planes));
    return _mm_unpacklo_epi16(blue_green, _mm_unpackhi_epi64(blue_green, blue_green));
  }

  // Byte 3 merged back from the destination.
  static void StoreColours(uint8_t* p, I px) {
    I* d = reinterpret_cast<I*>(p);
    const I fourth = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
    _mm_storeu_si128(d, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(d), fourth), px));
  }
};

}  // namespace

void ToneRow_SSE2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset) {
  ToneRowVector<Sse2>(dst, src, count, preset);
}

}  // namespace sepia
