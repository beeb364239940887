#include <immintrin.h>

#include "tone/tone_row_vector.h"

namespace sepia {
namespace {

// Eight pixels per vector; needs FMA besides AVX2.
struct Avx2 {
  using I = __m256i;
  static constexpr std::size_t kLanes = 8;
  // 24 bytes of pixels in a 32-byte load.
  static constexpr std::size_t kLoad3Bytes = 32;
  static I Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const I*>(p)); }
  static void Store(uint8_t* p, I a) { _mm256_storeu_si256(reinterpret_cast<I*>(p), a); }
  // Words 0-2 to the low half and 3-5 to the high, then per half four
  // 3-byte pixels into four lanes.
  static I Load3(const uint8_t* p) {
    const I words = _mm256_permutevar8x32_epi32(Load(p), _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0));
    return _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1,
                                3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
  }
  // The reverse: per half four pixels into three words, the six words
  // together, stored as 16 and 8 bytes.
  static void Store3(uint8_t* p, I px) {
    const I packed = _mm256_shuffle_epi8(
        px, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5,
                             6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    const I words = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(words));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(words, 1));
  }
  static I SetInt(int32_t x) { return _mm256_set1_epi32(x); }
  static I And(I a, I b) { return _mm256_and_si256(a, b); }
  static I Or(I a, I b) { return _mm256_or_si256(a, b); }
  template <int N>
  static I ShiftWordsRight(I a) {
    return _mm256_srli_epi16(a, N);
  }
  // The sums carry kFusedSumBias (tone_row_vector.h).
  static I DotPairs(I a, I x, I b, I y) {
    return _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(a, x), SetInt(kFusedSumBias)),
                            _mm256_madd_epi16(b, y));
  }
  // -(2^23 + q) by one fused multiply-add, in the round-to-nearest that
  // every conversion sets (apply_tone.cc).
  static I Quotient(I sum) {
    return _mm256_castps_si256(_mm256_fnmsub_ps(
        _mm256_castsi256_ps(sum), _mm256_set1_ps(kFusedScale), _mm256_set1_ps(kFusedOffset)));
  }
  static I InterleaveBytesLow(I a, I b) { return _mm256_unpacklo_epi8(a, b); }
  static I InterleaveBytesHigh(I a, I b) { return _mm256_unpackhi_epi8(a, b); }
  static I MulAddBytePairs(I a, I w) { return _mm256_maddubs_epi16(a, w); }
  static I AddWords(I a, I b) { return _mm256_add_epi16(a, b); }
  static I MulHighWords(I a, I b) { return _mm256_mulhi_epu16(a, b); }
  static I PackWords(I lo, I hi) { return _mm256_packus_epi16(lo, hi); }

  // Byte 3 of each pixel is 0.
  static I PackColours(I red, I green, I blue) {
    // Per 128-bit half: the low words of blue and green, alternating, then
    // bytes b0 g0 ... b3 g3, r0 0 ... r3 0, each saturated (the high words
    // of red are negative); then pixel order.
    const I blue_green = _mm256_blend_epi16(blue, _mm256_slli_epi32(green, 16), 0xAA);
    const I bytes = _mm256_packus_epi16(blue_green, red);
    const I pixels = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8,
                                      9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    return _mm256_shuffle_epi8(bytes, pixels);
  }

  // Byte 3 merged back from the destination.
  static void StoreColours(uint8_t* p, I px) {
    I* d = reinterpret_cast<I*>(p);
    const I fourth = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
    _mm256_storeu_si256(d, _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(d), fourth), px));
  }
  static void Leave() { _mm256_zeroupper(); }
};

}  // namespace
}  // namespace sepia

SEPIA_TONE_KERNEL_FUNCTIONS(avx2, Avx2)
