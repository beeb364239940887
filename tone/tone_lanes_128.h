// Integer and single-precision operations on four 32-bit lanes, shared by the
// SSE2 kernel and the four-pixel exact steps of the AVX2 kernel. Internal
// linkage: each kernel file compiles its own copy with its own flags.
#ifndef SEPIA_TONE_TONE_LANES_128_H_
#define SEPIA_TONE_TONE_LANES_128_H_

#include <emmintrin.h>

#include <cstdint>

namespace sepia {
namespace {

struct Lanes128 {
  using F = __m128;
  using I = __m128i;
  static I Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const I*>(p)); }
  static void Store(uint8_t* p, I v) { _mm_storeu_si128(reinterpret_cast<I*>(p), v); }
  static I SetInt(int32_t x) { return _mm_set1_epi32(x); }
  static F Set(float x) { return _mm_set1_ps(x); }
  static I And(I a, I b) { return _mm_and_si128(a, b); }
  template <int N> static I ShiftRight(I a) { return _mm_srli_epi32(a, N); }
  static F ToFloat(I a) { return _mm_cvtepi32_ps(a); }
  static F Div(F a, F b) { return _mm_div_ps(a, b); }
};

}  // namespace
}  // namespace sepia

#endif  // SEPIA_TONE_TONE_LANES_128_H_
