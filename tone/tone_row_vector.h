// The vector kernel, written once over a lane traits type V and
// instantiated in one file per instruction set (each with its own flags).
//
// V provides, for a vector of kLanes pixels (32-bit lanes):
//   I                       the integer vector type
//   kLanes                  pixels per vector
//   Load(p), Store(p, a)    kLanes 4-byte pixels from / to p, unaligned
//   Load3(p)                kLanes 3-byte pixels from p, each in the low
//                           three bytes of its lane (the fourth anything);
//                           reads kLoad3Bytes bytes from p
//   Store3(p, px)           bytes 0-2 of each lane to 3 * kLanes bytes at p,
//                           nothing else
//   SetInt(x)               x in every 32-bit lane
//   And(a, b), Or(a, b)     bitwise
//   ShiftWordsRight<8>(a)   each 16-bit word shifted right by 8
//   DotPairs(a, x, b, y)    products of signed 16-bit words of a and x, and
//                           of b and y, each adjacent pair summed into its
//                           32-bit lane with the other's, plus the bias that
//                           V's Quotient expects (0 or kFusedSumBias)
//   Quotient(sum)           per lane, from DotPairs' sum S (and bias), a
//                           value whose low 16-bit word is floor(S / 10000)
//                           and whose high word is 0 or negative
//   PackColours(r, g, b)    pixels (b, g, r, 0) from three Quotient vectors,
//                           each channel saturated to 0-255
//   StoreColours(p, px)     bytes 0-2 of each pixel to p, unaligned; byte 3
//                           of the destination keeps its value
//   Leave()                 what the instruction set needs before returning
//                           to code of another (vzeroupper)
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
// Two routes give the floor. Without a fused multiply-add (SSE2): trunc(x)
// with x = S * f in single precision, f = 0x1.a36e30p-14 the single just
// above 1/10000 (by 4.75e-8 of it); S < 2^24 converts exactly. For
// S = 10000 q + r with q <= 255:
// - r = 0: S * f >= q exactly and q is a single, so x >= q.
// - r <= 9999: S * f < q + 0.9999 + 256 * 4.75e-8, and rounding the product
//   adds less than one step (2^-16 below 256): x < q + 0.99993.
// So trunc(x) = floor(S / 10000), in any rounding mode. Above, x >= 256 and
// the packing saturates to 255; below kMaxSum, x < 512 and stays in range.
//
// With one (AVX2, AVX-512): DotPairs adds kFusedSumBias, the bits of the
// single 1 + 1392 / 2^23, so the lane read as a single is exactly T / 2^23,
// T = S + 8390000, with no conversion. One fused multiply-add by
// kFusedScale = f * 2^23, rounded to nearest, gives
// -(T * f) - (2^23 - 839.5) = -(2^23 + q + (e - 1/2)), where
// T = 10000 (q + 839) + r and
// e = r / 10000 + T * 4.75e-12 lies strictly inside (0, 0.99997): T < 2^24,
// the product is not rounded, and the one rounding lands on the integer
// -(2^23 + q), never on a tie. Its bits are 0xCB000000 + q: the low word is
// q (at most 420 below kMaxSum, saturated by the packing) and the high word
// negative, which the packing turns into 0.
// The pixel orders: red first, the words (r, b) of each pixel meet the
// weights (kr, kb) and the channels are packed the other way round; no
// shuffle. Where the fourth byte comes from the source, it is merged into
// the toned pixels and the whole pixel stored; 3-byte pixels are widened to
// lanes on loading and narrowed on storing.
//
// Below full strength, each toned vector is blended with its source pixels
// before the store (tone_blend_vector.h), byte 3 of the source masked to 0
// so that byte 3 of the blend is 0 as PackColours leaves it; or, where the
// fourth byte is copied, with the source whole, which keeps it (BlendByte of
// equal bytes is that byte).
//
// Only V's functions, the weight table, the scalar row functions and
// memcpy are used here: no inline function of another header, so no code
// compiled for a wider instruction set can be picked by the linker for the
// scalar paths.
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
// The fused route's constants: the bias of the sums, the scale
// kTenThousandthUp * 2^23 and the offset 2^23 - 839 - 1/2.
constexpr int32_t kFusedSumBias = 0x3F800000 + 1392;
constexpr float kFusedScale = 0x1.a36e30p9f;
constexpr float kFusedOffset = 8387768.5f;
static_assert(kFusedScale == kTenThousandthUp * 8388608.0f && kFusedOffset == 8388608.0f - 839.5f,
              "the fused route's scale and offset");
