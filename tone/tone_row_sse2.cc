#include <emmintrin.h>

#include "tone/tone_lanes_128.h"
#include "tone/tone_row_vector.h"

namespace sepia {
namespace {

// Four pixels per vector; also the exact steps, with their doubles in two
// registers.
struct Sse2 : Lanes128 {
  using D = __m128d;
  using Quad = Sse2;
  static constexpr std::size_t kLanes = 4;
  static constexpr int kParts = 2;
  static I Or(I a, I b) { return _mm_or_si128(a, b); }
  static I AddInt(I a, I b) { return _mm_add_epi32(a, b); }
  template <int N> static I ShiftWordsRight(I a) { return _mm_srli_epi16(a, N); }
  static I MulAddPairs(I a, I b) { return _mm_madd_epi16(a, b); }
  static I AsInt(F a) { return _mm_castps_si128(a); }
  static F Add(F a, F b) { return _mm_add_ps(a, b); }
  static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
  static I CmpEqInt(I a, I b) { return _mm_cmpeq_epi32(a, b); }
  static I MinBytes(I a, I b) { return _mm_min_epu8(a, b); }
  static int MoveMask(I a) { return _mm_movemask_ps(_mm_castsi128_ps(a)); }

  static D SetDouble(double x) { return _mm_set1_pd(x); }
  // Widened to double: lanes 0-1 into out[0], lanes 2-3 into out[stride].
  static void ToDouble(F a, D* out, int stride) {
    out[0] = _mm_cvtps_pd(a);
    out[stride] = _mm_cvtps_pd(_mm_movehl_ps(a, a));
  }
  static D MulDouble(D a, D b) { return _mm_mul_pd(a, b); }
  static D AddDouble(D a, D b) { return _mm_add_pd(a, b); }
  // Rounded to single, in lane order.
  static F ToSingle(const D* d) { return _mm_movelh_ps(_mm_cvtpd_ps(d[0]), _mm_cvtpd_ps(d[1])); }
  // Truncated toward zero, in lane order.
  static I Truncate(const D* d) {
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(d[0]), _mm_cvttpd_epi32(d[1]));
  }

  // Stores the pixels of the lanes in `mask` at px_out, and `base` plus each
  // lane number at at_out; returns how many.
  static int Compress(I px, int mask, I base, uint32_t* px_out, int32_t* at_out) {
    alignas(16) uint32_t lanes[4];
    Store(reinterpret_cast<uint8_t*>(lanes), px);
    const int32_t at = _mm_cvtsi128_si32(base);
    int n = 0;
    for (unsigned m = static_cast<unsigned>(mask); m != 0; m &= m - 1, ++n) {
      const int lane = __builtin_ctz(m);
      px_out[n] = lanes[lane];
      at_out[n] = at + lane;
    }
    return n;
  }

  // Pixels (b, g, r, 0) from one value per channel, each saturated to 0-255.
  static I PackColours(I red, I green, I blue) {
    // Bytes b0-b3, r0-r3, g0-g3, then zeros.
    const I planes = _mm_packus_epi16(_mm_packs_epi32(blue, red),
                                      _mm_packs_epi32(green, _mm_setzero_si128()));
    // Words b|g and r|0 per pixel, then interleaved.
    const I blue_green = _mm_unpacklo_epi8(planes, _mm_unpackhi_epi64(planes, planes));
    return _mm_unpacklo_epi16(blue_green, _mm_unpackhi_epi64(blue_green, blue_green));
  }

  // The same from rounded bits per channel: kRoundedBits plus 256 times a
  // value below 512, whose integer part is taken.
  static I PackRounded(I red, I green, I blue) {
    const I bias = _mm_set1_epi32(kRoundedBits >> 8);
    return PackColours(_mm_sub_epi32(_mm_srli_epi32(red, 8), bias),
                       _mm_sub_epi32(_mm_srli_epi32(green, 8), bias),
                       _mm_sub_epi32(_mm_srli_epi32(blue, 8), bias));
  }
};

}  // namespace

void ToneRow_SSE2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset) {
  ToneRowVector<Sse2>(dst, src, count, preset);
}

}  // namespace sepia
