// Animated PNG (APNG): the animation chunks libpng does not read (acTL,
// fcTL, fdAT), taken apart with every length, offset and sequence number
// checked; each frame made a PNG of its own for libpng to decode, and the
// frames put together on the canvas as a player shows them.
#ifndef SEPIA_TOOLS_FORMATS_PNG_APNG_H_
#define SEPIA_TOOLS_FORMATS_PNG_APNG_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/image.h"

namespace sepia {

// One frame as an fcTL chunk places it, with its compressed image data.
struct ApngFrame {
  uint32_t width = 0, height = 0, x = 0, y = 0;
  uint32_t duration_ms = 0;
  uint8_t dispose = 0;        // 0 none, 1 to transparent black, 2 back to before the frame
  uint8_t blend = 0;          // 0 replaces the canvas, 1 goes over it
  std::vector<uint8_t> data;  // the zlib stream of its IDAT or fdAT chunks
};

struct ApngFile {
  uint32_t plays = 0;  // 0: for ever
  std::vector<ApngFrame> frames;
  bool default_image_is_frame = true;   // else IDAT is a still for other decoders
  std::vector<uint8_t> ihdr;            // IHDR's 13 bytes
  std::vector<uint8_t> palette_chunks;  // PLTE and tRNS as stored, chunk by chunk
};

// True when the PNG `data` has an acTL chunk before its image data.
bool IsApng(const uint8_t* data, std::size_t size);

// The animation of the APNG `data`. Throws ImageError for damage.
ApngFile ReadApng(const uint8_t* data, std::size_t size);

// A PNG file of `frame` alone, its size in IHDR, for a PNG decoder.
std::vector<uint8_t> FramePng(const ApngFile& file, const ApngFrame& frame);

// Shows `frame`, decoded as `pixels` (blue, green, red, straight alpha), on
// `canvas`: replacing what is there or over it, as the frame says.
void DrawFrame(const ApngFrame& frame, const Image& pixels, Image* canvas);

// Clears the region of `frame` on `canvas` to transparent black.
void ClearFrame(const ApngFrame& frame, Image* canvas);

// The data of an animation's control chunk (acTL), and of the control
// chunk (fcTL) of a frame that fills the canvas, replaces it and stays.
std::vector<uint8_t> AnimationControl(uint32_t frames, uint32_t plays);
std::vector<uint8_t> WholeFrameControl(uint32_t sequence, uint32_t width, uint32_t height,
                                       uint32_t duration_ms);

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_PNG_APNG_H_
