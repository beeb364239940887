// The TIFF structure of an EXIF block, or of a whole TIFF file, read within
// its bounds: the header, the integers in the structure's own byte order,
// and the entries of an IFD.
#ifndef SEPIA_TOOLS_METADATA_TIFF_IFD_H_
#define SEPIA_TOOLS_METADATA_TIFF_IFD_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sepia {

constexpr std::size_t kTiffHeaderSize = 8;  // byte order, 42, offset of IFD0
constexpr std::size_t kTiffEntrySize = 12;  // tag, type, count, value or offset

// Whether `size` bytes at `data` begin with a TIFF header ("II" or "MM", 42).
bool IsTiffHeader(const uint8_t* data, std::size_t size);

// One entry of an IFD as it lies in the structure: `field` is where its
// value, or the offset of its value, is.
struct IfdEntry {
  uint16_t tag;
  uint16_t type;  // ExifType
  uint32_t count;
  std::size_t field;
};

// `size` bytes holding a TIFF structure. The reads of single integers take
// the caller's bounds; Has() checks them.
class TiffView {
 public:
  TiffView(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Has(uint64_t at, uint64_t length) const { return at <= size_ && length <= size_ - at; }
  bool Little() const { return data_[0] == 'I'; }
  uint32_t U16(std::size_t at) const {
    return Little() ? data_[at] | data_[at + 1] << 8 : data_[at] << 8 | data_[at + 1];
  }
  uint32_t U32(std::size_t at) const {
    return Little() ? U16(at) | U16(at + 2) << 16 : U16(at) << 16 | U16(at + 2);
  }
  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Appends the entries of the IFD at `at` to `entries`; false, appending
  // nothing, when its count or its entries lie outside the structure.
  bool ReadIfd(uint64_t at, std::vector<IfdEntry>* entries) const;

 private:
  const uint8_t* data_;
  std::size_t size_;
};

// Where the IFD at `at` with `count` entries holds the offset of the next.
inline uint64_t NextIfdLink(uint64_t at, uint32_t count) { return at + 2 + count * kTiffEntrySize; }

}  // namespace sepia

#endif  // SEPIA_TOOLS_METADATA_TIFF_IFD_H_
