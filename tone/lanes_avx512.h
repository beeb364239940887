// The AVX-512 lane traits (F, BW and VL) of tone_row_vector.h, for the
// kernel files that build on them; only those include this header, and its
// functions have internal linkage, each compiled with its file's flags.
#ifndef SEPIA_TONE_LANES_AVX512_H_
#define SEPIA_TONE_LANES_AVX512_H_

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

#include <cstddef>
#include <cstdint>

#include "tone/tone_row_vector.h"

namespace sepia {
namespace {

// Sixteen pixels per vector. Where a 4-byte pixel's fourth byte is kept,
// bytes 0-2 are stored under a mask, so byte 3 of the destination is never
// written; 3-byte pixels are loaded and stored as 48 bytes under a mask, so
// nothing past them is read or written.
struct Avx512 {
  using I = __m512i;
  static constexpr std::size_t kLanes = 16;
  static constexpr std::size_t kLoad3Bytes = 48;
  static I Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static void Store(uint8_t* p, I a) { _mm512_storeu_si512(p, a); }
  // The masks come from the top bits of vector constants, so that 32-bit
  // builds too keep them in mask registers.
  static __mmask64 PixelBytes48() {
    return _mm512_movepi8_mask(
        _mm512_setr_epi32(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0));
  }
  // Words 3k to 3k + 2 into 128-bit quarter k, then per quarter four 3-byte
  // pixels into four lanes.
  static I Load3(const uint8_t* p) {
    const I words = _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0),
        _mm512_maskz_loadu_epi8(PixelBytes48(), p));
    return _mm512_shuffle_epi8(words, _mm512_broadcast_i32x4(_mm_setr_epi8(
                                          0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)));
  }
  // The reverse: per quarter four pixels into three words, the twelve words
  // together.
  static void Store3(uint8_t* p, I px) {
    const I packed =
        _mm512_shuffle_epi8(px, _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12,
                                                                     13, 14, -1, -1, -1, -1)));
    const I words = _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15), packed);
    _mm512_mask_storeu_epi8(p, PixelBytes48(), words);
  }
  static I SetInt(int32_t x) { return _mm512_set1_epi32(x); }
  static I And(I a, I b) { return _mm512_and_si512(a, b); }
  static I Or(I a, I b) { return _mm512_or_si512(a, b); }
  template <int N>
  static I ShiftWordsRight(I a) {
    return _mm512_srli_epi16(a, N);
  }
  // The sums carry kFusedSumBias (tone_row_vector.h).
  static I DotPairs(I a, I x, I b, I y) {
    return _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(a, x), SetInt(kFusedSumBias)),
                            _mm512_madd_epi16(b, y));
  }
  // -(2^23 + q) by one fused multiply-add, rounded to nearest whatever the
  // rounding mode.
  static I Quotient(I sum) {
    return _mm512_castps_si512(_mm512_fnmsub_round_ps(
        _mm512_castsi512_ps(sum), _mm512_set1_ps(kFusedScale), _mm512_set1_ps(kFusedOffset),
        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  static I InterleaveBytesLow(I a, I b) { return _mm512_unpacklo_epi8(a, b); }
  static I InterleaveBytesHigh(I a, I b) { return _mm512_unpackhi_epi8(a, b); }
  static I MulAddBytePairs(I a, I w) { return _mm512_maddubs_epi16(a, w); }
  static I AddWords(I a, I b) { return _mm512_add_epi16(a, b); }
  static I MulHighWords(I a, I b) { return _mm512_mulhi_epu16(a, b); }
  static I PackWords(I lo, I hi) { return _mm512_packus_epi16(lo, hi); }

  static I PackColours(I red, I green, I blue) {
    // The low words of blue and green, alternating; then per 128-bit
    // quarter bytes b0 g0 ... b3 g3, r0 0 ... r3 0, each saturated (the high
    // words of red are negative); then pixel order.
    const I blue_green = _mm512_permutex2var_epi16(
        blue,
        _mm512_setr_epi32(0x200000, 0x220002, 0x240004, 0x260006, 0x280008, 0x2A000A, 0x2C000C,
                          0x2E000E, 0x300010, 0x320012, 0x340014, 0x360016, 0x380018, 0x3A001A,
                          0x3C001C, 0x3E001E),
        green);
    const I bytes = _mm512_packus_epi16(blue_green, red);
    const I pixels =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
    return _mm512_shuffle_epi8(bytes, pixels);
  }

  static void StoreColours(uint8_t* p, I px) {
    _mm512_mask_storeu_epi8(p, _mm512_movepi8_mask(_mm512_set1_epi32(0x00808080)), px);
  }
  static void Leave() { _mm256_zeroupper(); }
};

}  // namespace
}  // namespace sepia

#endif  // SEPIA_TONE_LANES_AVX512_H_
