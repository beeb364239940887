#include "tools/exif_block.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tools/tiff_bytes.h"

namespace sepia {
namespace {

constexpr uint16_t kExifIfdTag = 0x8769;
constexpr uint16_t kGpsIfdTag = 0x8825;
constexpr uint16_t kInteropIfdTag = 0xA005;
constexpr uint16_t kJpegOffsetTag = 0x0201;
constexpr uint16_t kJpegLengthTag = 0x0202;
constexpr uint16_t kLongType = 4;
constexpr uint16_t kIfdType = 13;
constexpr int kMaxDepth = 4;  // IFD0, Exif, Interop, and one spare
// Bytes of alignment padding allowed between the pieces of IFD1.
constexpr uint64_t kPadding = 3;

struct Range {
  uint64_t begin;
  uint64_t end;
};

// Bytes of one value of each TIFF type; 0 for types this code does not know.
uint64_t TypeSize(uint32_t type) {
  static constexpr uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < sizeof(kSizes) ? kSizes[type] : 0;
}

class Tiff {
 public:
  explicit Tiff(const std::vector<uint8_t>& bytes) : b_(bytes) {}

  bool ValidHeader() const {
    return b_.size() <= std::numeric_limits<uint32_t>::max() && IsTiffHeader(b_.data(), b_.size());
  }
  bool Has(uint64_t at, uint64_t length) const {
    return at <= b_.size() && length <= b_.size() - at;
  }
  uint32_t U16(std::size_t at) const { return TiffBytes{b_.data()}.U16(at); }
  uint32_t U32(std::size_t at) const { return TiffBytes{b_.data()}.U32(at); }

