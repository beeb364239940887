// Row kernels: each converts `count` consecutive pixels in one pixel order
// with one preset at one strength, and gives the bytes of the reference
// kernel. `preset` is already known to be 0 to 10 and `amount` 0 to 100; at
// kFullAmount the bytes are the toned ones, below it each colour byte is
// BlendByte(toned byte, source byte, amount) (tone_blend.h), in the same one
// pass. In place (dst == src) is allowed; otherwise the rows do not overlap.
#ifndef SEPIA_TONE_TONE_ROW_H_
#define SEPIA_TONE_TONE_ROW_H_

#include <cstddef>
#include <cstdint>

namespace sepia {

// The strength that gives the toned bytes as they are.
constexpr int kFullAmount = 100;

// Where a pixel's bytes are, and what becomes of a 4-byte destination
// pixel's fourth byte.
enum PixelOrder : int {
  kBgrxKeep,  // blue, green, red, fourth byte: the engine's own; the
              // destination's fourth byte is never written
  kRgbxKeep,  // red, green, blue, fourth byte; likewise
  kBgrxCopy,  // blue, green, red, fourth byte copied from the source
  kRgbxCopy,  // red, green, blue, fourth byte copied from the source
  kBgr,       // blue, green, red: 3 bytes per pixel
  kRgb,       // red, green, blue: 3 bytes per pixel
  kPixelOrderCount
};

template <int kOrder>
inline constexpr int kPixelBytes = kOrder == kBgr || kOrder == kRgb ? 3 : 4;
template <int kOrder>
inline constexpr bool kRedFirst = kOrder == kRgbxKeep || kOrder == kRgbxCopy || kOrder == kRgb;
template <int kOrder>
inline constexpr bool kCopiesFourth = kOrder == kBgrxCopy || kOrder == kRgbxCopy;

using ToneRowFn = void (*)(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                           int amount);
using BlendRowFn = void (*)(uint8_t* toned, const uint8_t* src, std::size_t count, int amount);

// What one instruction set gives: a row kernel per pixel order, and the
// blend of `count` bytes already toned with their source bytes (BlendRow).
struct ToneKernelFunctions {
  ToneRowFn tone[kPixelOrderCount];
  BlendRowFn blend;
};

// Reference: the conversion step by step, one pixel at a time, in the
// engine's order at full strength; kReferenceFunctions has it in every order
// and at every strength.
void ToneRow_C(uint8_t* dst, const uint8_t* src, std::size_t count, int preset);
extern const ToneKernelFunctions kReferenceFunctions;
void BlendRow_C(uint8_t* toned, const uint8_t* src, std::size_t count, int amount);

// Scalar, with the normalised components from a table; the vector kernels
// use it for the pixels after their last whole vector. Instantiated for
// every order in tone_row_c.cc only.
template <int kOrder>
void ToneRow_Table(uint8_t* dst, const uint8_t* src, std::size_t count, int preset, int amount);

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_ROW_H_
