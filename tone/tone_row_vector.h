// The vector kernel, written once over a lane traits type V and
// instantiated in one file per instruction set (each with its own flags).
//
// V provides, for a vector of kLanes pixels (32-bit lanes):
//   F, I                    the single-precision and integer vector types
//   kLanes                  pixels per vector
//   Load(p)                 kLanes pixels from p, unaligned
//   SetInt(x), Set(x)       x in every 32-bit lane
//   And(a, b), AddInt(a, b) bitwise and, 32-bit addition
//   ShiftWordsRight<8>(a)   each 16-bit word shifted right by 8
//   MulAddPairs(a, b)       products of signed 16-bit words, adjacent pairs
//                           summed into 32 bits
//   ToFloat(a), Mul(a, b)   32-bit integers to single, single product
//   Truncate(a)             single to 32-bit integer, toward zero
//   PackColours(r, g, b)    pixels (b, g, r, any) from one 32-bit value per
//                           channel, each saturated to 0-255
//   StoreColours(p, px)     bytes 0-2 of each pixel to p, unaligned; byte 3
//                           of the destination keeps its value
//
// Each weight is k / 10000 for an integer k, so the exact decimal value of
// p = 255 * sum is S / 10000 with S = kr * r + kg * g + kb * b over the
// colour bytes: an exact integer, formed with 16-bit multiply-adds. For
// every preset and every colour, the exact steps truncate to
// min(floor(S / 10000), 255). When S is not a multiple of 10000, their
// rounding errors (a few parts in 10^7 of p) cannot move p across an
// integer. When it is a whole multiple, their roundings never land below the
// integer; the test of whole multiples checks this for every preset and
// colour. So the byte is a function of S alone.
//
// The floor: trunc(x) with x = S * f in single precision, f = 0x1.a36e30p-14
// the single just above 1/10000 (by 4.75e-8 of it); S < 2^24 converts
// exactly. For S = 10000 q + r with q <= 255:
// - r = 0: S * f >= q exactly and q is a single, so x >= q.
// - r <= 9999: S * f < q + 0.9999 + 256 * 4.75e-8, and rounding the product
//   adds less than one step (2^-16 below 256): x < q + 0.99993.
// So trunc(x) = floor(S / 10000), in any rounding mode. Above, x >= 256 and
// the packing saturates to 255; below kMaxSum, x < 512 and stays in range.
//
// With kBlend, each toned vector is blended with its source pixels before
// the store (tone_blend_vector.h), byte 3 of the source masked to 0 so that
// byte 3 of the blend is 0 as PackColours leaves it.
//
// Only V's functions, the weight table and the scalar row functions are
// used here: no inline function of another header, so no code compiled for
// a wider instruction set can be picked by the linker for the scalar paths.
#ifndef SEPIA_TONE_TONE_ROW_VECTOR_H_
#define SEPIA_TONE_TONE_ROW_VECTOR_H_

#include <cstddef>
#include <cstdint>

#include "tone/tone_blend_vector.h"
#include "tone/tone_presets.h"
#include "tone/tone_row.h"
#include "tone/tone_weights.h"

namespace sepia {

// The single just above 1/10000.
constexpr float kTenThousandthUp = 0x1.a36e30p-14f;
// The bound on S for which the argument above holds.
constexpr int32_t kMaxSum = 4200000;

constexpr bool SumsAreBelowTheBound() {
  for (int p = 0; p < kPresetCount; ++p)
    for (int row = 0; row < 3; ++row) {
      const auto& k = kToneWeights1e4.w[p][row];
      if (255 * (k[0] + k[1] + k[2]) >= kMaxSum) return false;
    }
  return true;
}
static_assert(SumsAreBelowTheBound(), "255 times each row sum of weights must be below kMaxSum");

template <class V, bool kBlend>
void ToneRowVector(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                   int amount) {
  using I = typename V::I;
  constexpr std::size_t kLanes = V::kLanes;
  const auto& k = kToneWeights1e4.w[preset];
  // Per output channel (red, green, blue): word pairs (kb, kr) and (kg, 0),
  // matching the words (b, r) and (g, fourth byte) of each pixel.
  I blue_red_weights[3], green_weights[3];
  for (int row = 0; row < 3; ++row) {
    blue_red_weights[row] = V::SetInt(static_cast<int32_t>(k[row][2]) |
                                      static_cast<int32_t>(k[row][0]) << 16);
    green_weights[row] = V::SetInt(static_cast<int32_t>(k[row][1]));
  }
  const typename V::F tenth = V::Set(kTenThousandthUp);
  const I low_bytes = V::SetInt(0x00FF00FF);
  const I colour_bytes = V::SetInt(0x00FFFFFF);
  const BlendWeights<V> blend(amount);

  // A 64-byte line at a time, prefetching the source and destination lines
  // 4 KiB ahead: large images ran at the memory rate only with them. The
  // last pixels, fewer than a line, go through the table kernels.
  constexpr std::size_t kLine = 16;
  static_assert(kLine % kLanes == 0, "a line must be whole vectors");
  std::size_t i = 0;
  for (; count - i >= kLine; i += kLine) {
    __builtin_prefetch(src + 4 * i + 4096);
    __builtin_prefetch(dst + 4 * i + 4096);
    for (std::size_t v = i; v < i + kLine; v += kLanes) {
      const I px = V::Load(src + 4 * v);
      const I blue_red = V::And(px, low_bytes);
      const I green = V::template ShiftWordsRight<8>(px);
      I q[3];
      for (int row = 0; row < 3; ++row) {
        const I sum = V::AddInt(V::MulAddPairs(blue_red, blue_red_weights[row]),
                                V::MulAddPairs(green, green_weights[row]));
        q[row] = V::Truncate(V::Mul(V::ToFloat(sum), tenth));
      }
      I toned = V::PackColours(q[0], q[1], q[2]);
      if constexpr (kBlend) toned = BlendBytes<V>(toned, V::And(px, colour_bytes), blend);
      V::StoreColours(dst + 4 * v, toned);
    }
  }
  if constexpr (kBlend) {
    ToneBlendRow_Table(dst + 4 * i, src + 4 * i, count - i, preset, amount);
  } else {
    ToneRow_Table(dst + 4 * i, src + 4 * i, count - i, preset);
  }
}

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_ROW_VECTOR_H_
