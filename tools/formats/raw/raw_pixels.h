// Raw pixels: the image's bytes as they are in memory (blue, green, red,
// fourth byte), without a header; the size comes from the user.
#ifndef SEPIA_TOOLS_FORMATS_RAW_RAW_PIXELS_H_
#define SEPIA_TOOLS_FORMATS_RAW_RAW_PIXELS_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/formats/file_format.h"
#include "tools/image.h"

namespace sepia {

// Width and height of raw input files, which carry none.
struct RawSize {
  int32_t width = 0;
  int32_t height = 0;
};

// The image `bytes` hold as raw pixels of `size`; alpha when any fourth byte
// is not 0xFF. Throws ImageError when no size is given or the bytes are not
// exactly that many pixels.
Image DecodeRaw(const std::vector<uint8_t>& bytes, const std::optional<RawSize>& size);

// The raw row of the table of formats: told by extension only, written as is.
FormatEntry RawFormat();

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_RAW_RAW_PIXELS_H_