// The bound on S for which the argument above holds.
constexpr int32_t kMaxSum = 4200000;

constexpr bool SumsAreBelowTheBound() {
  for (int p = 0; p < kPresetCount; ++p)
    for (int row = 0; row < 3; ++row) {
      const auto& k = kToneWeightsTimes10000.w[p][row];
      if (255 * (k[0] + k[1] + k[2]) >= kMaxSum) return false;
    }
  return true;
}
static_assert(SumsAreBelowTheBound(), "255 times each row sum of weights must be below kMaxSum");

// The longest row (4-byte pixels) whose destination is aligned first: 1 MiB.
constexpr std::size_t kAlignedRowPixels = std::size_t{1} << 18;

template <class V, int kOrder, bool kBlend>
void ToneRowVectorAt(uint8_t* dst, const uint8_t* src, std::size_t count, int preset, int amount) {
  using I = typename V::I;
  constexpr std::size_t kLanes = V::kLanes;
  constexpr std::size_t kBytes = kPixelBytes<kOrder>;
  constexpr std::size_t kReadBytes = kBytes == 3 ? V::kLoad3Bytes : 4 * kLanes;
  const auto& k = kToneWeightsTimes10000.w[preset];
  // Per output channel (red, green, blue): word pairs (weight of byte 0,
  // weight of byte 2) and (kg, 0), matching the words (byte 0, byte 2) and
  // (green, fourth byte) of each pixel.
  constexpr int kByte0 = kRedFirst<kOrder> ? 0 : 2, kByte2 = 2 - kByte0;
  I outer_weights[3], green_weights[3];
  for (int row = 0; row < 3; ++row) {
    outer_weights[row] = V::SetInt(k[row][kByte0] | k[row][kByte2] << 16);
    green_weights[row] = V::SetInt(k[row][1]);
  }
  const I low_bytes = V::SetInt(0x00FF00FF);
  const I colour_bytes = V::SetInt(0x00FFFFFF);
  const I fourth_bytes = V::SetInt(static_cast<int32_t>(0xFF000000u));
  const BlendWeights<V> blend(amount);

  // Sixteen pixels at a time while the loads stay inside the row,
  // prefetching the source and destination 4 KiB ahead: on a Xeon with
  // AVX-512 the kernels ran at 0.25 (SSE2) to 0.73 (AVX-512) of the memory
  // floor without it, 0.76 to 0.93 with it (2, 8 or 1 KiB ahead: the same
  // within 3 %). The last pixels go through the table kernel.
  constexpr std::size_t kLine = 16;
  static_assert(kLine % kLanes == 0, "a line must be whole vectors");
  constexpr std::size_t kLineReadBytes = kBytes * (kLine - kLanes) + kReadBytes;
  std::size_t i = 0;
  if constexpr (kBytes == 4) {
    // Rows that the caches can hold take a head of whole pixels through the
    // table kernel, so that no vector store after it straddles two 64-byte
    // cache lines: 1.13 times as fast in cache (AVX-512). From memory it
    // gained nothing (0.97 to 1.00 of the straddling stores' speed).
    const std::size_t misaligned = reinterpret_cast<uintptr_t>(dst) % 64;
    if (count <= kAlignedRowPixels && misaligned % 4 == 0 && misaligned != 0) {
      i = (64 - misaligned) / 4 < count ? (64 - misaligned) / 4 : count;
      ToneRow_Table<kOrder>(dst, src, i, preset, amount);
    }
  }
  for (; kBytes * (count - i) >= kLineReadBytes; i += kLine) {
    __builtin_prefetch(src + kBytes * i + 4096);
    __builtin_prefetch(dst + kBytes * i + 4096);
    for (std::size_t v = i; v < i + kLine; v += kLanes) {
      const I px = kBytes == 3 ? V::Load3(src + 3 * v) : V::Load(src + 4 * v);
      const I outer = V::And(px, low_bytes);
      const I green = V::template ShiftWordsRight<8>(px);
      I q[3];
      for (int row = 0; row < 3; ++row) {
        q[row] = V::Quotient(V::DotPairs(outer, outer_weights[row], green, green_weights[row]));
      }
      I toned =
          kRedFirst<kOrder> ? V::PackColours(q[2], q[1], q[0]) : V::PackColours(q[0], q[1], q[2]);
      if constexpr (kCopiesFourth<kOrder>) toned = V::Or(toned, V::And(px, fourth_bytes));
      if constexpr (kBlend) {
        toned = BlendBytes<V>(toned, kCopiesFourth<kOrder> ? px : V::And(px, colour_bytes), blend);
      }
      if constexpr (kBytes == 3) {
        V::Store3(dst + 3 * v, toned);
      } else if constexpr (kCopiesFourth<kOrder>) {
        V::Store(dst + 4 * v, toned);
      } else {
        V::StoreColours(dst + 4 * v, toned);
      }
    }
  }
  ToneRow_Table<kOrder>(dst + kBytes * i, src + kBytes * i, count - i, preset, amount);
}

