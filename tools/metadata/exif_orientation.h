// The orientation tag of an EXIF block: how the stored pixels must be turned
// to show the picture upright.
#ifndef SEPIA_TOOLS_METADATA_EXIF_ORIENTATION_H_
#define SEPIA_TOOLS_METADATA_EXIF_ORIENTATION_H_

#include <cstddef>
#include <cstdint>

namespace sepia {

// The value 1-8 of the orientation tag (0x0112, SHORT) in IFD0 of `exif`, a
// TIFF structure in either byte order ("II" or "MM"), as Image::exif holds
// it. Returns 1, upright as stored, when the block is missing, malformed,
// lacks the tag or holds any other value. Reads only bytes [0, size).
int ExifOrientation(const uint8_t* exif, std::size_t size);

}  // namespace sepia

#endif  // SEPIA_TOOLS_METADATA_EXIF_ORIENTATION_H_
