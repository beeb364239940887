// Conversion of a 32-bit image with one tone preset.
#ifndef SEPIA_TONE_APPLY_TONE_H_
#define SEPIA_TONE_APPLY_TONE_H_

#include <cstddef>
#include <cstdint>

#include "tone/tone_row.h"

namespace sepia {

// Converts `height` rows of `width` pixels (4 bytes each: blue, green, red,
// fourth byte; rows without gaps) from `src` into `dst` with preset `preset`.
// Writes bytes 0-2 of every destination pixel and never byte 3; reads bytes
// 0-2 of every source pixel and never byte 3. `dst` may equal `src` (in
// place); otherwise the buffers must not overlap. Width or height below 1,
// or a preset outside 0 to 10, converts nothing and touches neither buffer.
// Computes in round-to-nearest whatever the caller's MXCSR says and restores
// it exactly before returning. Thread-safe; allocates no memory but the
// stacks of the threads below.
//
// An image of ToneThreads(width * height) > 1 is split into bands converted
// on that many threads, the calling thread one of them; the others are
// created and joined inside the call, so none outlives it, and they are
// fewer while other calls' helpers are at work (RunBands). Each sets
// round-to-nearest for itself. Where a thread cannot be created, the threads
// there are convert its bands: the image is always converted whole.
void ApplyTone(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int32_t preset);

// ApplyTone on up to `threads` threads (never more than the processors this
// process may use); 0 decides as ApplyTone does.
void ApplyToneThreads(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                      int32_t preset, int threads);

// ApplyToneThreads at strength `amount`: each colour byte written is
// BlendByte(toned byte, source byte, amount) (tone_blend.h), in the same one
// pass over the image. At kFullAmount the bytes are ApplyTone's, at 0 the
// source's. An amount outside 0 to 100 converts nothing.
void ApplyToneAmount(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                     int32_t preset, int amount, int threads);

// Converts `rows` rows of `width` pixels in `order` (row y at
// dst + y * dst_stride and src + y * src_stride) with `preset` at `amount`,
// all already checked, each row in one pass on the calling thread: the
// bytes of ApplyToneAmount, in the order's places. Writes only the
// destination pixels' colour bytes, and their fourth bytes where the order
// copies the source's. In place when dst == src with the same stride;
// otherwise the images do not overlap. Round-to-nearest as ApplyTone.
void ToneRowsInOrder(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride,
                     int32_t width, int32_t rows, PixelOrder order, int32_t preset, int amount);

// Threads ApplyTone uses for an image of `pixels` pixels: one per 2^19
// pixels (2^21 in the Windows build), at least 1, at most one per processor
// and at most 8 (4 in the Windows build), past which the memory rate stops
// rising.
int ToneThreads(std::size_t pixels);

// Threads for a call asking for `threads` on an image of `pixels` pixels: up
// to `threads`, never more than the processors; 0 or less, ToneThreads.
int ToneThreadsFor(std::size_t pixels, int threads);

// The same rule as ToneThreads with `cap` in place of its ceiling of 8 (4),
// for callers that split an image themselves: RunBands on that many threads,
// in bands of whole kToneBandGranule pixels, as ApplyTone splits.
int ToneThreadsUpTo(std::size_t pixels, int cap);

// Bands start at whole multiples of 4 KiB from the start of the image.
constexpr std::size_t kToneBandGranule = 1024;

// Pixels in an image of width x height, both at least 1: exact for any
// image whose 4-byte pixels fit in the address space (a larger product
// wraps where size_t has 32 bits).
inline std::size_t PixelCount(int32_t width, int32_t height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

}  // namespace sepia

#endif  // SEPIA_TONE_APPLY_TONE_H_
