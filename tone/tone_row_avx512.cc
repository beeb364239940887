// GCC 12 takes the _mm512_undefined_* operands of some intrinsics for
// uninitialised values (its bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "tone/tone_row_vector.h"

namespace sepia {
namespace {

// Sixteen pixels per vector (AVX-512 F and BW); bytes 0-2 are stored under a
// mask, so byte 3 of the destination is never written.
struct Avx512 {
  using F = __m512;
  using I = __m512i;
  static constexpr std::size_t kLanes = 16;
  static I Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static I SetInt(int32_t x) { return _mm512_set1_epi32(x); }
  static F Set(float x) { return _mm512_set1_ps(x); }
  static I And(I a, I b) { return _mm512_and_si512(a, b); }
  static I AddInt(I a, I b) { return _mm512_add_epi32(a, b); }
  template <int N> static I ShiftWordsRight(I a) { return _mm512_srli_epi16(a, N); }
  static I MulAddPairs(I a, I b) { return _mm512_madd_epi16(a, b); }
  static F ToFloat(I a) { return _mm512_cvtepi32_ps(a); }
  static F Mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static I Truncate(F a) { return _mm512_cvttps_epi32(a); }
  static void Store(uint8_t* p, I a) { _mm512_storeu_si512(p, a); }
  static I InterleaveBytesLow(I a, I b) { return _mm512_unpacklo_epi8(a, b); }
  static I InterleaveBytesHigh(I a, I b) { return _mm512_unpackhi_epi8(a, b); }
  static I MulAddBytePairs(I a, I w) { return _mm512_maddubs_epi16(a, w); }
  static I AddWords(I a, I b) { return _mm512_add_epi16(a, b); }
  static I MulHighWords(I a, I b) { return _mm512_mulhi_epu16(a, b); }
  static I PackWords(I lo, I hi) { return _mm512_packus_epi16(lo, hi); }

  static I PackColours(I red, I green, I blue) {
    // Per 128-bit quarter: words b, g per pixel (each below 2^15), then
    // bytes b0 g0 ... b3 g3, r0 0 ... r3 0, each saturated; then pixel order.
    const I bytes = _mm512_packus_epi16(_mm512_or_si512(blue, _mm512_slli_epi32(green, 16)), red);
    const I pixels = _mm512_broadcast_i32x4(
        _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
    return _mm512_shuffle_epi8(bytes, pixels);
  }

  // The mask of bytes 0-2 comes from the top bits of a vector constant, so
  // that 32-bit builds too keep it in a mask register.
  static void StoreColours(uint8_t* p, I px) {
    _mm512_mask_storeu_epi8(p, _mm512_movepi8_mask(_mm512_set1_epi32(0x00808080)), px);
  }
};

}  // namespace

void ToneRow_AVX512(uint8_t* dst, const uint8_t* src, std::size_t count, int preset) {
  ToneRowVector<Avx512, false>(dst, src, count, preset, kFullAmount);
  _mm256_zeroupper();
}

void ToneBlendRow_AVX512(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                         int amount) {
  ToneRowVector<Avx512, true>(dst, src, count, preset, amount);
  _mm256_zeroupper();
}

void BlendRow_AVX512(uint8_t* toned, const uint8_t* src, std::size_t count, int amount) {
  BlendRowVector<Avx512>(toned, src, count, amount);
  _mm256_zeroupper();
}

}  // namespace sepia
