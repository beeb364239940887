// PNG's own chunks beside the pixels, for the formats that have no place
// for them.
#ifndef SEPIA_TOOLS_METADATA_PNG_CHUNKS_H_
#define SEPIA_TOOLS_METADATA_PNG_CHUNKS_H_

#include <string>

#include "tools/image.h"

namespace sepia {

// A note naming the chunks of `image` that `format` drops (tIME, gAMA,
// cHRM, bKGD), or "" when it has none. An sRGB chunk goes without a note:
// untagged colour is taken as sRGB.
std::string PngChunksNote(const Image& image, const std::string& format);

}  // namespace sepia

#endif  // SEPIA_TOOLS_METADATA_PNG_CHUNKS_H_
