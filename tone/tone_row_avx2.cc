#include <immintrin.h>

#include "tone/tone_lanes_128.h"
#include "tone/tone_row_vector.h"

namespace sepia {
namespace {

// For each mask of eight lanes: its lane numbers in order, then how many.
struct CompressTable {
  alignas(32) int32_t lanes[256][8];
  uint8_t count[256];
};
constexpr CompressTable MakeCompressTable() {
  CompressTable t{};
  for (int mask = 0; mask < 256; ++mask) {
    int n = 0;
    for (int lane = 0; lane < 8; ++lane)
      if (mask >> lane & 1) t.lanes[mask][n++] = lane;
    t.count[mask] = static_cast<uint8_t>(n);
  }
  return t;
}
constexpr CompressTable kCompress = MakeCompressTable();

// Four pixels, for the exact steps: 128-bit integers and singles, their four
// doubles in one 256-bit register.
struct Avx2Quad : Lanes128 {
  using D = __m256d;
  static constexpr int kParts = 1;
  static D SetDouble(double x) { return _mm256_set1_pd(x); }
  // Widened to double into out[0] (the stride is for types of two parts).
  static void ToDouble(F a, D* out, int) { out[0] = _mm256_cvtps_pd(a); }
  static D MulDouble(D a, D b) { return _mm256_mul_pd(a, b); }
  static D AddDouble(D a, D b) { return _mm256_add_pd(a, b); }
  static F ToSingle(const D* d) { return _mm256_cvtpd_ps(d[0]); }
  static I Truncate(const D* d) { return _mm256_cvttpd_epi32(d[0]); }

  // Pixels (b, g, r, 0) from one value per channel, each saturated to 0-255.
  static I PackColours(I red, I green, I blue) {
    // Bytes b0-b3, g0-g3, r0-r3, r0-r3.
    const I planes = _mm_packus_epi16(_mm_packs_epi32(blue, green), _mm_packs_epi32(red, red));
    return _mm_shuffle_epi8(planes, _mm_setr_epi8(0, 4, 8, -1, 1, 5, 9, -1, 2, 6, 10, -1, 3, 7, 11, -1));
  }
};

// Eight pixels per vector.
struct Avx2 {
  using F = __m256;
  using I = __m256i;
  using Quad = Avx2Quad;
  static constexpr std::size_t kLanes = 8;
  static I Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const I*>(p)); }
  static void Store(uint8_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<I*>(p), v); }
  static I SetInt(int32_t x) { return _mm256_set1_epi32(x); }
  static F Set(float x) { return _mm256_set1_ps(x); }
  static I And(I a, I b) { return _mm256_and_si256(a, b); }
  static I Or(I a, I b) { return _mm256_or_si256(a, b); }
  static I AddInt(I a, I b) { return _mm256_add_epi32(a, b); }
  template <int N> static I ShiftWordsRight(I a) { return _mm256_srli_epi16(a, N); }
  static I MulAddPairs(I a, I b) { return _mm256_madd_epi16(a, b); }
  static F ToFloat(I a) { return _mm256_cvtepi32_ps(a); }
  static I AsInt(F a) { return _mm256_castps_si256(a); }
  static F Add(F a, F b) { return _mm256_add_ps(a, b); }
  static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static I CmpEqInt(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
  static I MinBytes(I a, I b) { return _mm256_min_epu8(a, b); }
  static int MoveMask(I a) { return _mm256_movemask_ps(_mm256_castsi256_ps(a)); }

  // Stores the pixels of the lanes in `mask` at px_out, and `base` plus each
  // lane number at at_out, as whole vectors; returns how many.
  static int Compress(I px, int mask, I base, uint32_t* px_out, int32_t* at_out) {
    const I lanes = Load(reinterpret_cast<const uint8_t*>(kCompress.lanes[mask]));
    Store(reinterpret_cast<uint8_t*>(px_out), _mm256_permutevar8x32_epi32(px, lanes));
    Store(reinterpret_cast<uint8_t*>(at_out), _mm256_add_epi32(base, lanes));
    return kCompress.count[mask];
  }

  // Pixels (b, g, r, 0) from rounded bits per channel (kRoundedBits plus
  // 256 times a value below 512), each value's integer part saturated to 0-255.
  static I PackRounded(I red, I green, I blue) {
    // Words: the integer parts of blue and green of each pixel (shifting
    // drops the exponent bits of each); of red and junk.
    const I blue_green =
        _mm256_blend_epi16(_mm256_srli_epi32(blue, 8), _mm256_slli_epi32(green, 8), 0xAA);
    // Per 128-bit half: bytes b0 g0 b1 g1 b2 g2 b3 g3, r0 x r1 x r2 x r3 x;
    // the shuffle clears each x.
    const I planes = _mm256_packus_epi16(blue_green, _mm256_srli_epi32(red, 8));
    const I pixels = _mm256_setr_epi8(0, 1, 8, -1, 2, 3, 10, -1, 4, 5, 12, -1, 6, 7, 14, -1,
                                      0, 1, 8, -1, 2, 3, 10, -1, 4, 5, 12, -1, 6, 7, 14, -1);
    return _mm256_shuffle_epi8(planes, pixels);
  }
};

}  // namespace

void ToneRow_AVX2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset) {
  ToneRowVector<Avx2>(dst, src, count, preset);
  _mm256_zeroupper();
}

}  // namespace sepia
