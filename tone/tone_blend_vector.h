// The blend of toned bytes with their source bytes (BlendByte), written once
// over the lane traits type V of tone_row_vector.h and instantiated with the
// kernels, one file per instruction set.
//
// Besides what tone_row_vector.h lists, V provides:
//   Store(p, a)                    a vector to p, unaligned
//   InterleaveBytesLow(a, b)       bytes a0 b0 a1 b1 ... of each 128-bit half's
//   InterleaveBytesHigh(a, b)      low (high) eight bytes of a and b
//   MulAddBytePairs(a, w)          per 16-bit word: a's low byte times w's
//                                  low byte plus the two high bytes' product
//                                  (bytes of a unsigned, of w at most 127)
//   AddWords(a, b)                 16-bit addition
//   MulHighWords(a, b)             high halves of unsigned 16-bit products
//   PackWords(lo, hi)              16-bit words to bytes, saturated, per
//                                  128-bit half (undoing the interleaves)
//
// As for the kernels, only V's functions and out-of-line scalar functions
// are used here.
#ifndef SEPIA_TONE_TONE_BLEND_VECTOR_H_
#define SEPIA_TONE_TONE_BLEND_VECTOR_H_

#include <cstddef>
#include <cstdint>

#include "tone/tone_row.h"

namespace sepia {

// x / 100 rounded down as (x * 41944) >> 22, for every x up to the largest
// blend sum 255 * 100 + 50: the high half of a 16-bit product, shifted by 6.
constexpr uint32_t kDiv100Multiplier = 41944;
constexpr int kDiv100Shift = 22;
constexpr uint32_t kMaxBlendSum = 255 * 100 + 50;

constexpr bool MultiplyShiftDividesBy100() {
  for (uint32_t x = 0; x <= kMaxBlendSum; ++x) {
    if ((x * kDiv100Multiplier) >> kDiv100Shift != x / 100) return false;
  }
  return true;
}
static_assert(MultiplyShiftDividesBy100(), "the multiply-shift must equal x / 100");

// A 16-bit value in both words of a 32-bit lane.
constexpr int32_t BothWords(uint32_t word) { return static_cast<int32_t>(word * 0x10001u); }

template <class V>
struct BlendWeights {
  // Words (amount, 100 - amount) as byte pairs, for the pairs (t, s).
  explicit BlendWeights(int amount)
      : pair(V::SetInt(BothWords(static_cast<uint32_t>((100 - amount) << 8 | amount)))),
        half(V::SetInt(BothWords(50))),
        divide(V::SetInt(BothWords(kDiv100Multiplier))) {}
  typename V::I pair, half, divide;
};

// BlendByte of every byte of `toned` with the same byte of `source`: the
// pairs (t, s) give t * amount + s * (100 - amount) by one multiply-add (at
// most 25500: no saturation), then + 50 and the division.
template <class V>
typename V::I BlendBytes(typename V::I toned, typename V::I source, const BlendWeights<V>& w) {
  auto blend = [&w](typename V::I pairs) {
    const typename V::I sum = V::AddWords(V::MulAddBytePairs(pairs, w.pair), w.half);
    return V::template ShiftWordsRight<kDiv100Shift - 16>(V::MulHighWords(sum, w.divide));
  };
  return V::PackWords(blend(V::InterleaveBytesLow(toned, source)),
                      blend(V::InterleaveBytesHigh(toned, source)));
}

// BlendRow over whole vectors, the last bytes through BlendRow_C.
template <class V>
void BlendRowVector(uint8_t* toned, const uint8_t* src, std::size_t count, int amount) {
  const BlendWeights<V> weights(amount);
  constexpr std::size_t kBytes = 4 * V::kLanes;
  std::size_t i = 0;
  for (; count - i >= kBytes; i += kBytes) {
    V::Store(toned + i, BlendBytes<V>(V::Load(toned + i), V::Load(src + i), weights));
  }
  BlendRow_C(toned + i, src + i, count - i, amount);
}

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_BLEND_VECTOR_H_
