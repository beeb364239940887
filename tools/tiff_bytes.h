// The header and the integers of a TIFF structure, as an EXIF block holds
// it, in the block's own byte order. Callers check the bounds.
#ifndef SEPIA_TOOLS_TIFF_BYTES_H_
#define SEPIA_TOOLS_TIFF_BYTES_H_

#include <cstddef>
#include <cstdint>

namespace sepia {

constexpr std::size_t kTiffHeaderSize = 8;  // byte order, 42, offset of IFD0
constexpr std::size_t kTiffEntrySize = 12;  // tag, type, count, value or offset

struct TiffBytes {
  const uint8_t* data;

  bool Little() const { return data[0] == 'I'; }
  uint32_t U16(std::size_t at) const {
    return Little() ? data[at] | data[at + 1] << 8 : data[at] << 8 | data[at + 1];
  }
  uint32_t U32(std::size_t at) const {
    return Little() ? U16(at) | U16(at + 2) << 16 : U16(at) << 16 | U16(at + 2);
  }
};

// Whether `size` bytes at `data` begin with a TIFF header ("II" or "MM", 42).
inline bool IsTiffHeader(const uint8_t* data, std::size_t size) {
  return data != nullptr && size >= kTiffHeaderSize && data[0] == data[1] &&
         (data[0] == 'I' || data[0] == 'M') && TiffBytes{data}.U16(2) == 42;
}

}  // namespace sepia

#endif  // SEPIA_TOOLS_TIFF_BYTES_H_
