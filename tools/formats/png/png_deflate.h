// PNG's image data made on several threads: rows filtered as libpng would
// filter them and compressed in parts of a few megabytes, each part on its
// own, joined into one zlib stream whose bytes do not depend on the threads.
#ifndef SEPIA_TOOLS_FORMATS_PNG_PNG_DEFLATE_H_
#define SEPIA_TOOLS_FORMATS_PNG_PNG_DEFLATE_H_

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/image.h"

namespace sepia {

// One part of the image data: its rows filtered and compressed on their own.
struct DeflatePart {
  std::vector<uint8_t> deflated;
  uLong adler = 1;
  std::size_t raw_bytes = 0;
};

// The image data of `image` (RGB, or RGBA with alpha) at zlib `level`, as
// raw deflate parts in order, made by up to `threads` threads; the last part
// ends the stream. Tells `rows_done` as each part is made. Throws ImageError.
std::vector<DeflatePart> FilterAndDeflate(const Image& image, int level, int threads,
                                          const RowsDone& rows_done);

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_PNG_PNG_DEFLATE_H_
