// The vector kernel, written once over a lane traits type V and
// instantiated in one file per instruction set (each with its own flags).
//
// Each weight is k / 10000 for an integer k, so the exact decimal value of
// p = 255 * sum is S / 10000 with S = kr * r + kg * g + kb * b over the
// colour bytes: an exact integer, formed with 16-bit multiply-adds. When S
// is not a multiple of 10000, the rounding errors of the exact steps (a few
// parts in 10^7 of p) cannot move p across an integer, so the truncated byte
// is min(floor(S / 10000), 255). When S is a whole multiple (one channel in
// 1000 or fewer for most presets, one in 100 for Sepia 3, whose weights are
// multiples of 0.01) those errors decide, and the pixel is redone by the
// exact steps.
//
// x = S * f, with f the single nearest 1/10000, is within 3.1e-5 of
// S / 10000 for S below kMaxSum (f is off by 1.3e-8 of 1/10000, the
// product's rounding by at most 6e-8 of x). One sum of x gives the rest,
// with no multiply: x + 32768 lies in [32768, 33188), where floats are 2^-8
// apart, so it rounds x to a multiple of 2^-8 and its bits are
// kRoundedBits + round(256 x): the rounded x's integer part from bit 8 up,
// its fraction in the low byte.
// - A channel is flagged when that fraction is 0: x lies within half a step
//   (2^-9) of an integer. Every whole multiple is, since the error is far
//   smaller, and so are the few remainders just beside one.
// - Every other x is more than half a step from each integer, so S / 10000,
//   within the error of x, lies between the same two integers: the integer
//   part is floor(S / 10000), the byte. The packing saturates it to 0 to 255
//   and so also applies the clamp.
// About one pixel in 110 is flagged for most presets, one in 25 for Sepia 3
// (whose weights are multiples of 0.01). Black (S = 0 in every channel) is
// flagged too; its bytes, 0, are exact, so black pixels are left out of the
// redo. The sum needs round-to-nearest, which ApplyTone sets.
//
// Vectors with a flagged lane are not redone at once (an unpredictable
// branch): each vector's source pixels and flags are kept in a buffer with
// no branch, and after each block of vectors the flagged pixels are
// gathered and redone four at a time, writing back bytes 0-2 only.
//
// The redo takes the steps of ToneRow_C in vector form: each byte
// normalised by a single division by 255 (the same float as the division in
// double rounded, since c / 255 is never halfway between two floats), then in
// double the three products, the sums (red + green) + blue, the rounding to
// single, the widening and scaling by 255 and the truncation; the packing
// clamps at 255.
//
// Only V's functions, the weight table and the preset matrices are used
// here: no inline function of another header, so no code compiled for a
// wider instruction set can be picked by the linker for the scalar paths.
#ifndef SEPIA_TONE_TONE_ROW_VECTOR_H_
#define SEPIA_TONE_TONE_ROW_VECTOR_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tone/tone_presets.h"
#include "tone/tone_row.h"
#include "tone/tone_weights.h"