// At strength 0 the colour bytes are the source's: a copy, and nothing to
// do in place. Where whole pixels are written, the row itself; otherwise
// the colour bytes, each destination's fourth byte merged back.
template <class V, int kOrder>
void CopyColoursVector(uint8_t* dst, const uint8_t* src, std::size_t count) {
  if (dst == src) return;
  if constexpr (kOrder == kBgrxKeep || kOrder == kRgbxKeep) {
    const typename V::I colour_bytes = V::SetInt(0x00FFFFFF);
    std::size_t i = 0;
    for (; count - i >= V::kLanes; i += V::kLanes) {
      V::StoreColours(dst + 4 * i, V::And(V::Load(src + 4 * i), colour_bytes));
    }
    for (; i < count; ++i) {
      for (int c = 0; c < 3; ++c) dst[4 * i + c] = src[4 * i + c];
    }
  } else {
    __builtin_memcpy(dst, src, kPixelBytes<kOrder> * count);
  }
}

// The row kernel of one order: the blend chosen once per row.
template <class V, int kOrder>
void ToneRowVector(uint8_t* dst, const uint8_t* src, std::size_t count, int preset, int amount) {
  if (amount == kFullAmount) {
    ToneRowVectorAt<V, kOrder, false>(dst, src, count, preset, amount);
  } else if (amount == 0) {
    CopyColoursVector<V, kOrder>(dst, src, count);
  } else {
    ToneRowVectorAt<V, kOrder, true>(dst, src, count, preset, amount);
  }
  V::Leave();
}

template <class V>
void BlendRowVectorAndLeave(uint8_t* toned, const uint8_t* src, std::size_t count, int amount) {
  BlendRowVector<V>(toned, src, count, amount);
  V::Leave();
}

template <class V>
constexpr ToneKernelFunctions VectorKernelFunctions() {
  return {{ToneRowVector<V, kBgrxKeep>, ToneRowVector<V, kRgbxKeep>, ToneRowVector<V, kBgrxCopy>,
           ToneRowVector<V, kRgbxCopy>, ToneRowVector<V, kBgr>, ToneRowVector<V, kRgb>},
          BlendRowVectorAndLeave<V>};
}

}  // namespace sepia

// The functions of the kernel `name` of tone_kernel_list.h, from lane traits
// V: the one line at the end of each kernel file.
#define SEPIA_TONE_KERNEL_FUNCTIONS(name, V)                                 \
  namespace sepia {                                                          \
  extern const ToneKernelFunctions kToneKernel_##name;                       \
  const ToneKernelFunctions kToneKernel_##name = VectorKernelFunctions<V>(); \
  }

#endif  // SEPIA_TONE_TONE_ROW_VECTOR_H_
