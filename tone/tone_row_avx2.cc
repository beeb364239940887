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
  static void Store(uint8_t* p, I a) { _mm256_storeu_si256(reinterpret_cast<I*>(p), a); }
  static I InterleaveBytesLow(I a, I b) { return _mm256_unpacklo_epi8(a, b); }
  static I InterleaveBytesHigh(I a, I b) { return _mm256_unpackhi_epi8(a, b); }
  static I MulAddBytePairs(I a, I w) { return _mm256_maddubs_epi16(a, w); }
  static I AddWords(I a, I b) { return _mm256_add_epi16(a, b); }
  static I MulHighWords(I a, I b) { return _mm256_mulhi_epu16(a, b); }
  static I PackWords(I lo, I hi) { return _mm256_packus_epi16(lo, hi); }

  // Byte 3 of each pixel is 0.
  static I PackColours(I red, I green, I blue) {
    // Per 128-bit half: words b, g per pixel (each below 2^15), then bytes
    // b0 g0 ... b3 g3, r0 0 ... r3 0, each saturated; then pixel order.
    const I bytes =
        _mm256_packus_epi16(_mm256_or_si256(blue, _mm256_slli_epi32(green, 16)), red);
    const I pixels = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                      0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    return _mm256_shuffle_epi8(bytes, pixels);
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
  ToneRowVector<Avx2, false>(dst, src, count, preset, kFullAmount);
  _mm256_zeroupper();
}

void ToneBlendRow_AVX2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                       int amount) {
  ToneRowVector<Avx2, true>(dst, src, count, preset, amount);
  _mm256_zeroupper();
}

void BlendRow_AVX2(uint8_t* toned, const uint8_t* src, std::size_t count, int amount) {
  BlendRowVector<Avx2>(toned, src, count, amount);
  _mm256_zeroupper();
}

}  // namespace sepia
