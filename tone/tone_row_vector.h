// The vector kernel, written once over a lane traits type V and
// instantiated in one file per instruction set (each with its own flags).
//
// Each weight is k / 10000 for an integer k, so the exact decimal value of
// p = 255 * sum is S / 10000 with S = kr * r + kg * g + kb * b over the
// colour bytes: an exact integer below 2^24, formed with 16-bit multiply-adds.
// When S is not a multiple of 10000, the rounding errors of the exact
// steps (a few parts in 10^5 of p) cannot move p across an integer, so the
// truncated byte is min(floor(S / 10000), 255). When S is a whole multiple
// (about one channel in a thousand) those errors decide, and the pixel is
// redone by the exact scalar steps.
//
// floor(S / 10000) is taken in single precision with a factor just above
// 1/10000 (off by more than 2^-24 and less than 2^-22): exact for every S, and
// for a whole multiple the product stays above the integer. The floor adds
// 2^23 - 1/2 and keeps the mantissa, which holds floor(x) for x >= 1/2 and
// -1 or 0 below; the packing saturates to 0 to 255 and so also applies the
// clamp. S is a whole multiple exactly when floor * 10000 == S; black gives
// a floor of -1 and needs no redo. The floor needs round-to-nearest, which
// ApplyTone sets.
//
// Only V's functions and the weight table are used here: no inline function
// of another header, so no code compiled for a wider instruction set can be
// picked by the linker for the scalar paths.
#ifndef SEPIA_TONE_TONE_ROW_VECTOR_H_
#define SEPIA_TONE_TONE_ROW_VECTOR_H_

#include <cstddef>
#include <cstdint>

#include "tone/tone_row.h"
#include "tone/tone_weights.h"

namespace sepia {

// 1/10000 rounded to single, then 2 steps up (relative offset +1.2e-7).
constexpr float kTenThousandthAbove = 0x1.a36e32p-14f;
// x + (2^23 - 1/2) rounds to 2^23 + floor(x), whose bits are these plus floor(x).
constexpr float kFloorBias = 8388607.5f;
constexpr int32_t kFloorBiasBits = 0x4B000000;

template <class V>
void ToneRowVector(uint8_t* dst, const uint8_t* src, std::size_t count, int preset) {
  using F = typename V::F;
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
  const F above = V::Set(kTenThousandthAbove);
  const F bias = V::Set(kFloorBias);
  const I bias_bits = V::SetInt(kFloorBiasBits);
  const I low_bytes = V::SetInt(0x00FF00FF);
  const I ten_thousand = V::SetInt(10000);
  const I fourth_byte = V::SetInt(static_cast<int32_t>(0xFF000000u));

  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    const uint8_t* s = src + 4 * i;
    uint8_t* d = dst + 4 * i;
    const I px = V::Load(s);
    const I blue_red = V::And(px, low_bytes);
    const I green = V::template ShiftWordsRight<8>(px);
    I bytes[3];
    I whole = V::SetInt(0);
    for (int row = 0; row < 3; ++row) {
      const I sum = V::AddInt(V::MulAddPairs(blue_red, blue_red_weights[row]),
                              V::MulAddPairs(green, green_weights[row]));
      const I floor_bits = V::AsInt(V::Add(V::Mul(V::ToFloat(sum), above), bias));
      bytes[row] = V::SubInt(floor_bits, bias_bits);
      // floor * 10000 == S: the word pair (floor, 0) times (10000, 0).
      whole = V::Or(whole, V::CmpEqInt(V::MulAddPairs(bytes[row], ten_thousand), sum));
    }
    // Fourth byte: merged back from the destination, never computed.
    const I out = V::Or(V::And(V::Load(d), fourth_byte),
                        V::PackColours(bytes[0], bytes[1], bytes[2]));
    const int redo = V::MoveMask(whole);
    if (redo == 0) {
      V::Store(d, out);
      continue;
    }
    // The source is still intact here, also in place: redo into a copy.
    alignas(32) uint8_t staged[4 * kLanes];
    V::Store(staged, out);
    for (unsigned lanes = static_cast<unsigned>(redo); lanes != 0; lanes &= lanes - 1) {
      const int lane = __builtin_ctz(lanes);
      ToneRow_Table(staged + 4 * lane, s + 4 * lane, 1, preset);
    }
    V::Store(d, V::Load(staged));
  }
  ToneRow_Table(dst + 4 * i, src + 4 * i, count - i, preset);
}

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_ROW_VECTOR_H_
