// What follows a JPEG's end-of-image marker: the other pictures of a
// multi-picture file, a phone's motion-photo video, padding. A JPEG output
// carries it on byte for byte; the other formats have no place for it.
#ifndef SEPIA_TOOLS_FORMATS_JPEG_JPEG_TRAILER_H_
#define SEPIA_TOOLS_FORMATS_JPEG_JPEG_TRAILER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/image.h"

namespace sepia {

// True when an APP2 segment's `data` is a multi-picture index ("MPF").
bool IsMultiPictureIndex(const uint8_t* data, std::size_t size);

// Writes `image`'s trailer to `file`, after the JPEG just written, and adds
// a note on it to `notes`. Throws ImageError when it cannot be written.
void AppendJpegTrailer(const Image& image, std::FILE* file, std::vector<std::string>* notes);

// The note on the trailer of `image` that an output other than JPEG drops;
// empty when it has none.
std::string DroppedTrailerNote(const Image& image);

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_JPEG_JPEG_TRAILER_H_
