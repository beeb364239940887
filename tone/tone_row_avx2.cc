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
  static I SetInt(int32_t x) { return _mm256_set1_epi32(x); }
  static F Set(float x) { return _mm256_set1_ps(x); }
  static I And(I a, I b) { return _mm256_and_si256(a, b); }
  static I AddInt(I a, I b) { return _mm256_add_epi32(a, b); }
  template <int N> static I ShiftWordsRight(I a) { return _mm256_srli_epi16(a, N); }
  static I MulAddPairs(I a, I b) { return _mm256_madd_epi16(a, b); }
  static F ToFloat(I a) { return _mm256_cvtepi32_ps(a); }
  static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static I Truncate(F a) { return _mm256_cvttps_epi32(a); }

  // Byte 3 of each pixel is 0.
  static I PackColours(I red, I green, I blue) {
    // Per 128-bit half: bytes b0-b3, g0-g3, r0-r3, r0-r3.
    const I planes =
        _mm256_packus_epi16(_mm256_packs_epi32(blue, green), _mm256_packs_epi32(red, red));
    const I pixels = _mm256_setr_epi8(0, 4, 8, -1, 1, 5, 9, -1, 2, 6, 10, -1, 3, 7, 11, -1,
                                      0, 4, 8, -1, 1, 5, 9, -1, 2, 6, 10, -1, 3, 7, 11, -1);
    return _mm256_shuffle_epi8(planes, pixels);
  }

  // Byte 3 merged back from the destination.
  static void StoreColours(uint8_t* p, I px) {
    I* d = reinterpret_cast<I*>(p);
    const I fourth = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
    _mm256_storeu_si256(d, _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(d), fourth), px));
  }
};

}  // namespace

void ToneRow_AVX2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset) {
  ToneRowVector<Avx2>(dst, src, count, preset);
  _mm256_zeroupper();
}

}  // namespace sepia
