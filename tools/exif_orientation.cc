#include "tools/exif_orientation.h"

namespace sepia {
namespace {

constexpr std::size_t kHeaderSize = 8;  // byte order, 42, offset of IFD0
constexpr std::size_t kEntrySize = 12;  // tag, type, count, value or offset
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;

// Reads integers in the block's byte order; callers check the bounds.
struct Reader {
  const uint8_t* data;
  bool little_endian;

  uint32_t U16(std::size_t at) const {
    return little_endian ? data[at] | data[at + 1] << 8 : data[at] << 8 | data[at + 1];
  }
  uint32_t U32(std::size_t at) const {
    return little_endian ? U16(at) | U16(at + 2) << 16 : U16(at) << 16 | U16(at + 2);
  }
};

}  // namespace

int ExifOrientation(const uint8_t* exif, std::size_t size) {
  if (exif == nullptr || size < kHeaderSize) return 1;
  Reader in{exif, exif[0] == 'I'};
  if (exif[0] != exif[1] || (exif[0] != 'I' && exif[0] != 'M') || in.U16(2) != 42) return 1;

  // IFD0: a count of entries, then the entries, all inside the block.
  const uint32_t ifd = in.U32(4);
  if (ifd < kHeaderSize || ifd > size - 2) return 1;
  const uint32_t count = in.U16(ifd);
  const std::size_t first = ifd + 2;
  if (count > (size - first) / kEntrySize) return 1;

  for (uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = first + i * kEntrySize;
    if (in.U16(entry) != kOrientationTag) continue;
    // One SHORT fits in the value field, in its first two bytes.
    if (in.U16(entry + 2) != kShortType || in.U32(entry + 4) != 1) return 1;
    const uint32_t value = in.U16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

}  // namespace sepia
