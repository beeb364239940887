#include "tools/exif_orientation.h"

#include "tools/tiff_bytes.h"

namespace sepia {
namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;

}  // namespace

int ExifOrientation(const uint8_t* exif, std::size_t size) {
  if (!IsTiffHeader(exif, size)) return 1;
  const TiffBytes in{exif};

  // IFD0: a count of entries, then the entries, all inside the block.
  const uint32_t ifd = in.U32(4);
  if (ifd < kTiffHeaderSize || ifd > size - 2) return 1;
  const uint32_t count = in.U16(ifd);
  const std::size_t first = ifd + 2;
  if (count > (size - first) / kTiffEntrySize) return 1;

  for (uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = first + i * kTiffEntrySize;
    if (in.U16(entry) != kOrientationTag) continue;
    // One SHORT fits in the value field, in its first two bytes.
    if (in.U16(entry + 2) != kShortType || in.U32(entry + 4) != 1) return 1;
    const uint32_t value = in.U16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

}  // namespace sepia