 private:
  const std::vector<uint8_t>& b_;
};

// Writes a LONG at `at` in the byte order of `block`.
void Put32(std::vector<uint8_t>* block, std::size_t at, uint32_t value) {
  const bool little = (*block)[0] == 'I';
  for (int i = 0; i < 4; ++i) {
    (*block)[at + (little ? i : 3 - i)] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// What a rewrite needs to know of a block.
struct Layout {
  bool valid = false;
  bool sizes_known = true;        // every entry's type is known
  std::size_t ifd1_link = 0;      // where IFD0 holds the offset of IFD1
  uint32_t ifd1 = 0;              // 0: none
  std::vector<Range> live;        // bytes in use, IFD1 and its data aside
  std::vector<Range> ifd1_bytes;  // IFD1 and its entries' data, thumbnail included
  ExifThumbnail thumbnail;
  std::size_t offset_value = 0;   // value fields of JPEGInterchangeFormat and -Length
  std::size_t length_value = 0;
};

// Records IFD `at`, its entries' data and, from IFD0 and the Exif IFD on,
// the IFDs it links to. False when the IFD itself lies outside the block.
bool WalkIfd(const Tiff& tiff, uint64_t at, int depth, std::vector<Range>* ranges,
             Layout* layout) {
  if (!tiff.Has(at, 2)) return false;
  const uint32_t count = tiff.U16(at);
  const uint64_t size = 2 + count * kTiffEntrySize + 4;
  if (!tiff.Has(at, size)) return false;
  ranges->push_back({at, at + size});
  for (uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = at + 2 + i * kTiffEntrySize;
    const uint32_t tag = tiff.U16(entry);
    const uint32_t type = tiff.U16(entry + 2);
    const uint64_t values = tiff.U32(entry + 4);
    const uint64_t bytes = TypeSize(type) * values;
    if (TypeSize(type) == 0) {
      layout->sizes_known = false;
    } else if (bytes > 4) {
      const uint32_t offset = tiff.U32(entry + 8);
      if (tiff.Has(offset, bytes)) {
        ranges->push_back({offset, offset + bytes});
      } else {
        layout->sizes_known = false;
      }
    }
    const bool link = tag == kExifIfdTag || tag == kGpsIfdTag || tag == kInteropIfdTag;
    if (link && depth + 1 < kMaxDepth && (type == kLongType || type == kIfdType) &&
        values == 1) {
      WalkIfd(tiff, tiff.U32(entry + 8), depth + 1, ranges, layout);
    }
  }
  return true;
}

bool Overlaps(const Range& a, const std::vector<Range>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Range& b) { return a.begin < b.end && b.begin < a.end; });
}

// The thumbnail of IFD1, when rewriting it can touch nothing else: IFD1
// and the JPEG overlap neither the rest of the block nor each other.
void FindJpeg(const Tiff& tiff, Layout* layout) {
  if (Overlaps(layout->ifd1_bytes.front(), layout->live)) return;
  const uint32_t count = tiff.U16(layout->ifd1);
  for (uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = layout->ifd1 + 2 + i * kTiffEntrySize;
    const uint32_t tag = tiff.U16(entry);
    if (tag != kJpegOffsetTag && tag != kJpegLengthTag) continue;
    if (tiff.U16(entry + 2) != kLongType || tiff.U32(entry + 4) != 1) return;
    (tag == kJpegOffsetTag ? layout->offset_value : layout->length_value) = entry + 8;
  }
  if (layout->offset_value == 0 || layout->length_value == 0) return;
  const uint32_t offset = tiff.U32(layout->offset_value);
  const uint32_t length = tiff.U32(layout->length_value);
  if (length == 0 || !tiff.Has(offset, length)) return;
  const Range jpeg{offset, offset + static_cast<uint64_t>(length)};
  if (Overlaps(jpeg, layout->live) || Overlaps(jpeg, layout->ifd1_bytes)) return;
  layout->thumbnail.is_jpeg = true;
  layout->thumbnail.offset = offset;
  layout->thumbnail.length = length;
  layout->ifd1_bytes.push_back(jpeg);
}

Layout ReadLayout(const std::vector<uint8_t>& exif) {
  Layout layout;
  const Tiff tiff(exif);
  if (!tiff.ValidHeader()) return layout;
  layout.live.push_back({0, kTiffHeaderSize});
  const uint32_t ifd0 = tiff.U32(4);
  if (!WalkIfd(tiff, ifd0, 0, &layout.live, &layout)) return layout;
  layout.valid = true;
  layout.ifd1_link = ifd0 + 2 + tiff.U16(ifd0) * kTiffEntrySize;
  const uint32_t ifd1 = tiff.U32(layout.ifd1_link);
  if (ifd1 == 0) return layout;
  // IFD1's entries may link to nothing further: its depth is the last.
  if (!WalkIfd(tiff, ifd1, kMaxDepth - 1, &layout.ifd1_bytes, &layout)) {
    layout.ifd1_bytes.clear();
    layout.thumbnail.present = true;  // linked, if not readable: unlink it
    return layout;
  }
  layout.ifd1 = ifd1;
  layout.thumbnail.present = true;
  FindJpeg(tiff, &layout);
  return layout;
}

uint64_t EndOf(const std::vector<Range>& ranges) {
  uint64_t end = kTiffHeaderSize;
  for (const Range& r : ranges) end = std::max(end, r.end);
  return end;
}

// Where `ranges` start, when together (with padding) they run to the end of
// a block of `size` bytes and nothing in use follows; `size` otherwise.
uint64_t TailStart(std::vector<Range> ranges, uint64_t size, const Layout& layout) {
  if (ranges.empty() || !layout.sizes_known) return size;
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  if (ranges.front().begin < EndOf(layout.live)) return size;
  uint64_t reached = ranges.front().begin;
  for (const Range& r : ranges) {
    if (r.begin > reached + kPadding) return size;
    reached = std::max(reached, r.end);
  }
  return reached + kPadding >= size ? ranges.front().begin : size;
}

void Zero(std::vector<uint8_t>* bytes, const Range& range, const std::vector<Range>& live) {
  if (Overlaps(range, live)) return;
  std::fill(bytes->begin() + static_cast<std::ptrdiff_t>(range.begin),
            bytes->begin() + static_cast<std::ptrdiff_t>(range.end), 0);
}

}  // namespace

ExifThumbnail FindExifThumbnail(const std::vector<uint8_t>& exif) {
  return ReadLayout(exif).thumbnail;
}

std::vector<uint8_t> WithoutExifThumbnail(const std::vector<uint8_t>& exif) {
  std::vector<uint8_t> out = exif;
  const Layout layout = ReadLayout(exif);
  if (!layout.valid || !layout.thumbnail.present) return out;
  Put32(&out, layout.ifd1_link, 0);
  for (const Range& r : layout.ifd1_bytes) Zero(&out, r, layout.live);
  out.resize(std::max<uint64_t>(TailStart(layout.ifd1_bytes, out.size(), layout), kTiffHeaderSize));
  return out;
}

std::vector<uint8_t> WithExifThumbnail(const std::vector<uint8_t>& exif,
                                       const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> out = exif;
  const Layout layout = ReadLayout(exif);
  if (!layout.valid || !layout.thumbnail.is_jpeg || jpeg.empty()) return {};
  const Range old{layout.thumbnail.offset, layout.thumbnail.offset + layout.thumbnail.length};
  std::vector<Range> others = layout.live;
  for (const Range& r : layout.ifd1_bytes) {
    if (r.begin != old.begin || r.end != old.end) others.push_back(r);
  }
  uint64_t offset = old.begin;
  const bool at_end = old.end + kPadding >= out.size() && layout.sizes_known &&
                      !Overlaps({old.begin, out.size()}, others);
  if (at_end) {
    out.resize(old.begin);  // the thumbnail ends the block
    out.insert(out.end(), jpeg.begin(), jpeg.end());
  } else if (jpeg.size() <= layout.thumbnail.length) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(old.begin),
              out.begin() + static_cast<std::ptrdiff_t>(old.end), 0);
    std::copy(jpeg.begin(), jpeg.end(), out.begin() + static_cast<std::ptrdiff_t>(old.begin));
  } else {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(old.begin),
              out.begin() + static_cast<std::ptrdiff_t>(old.end), 0);
    if (out.size() % 2 != 0) out.push_back(0);  // TIFF offsets are even
    offset = out.size();
    out.insert(out.end(), jpeg.begin(), jpeg.end());
  }
  if (out.size() > std::numeric_limits<uint32_t>::max()) return {};
  Put32(&out, layout.offset_value, static_cast<uint32_t>(offset));
  Put32(&out, layout.length_value, static_cast<uint32_t>(jpeg.size()));
  // A grown block may bring into bounds data that an entry claimed outside
  // it, and that now overlaps the new thumbnail: such a block is refused.
  const ExifThumbnail now = FindExifThumbnail(out);
  if (!now.is_jpeg || now.offset != offset || now.length != jpeg.size()) return {};
  return out;
}

std::vector<uint8_t> OrientationOnlyExif(int orientation) {
  const uint8_t value = static_cast<uint8_t>(orientation);
  return {'I', 'I', 42, 0, 8, 0, 0, 0,                  // header, IFD0 at 8
          1, 0,                                         // one entry
          0x12, 0x01, 3, 0, 1, 0, 0, 0, value, 0, 0, 0,  // Orientation, SHORT, 1
          0, 0, 0, 0};                                  // no IFD1
}

}  // namespace sepia
