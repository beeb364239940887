#include <emmintrin.h>

#include "tone/tone_row_vector.h"

namespace sepia {
namespace {

// Four pixels per vector. RoundNearest relies on the caller having set
// round-to-nearest (ApplyTone does).
struct Sse2 {
  using F = __m128;
  using I = __m128i;
  static constexpr std::size_t kLanes = 4;
  static I Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const I*>(p)); }
  static void Store(uint8_t* p, I v) { _mm_storeu_si128(reinterpret_cast<I*>(p), v); }
  static I SetInt(int32_t x) { return _mm_set1_epi32(x); }
  static F Set(float x) { return _mm_set1_ps(x); }
  static I And(I a, I b) { return _mm_and_si128(a, b); }
  static I Or(I a, I b) { return _mm_or_si128(a, b); }
  static F Or(F a, F b) { return _mm_or_ps(a, b); }
  static F AndNot(F a, F b) { return _mm_andnot_ps(a, b); }
  template <int N> static I ShiftRight(I a) { return _mm_srli_epi32(a, N); }
  template <int N> static I ShiftLeft(I a) { return _mm_slli_epi32(a, N); }
  static F ToFloat(I a) { return _mm_cvtepi32_ps(a); }
  static F AsFloat(I a) { return _mm_castsi128_ps(a); }
  static F Add(F a, F b) { return _mm_add_ps(a, b); }
  static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F Min(F a, F b) { return _mm_min_ps(a, b); }
  static I Truncate(F a) { return _mm_cvttps_epi32(a); }
  static F RoundNearest(F a) { return _mm_cvtepi32_ps(_mm_cvtps_epi32(a)); }
  static F CmpEq(F a, F b) { return _mm_cmpeq_ps(a, b); }
  static I CmpEqInt(I a, I b) { return _mm_cmpeq_epi32(a, b); }
  static int MoveMask(F a) { return _mm_movemask_ps(a); }
};

}  // namespace

void ToneRow_SSE2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset) {
  ToneRowVector<Sse2>(dst, src, count, preset);
}

}  // namespace sepia
