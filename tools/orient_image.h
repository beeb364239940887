// Turning an image upright by its EXIF orientation.
#ifndef SEPIA_TOOLS_ORIENT_IMAGE_H_
#define SEPIA_TOOLS_ORIENT_IMAGE_H_

#include "tools/image.h"

namespace sepia {

// A copy of `image`'s pixels as they are shown under EXIF `orientation`:
//   1 as stored          2 mirrored left-right   3 turned 180 degrees
//   4 mirrored top-bottom                        5 mirrored along the
//   top-left to bottom-right diagonal            6 turned 90 degrees clockwise
//   7 mirrored along the other diagonal          8 turned 90 degrees anticlockwise
// 5 to 8 swap width and height; any other value is taken as 1. The copy has
// `image`'s has_alpha but no metadata: the EXIF orientation no longer holds
// for it. Throws ImageError when the copy cannot be allocated.
Image OrientImage(const Image& image, int orientation);

}  // namespace sepia

#endif  // SEPIA_TOOLS_ORIENT_IMAGE_H_
