#include <immintrin.h>

#include "tone/tone_row_vector.h"

namespace sepia {
namespace {

// Eight pixels per vector.
struct Avx2 {
  using F = __m256;
  using I = __m256i;
  static constexpr std::size_t kLanes = 8;
  static I Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const I*>(p)); }
  static void Store(uint8_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<I*>(p), v); }
  static I SetInt(int32_t x) { return _mm256_set1_epi32(x); }
  static F Set(float x) { return _mm256_set1_ps(x); }
  static I And(I a, I b) { return _mm256_and_si256(a, b); }
  static I Or(I a, I b) { return _mm256_or_si256(a, b); }
  static F Or(F a, F b) { return _mm256_or_ps(a, b); }
  static F AndNot(F a, F b) { return _mm256_andnot_ps(a, b); }
  template <int N> static I ShiftRight(I a) { return _mm256_srli_epi32(a, N); }
  template <int N> static I ShiftLeft(I a) { return _mm256_slli_epi32(a, N); }
  static F ToFloat(I a) { return _mm256_cvtepi32_ps(a); }
  static F AsFloat(I a) { return _mm256_castsi256_ps(a); }
  static F Add(F a, F b) { return _mm256_add_ps(a, b); }
  static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F Min(F a, F b) { return _mm256_min_ps(a, b); }
  static I Truncate(F a) { return _mm256_cvttps_epi32(a); }
  static F RoundNearest(F a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static F CmpEq(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
  static I CmpEqInt(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
  static int MoveMask(F a) { return _mm256_movemask_ps(a); }
};

}  // namespace

void ToneRow_AVX2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset) {
  ToneRowVector<Avx2>(dst, src, count, preset);
  _mm256_zeroupper();
}

}  // namespace sepia
