/*
 * Looks for the tag in the first directory and answers 1 on each failed check, so a caller gets a
 * value from 1 to 8 and has no error to handle.
 */
#include "tools/metadata/exif_orientation.h"

#include <vector>

#include "tools/metadata/tiff_ifd.h"
#include "tools/metadata/tiff_tags.h"

namespace sepia {

int ExifOrientation(const uint8_t* exif, std::size_t size) {
  if (!IsTiffHeader(exif, size)) return 1;
  const TiffView tiff(exif, size);
  const uint32_t ifd0 = tiff.U32(4);
  std::vector<IfdEntry> entries;
  // An offset below the header's size, 0 included, would have the header's own bytes read as a
  // directory.
  if (ifd0 < kTiffHeaderSize || !tiff.ReadIfd(ifd0, &entries)) return 1;
  for (const IfdEntry& entry : entries) {
    if (entry.tag != kOrientationTag) continue;
    // One SHORT fits in the value field, in its first two bytes.
    if (entry.type != kExifShort || entry.count != 1) return 1;
    const uint32_t value = tiff.U16(entry.field);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

}  // namespace sepia
