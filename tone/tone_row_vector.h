// The vector kernel, written once over a lane traits type V and
// instantiated in one file per instruction set (each with its own flags).
//
// Each weight is k / 10000 for an integer k, so the exact decimal value of
// p = 255 * sum is S / 10000 with S = kr * r + kg * g + kb * b over the
// colour bytes. S is an integer below 2^24, exact in single precision. When S
// is not a multiple of 10000, the rounding errors of the specified steps (a
// few parts in 10^5 of p) cannot move p across an integer, so the truncated
// byte is floor(min(S / 10000, 255)). When S is a whole multiple (about one
// channel in a thousand) those errors decide, and the pixel is redone by the
// exact scalar steps. Black needs no redo: every sum is exactly 0.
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

template <class V>
struct ToneChannel {
  using F = typename V::F;
  using I = typename V::I;

  // Byte of one output channel, unshifted, and whether its sum is a whole
  // multiple of 10000 (all-ones lanes).
  static inline void Compute(const F (&rgb)[3], const float (&k)[3], I* byte, F* whole) {
    const F s = V::Add(V::Add(V::Mul(rgb[0], V::Set(k[0])), V::Mul(rgb[1], V::Set(k[1]))),
                       V::Mul(rgb[2], V::Set(k[2])));
    const F p = V::Mul(s, V::Set(1e-4f));
    *byte = V::Truncate(V::Min(p, V::Set(255.0f)));
    *whole = V::CmpEq(V::Mul(V::RoundNearest(p), V::Set(10000.0f)), s);
  }
};

template <class V>
void ToneRowVector(uint8_t* dst, const uint8_t* src, std::size_t count, int preset) {
  using F = typename V::F;
  using I = typename V::I;
  constexpr std::size_t kLanes = V::kLanes;
  const auto& k = kToneWeights1e4.w[preset];
  const I low_byte = V::SetInt(0xFF);
  const I fourth_byte = V::SetInt(static_cast<int32_t>(0xFF000000u));
  const I colour_bytes = V::SetInt(0x00FFFFFF);

  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    const uint8_t* s = src + 4 * i;
    uint8_t* d = dst + 4 * i;
    const I px = V::Load(s);
    const F rgb[3] = {V::ToFloat(V::And(V::template ShiftRight<16>(px), low_byte)),
                      V::ToFloat(V::And(V::template ShiftRight<8>(px), low_byte)),
                      V::ToFloat(V::And(px, low_byte))};
    I red, green, blue;
    F whole_r, whole_g, whole_b;
    ToneChannel<V>::Compute(rgb, k[0], &red, &whole_r);
    ToneChannel<V>::Compute(rgb, k[1], &green, &whole_g);
    ToneChannel<V>::Compute(rgb, k[2], &blue, &whole_b);
    // Fourth byte: merged back from the destination, never computed.
    const I out = V::Or(V::Or(V::And(V::Load(d), fourth_byte), blue),
                        V::Or(V::template ShiftLeft<8>(green), V::template ShiftLeft<16>(red)));
    const I black = V::CmpEqInt(V::And(px, colour_bytes), V::SetInt(0));
    const int redo = V::MoveMask(V::AndNot(V::AsFloat(black), V::Or(V::Or(whole_r, whole_g), whole_b)));
    if (redo == 0) {
      V::Store(d, out);
      continue;
    }
    // The source is still intact here, also in place: redo into a copy.
    alignas(32) uint8_t staged[4 * kLanes];
    V::Store(staged, out);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      if (redo & (1 << lane)) ToneRow_Table(staged + 4 * lane, s + 4 * lane, 1, preset);
    }
    V::Store(d, V::Load(staged));
  }
  ToneRow_Table(dst + 4 * i, src + 4 * i, count - i, preset);
}

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_ROW_VECTOR_H_