namespace sepia {

// 1/10000 rounded to single.
constexpr float kTenThousandth = 0x1.a36e2ep-14f;
// x + 32768 rounds x to a multiple of 2^-8; its bits are these plus 256 x.
constexpr float kRoundingBias = 32768.0f;
constexpr int32_t kRoundedBits = 0x47000000;
// The bound on S for which the floor and the test above hold.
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

// Bytes 0-2 of four pixels by the exact steps, one value per channel (red,
// green, blue) and lane, not yet clamped at 255. Q works on four pixels and
// holds their doubles in Q::kParts registers.
template <class Q>
void ExactChannels(typename Q::I px, const TonePreset& tone, typename Q::I out[3]) {
  using D = typename Q::D;
  using F = typename Q::F;
  constexpr int kParts = Q::kParts;
  const typename Q::I low_byte = Q::SetInt(0xFF);
  const F f255 = Q::Set(255.0f);
  const F normalised[3] = {
      Q::Div(Q::ToFloat(Q::And(Q::template ShiftRight<16>(px), low_byte)), f255),
      Q::Div(Q::ToFloat(Q::And(Q::template ShiftRight<8>(px), low_byte)), f255),
      Q::Div(Q::ToFloat(Q::And(px, low_byte)), f255)};
  // wide[part][channel]
  D wide[kParts][3];
  for (int c = 0; c < 3; ++c) Q::ToDouble(normalised[c], &wide[0][c], 3);
  const D d255 = Q::SetDouble(255.0);
  for (int row = 0; row < 3; ++row) {
    const double* w = tone.matrix[row];
    const D wr = Q::SetDouble(w[0]), wg = Q::SetDouble(w[1]), wb = Q::SetDouble(w[2]);
    D part[kParts];
    for (int h = 0; h < kParts; ++h) {
      const D red_green = Q::AddDouble(Q::MulDouble(wr, wide[h][0]), Q::MulDouble(wg, wide[h][1]));
      part[h] = Q::AddDouble(red_green, Q::MulDouble(wb, wide[h][2]));
    }
    Q::ToDouble(Q::ToSingle(part), part, 1);
    for (D& p : part) p = Q::MulDouble(p, d255);
    out[row] = Q::Truncate(part);
  }
}

template <class V>
void ToneRowVector(uint8_t* dst, const uint8_t* src, std::size_t count, int preset) {
  using F = typename V::F;
  using I = typename V::I;
  using Q = typename V::Quad;
  using QI = typename Q::I;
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
  const F tenth = V::Set(kTenThousandth);
  const F rounding_bias = V::Set(kRoundingBias);
  const I low_byte = V::SetInt(0xFF);
  const I low_bytes = V::SetInt(0x00FF00FF);
  const I colour = V::SetInt(0x00FFFFFF);
  const I fourth_byte = V::SetInt(static_cast<int32_t>(0xFF000000u));
  const I zero = V::SetInt(0);
  const TonePreset& tone = TonePresets[preset];

  constexpr std::size_t kBlock = 256;  // vectors
  // Every vector's source pixels, kept for the redo since the image may be
  // converted in place.
  alignas(32) uint8_t pending[kBlock][4 * kLanes];
  // Of the vectors with a flagged lane: index << 8 | flagged lanes.
  int32_t flagged_vectors[kBlock];
  // The flagged pixels and their places in the block, with room for the
  // whole vectors Compress may store and the four read by the last group.
  alignas(32) uint32_t redo_px[(kBlock + 1) * kLanes + 4];
  alignas(32) int32_t redo_at[(kBlock + 1) * kLanes];
  uint8_t spare[4];

  // x = S * f per channel (red, green, blue) of one vector of pixels.
  const auto scaled_sums = [&](I pixels, F out[3]) {
    const I blue_red = V::And(pixels, low_bytes);
    const I green = V::template ShiftWordsRight<8>(pixels);
    for (int row = 0; row < 3; ++row) {
      const I sum = V::AddInt(V::MulAddPairs(blue_red, blue_red_weights[row]),
                              V::MulAddPairs(green, green_weights[row]));
      out[row] = V::Mul(V::ToFloat(sum), tenth);
    }
  };
  // With 16 vector registers the loop is pipelined: while one vector is
  // finished, the sums of the next are formed and the one after it is
  // loaded, so that no step waits on a load or a multiply. It then stops two
  // vectors short of the last it could convert, and ToneRow_Table does the
  // rest. With 8 (32-bit x86) the carried vectors would be spilled.
  constexpr bool kPipelined = sizeof(void*) == 8;
  constexpr std::size_t kAhead = kPipelined ? 2 * kLanes : 0;
  const std::size_t vector_end = count >= kAhead + kLanes ? count / kLanes * kLanes - kAhead : 0;
  I px = V::SetInt(0), next = V::SetInt(0);
  F x[3];
  if (kPipelined && vector_end != 0) {
    px = V::Load(src);
    next = V::Load(src + 4 * kLanes);
    scaled_sums(px, x);
  }

  std::size_t i = 0;
  while (i < vector_end) {
    const std::size_t start = i;
    const std::size_t end = vector_end - i >= kBlock * kLanes ? i + kBlock * kLanes : vector_end;
    int32_t vectors = 0;
    std::size_t found = 0;
    for (; i < end; i += kLanes, ++vectors) {
      const uint8_t* s = src + 4 * i;
      uint8_t* d = dst + 4 * i;
      // The lines 4 KiB ahead in the source and the destination: large images
      // ran faster with them than with the hardware prefetcher alone.
      __builtin_prefetch(s + 4096);
      __builtin_prefetch(d + 4096);
      if constexpr (!kPipelined) {
        px = V::Load(s);
        scaled_sums(px, x);
      }
      I rounded[3];
      for (int row = 0; row < 3; ++row) rounded[row] = V::AsInt(V::Add(x[row], rounding_bias));
      V::Store(pending[vectors], px);
      if constexpr (kPipelined) {
        px = next;
        next = V::Load(s + 4 * kAhead);
        scaled_sums(px, x);
      }
      // A zero low byte in the lanes where some channel is flagged.
      const I fewest = V::MinBytes(V::MinBytes(rounded[0], rounded[1]), rounded[2]);
      const int lanes = V::MoveMask(V::CmpEqInt(V::And(fewest, low_byte), zero));
      // Fourth byte: merged back from the destination, never computed.
      V::Store(d, V::Or(V::And(V::Load(d), fourth_byte),
                        V::PackRounded(rounded[0], rounded[1], rounded[2])));
      flagged_vectors[found] = vectors << 8 | lanes;
      found += lanes != 0;
    }

    std::size_t flagged = 0;
    for (std::size_t f = 0; f < found; ++f) {
      const int32_t v = flagged_vectors[f] >> 8;
      const I px = V::Load(pending[v]);
      const int lanes = (flagged_vectors[f] & 0xFF) & ~V::MoveMask(V::CmpEqInt(V::And(px, colour), zero));
      flagged += V::Compress(px, lanes, V::SetInt(v * static_cast<int32_t>(kLanes)),
                             &redo_px[flagged], &redo_at[flagged]);
    }
    std::memset(&redo_px[flagged], 0, 4 * sizeof redo_px[0]);
    for (std::size_t r = 0; r < flagged; r += 4) {
      QI exact[3];
      ExactChannels<Q>(Q::Load(reinterpret_cast<const uint8_t*>(&redo_px[r])), tone, exact);
      alignas(16) uint32_t out[4];
      Q::Store(reinterpret_cast<uint8_t*>(out), Q::PackColours(exact[0], exact[1], exact[2]));
      // Bytes 0-2 of each; those past the last go to `spare`, with no branch.
      for (std::size_t j = 0; j < 4; ++j) {
        uint8_t* to = r + j < flagged ? dst + 4 * (start + static_cast<std::size_t>(redo_at[r + j]))
                                      : spare;
        std::memcpy(to, &out[j], 3);
      }
    }
  }
  ToneRow_Table(dst + 4 * i, src + 4 * i, count - i, preset);
}

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_ROW_VECTOR_H_
