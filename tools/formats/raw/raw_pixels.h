// Raw pixels: the image's bytes as they are in memory (blue, green, red,
// fourth byte), without a header; the size comes from the user.
#ifndef SEPIA_TOOLS_FORMATS_RAW_RAW_PIXELS_H_
#define SEPIA_TOOLS_FORMATS_RAW_RAW_PIXELS_H_

#include <cstdint>

#include "tools/formats/file_format.h"
#include "tools/image.h"

namespace sepia {

// Width and height of raw input files, which carry none.
struct RawSize {
  int32_t width = 0;
  int32_t height = 0;
};

// The raw row of the table of formats: told by extension only, its size
// given by the user; read and written in strips, alpha when any fourth byte
// is not 0xFF.
FormatEntry RawFormat();

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_RAW_RAW_PIXELS_H_
