#include "tools/metadata/exif_block.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "tools/metadata/exif_orientation.h"
#include "tools/metadata/tiff_ifd.h"
#include "tools/metadata/tiff_tags.h"

namespace sepia {
namespace {

constexpr int kMaxDepth = 4;  // IFD0, Exif, Interop, and one spare
// Bytes of alignment padding allowed between the pieces of IFD1.
constexpr uint64_t kPadding = 3;

struct Range {
  uint64_t begin;
  uint64_t end;
};

// A block that the rewrites can address with 32-bit offsets.
bool ValidHeader(const TiffView& tiff) {
  return tiff.size() <= std::numeric_limits<uint32_t>::max() &&
         IsTiffHeader(tiff.data(), tiff.size());
}

// Writes a LONG at `at` in the byte order of `block`.
void Put32(std::vector<uint8_t>* block, std::size_t at, uint32_t value) {
  const bool little = (*block)[0] == 'I';
  for (int i = 0; i < 4; ++i) {
    (*block)[at + (little ? i : 3 - i)] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Which bytes of a block are in use, and by what: what removing or
// replacing IFD1's thumbnail may touch.
struct BlockMap {
  bool valid = false;
  bool sizes_known = true;        // every entry's type is known
  std::size_t ifd1_link = 0;      // where IFD0 holds the offset of IFD1
  uint32_t ifd1 = 0;              // 0: none
  std::vector<Range> live;        // bytes in use, IFD1 and its data aside
  std::vector<Range> ifd1_bytes;  // IFD1 and its entries' data, thumbnail included
  ExifThumbnail thumbnail;
  std::size_t offset_value = 0;  // value fields of JPEGInterchangeFormat and -Length
  std::size_t length_value = 0;
};

// Records IFD `at`, its entries' data and, from IFD0 and the Exif IFD on,
// the IFDs it links to. False when the IFD itself lies outside the block.
bool WalkIfd(const TiffView& tiff, uint64_t at, int depth, std::vector<Range>* ranges,
             BlockMap* map) {
  std::vector<IfdEntry> entries;
  if (!tiff.ReadIfd(at, &entries)) return false;
  const uint64_t end = NextIfdLink(at, static_cast<uint32_t>(entries.size())) + 4;
  if (!tiff.Has(at, end - at)) return false;
  ranges->push_back({at, end});
  for (const IfdEntry& entry : entries) {
    const uint64_t bytes = ExifTypeSize(entry.type) * entry.count;
    if (ExifTypeSize(entry.type) == 0) {
      map->sizes_known = false;
    } else if (bytes > 4) {
      const uint32_t offset = tiff.U32(entry.field);
      if (tiff.Has(offset, bytes)) {
        ranges->push_back({offset, offset + bytes});
      } else {
        map->sizes_known = false;
      }
    }
    const bool link =
        entry.tag == kExifIfdTag || entry.tag == kGpsIfdTag || entry.tag == kInteropIfdTag;
    if (link && depth + 1 < kMaxDepth && (entry.type == kExifLong || entry.type == kExifIfd) &&
        entry.count == 1) {
      WalkIfd(tiff, tiff.U32(entry.field), depth + 1, ranges, map);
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
void FindJpeg(const TiffView& tiff, BlockMap* map) {
  if (Overlaps(map->ifd1_bytes.front(), map->live)) return;
  std::vector<IfdEntry> entries;
  tiff.ReadIfd(map->ifd1, &entries);
  for (const IfdEntry& entry : entries) {
    if (entry.tag != kJpegOffsetTag && entry.tag != kJpegLengthTag) continue;
    if (entry.type != kExifLong || entry.count != 1) return;
    (entry.tag == kJpegOffsetTag ? map->offset_value : map->length_value) = entry.field;
  }
  if (map->offset_value == 0 || map->length_value == 0) return;
  const uint32_t offset = tiff.U32(map->offset_value);
  const uint32_t length = tiff.U32(map->length_value);
  if (length == 0 || !tiff.Has(offset, length)) return;
  const Range jpeg{offset, offset + static_cast<uint64_t>(length)};
  if (Overlaps(jpeg, map->live) || Overlaps(jpeg, map->ifd1_bytes)) return;
  map->thumbnail.is_jpeg = true;
  map->thumbnail.offset = offset;
  map->thumbnail.length = length;
  map->ifd1_bytes.push_back(jpeg);
}

BlockMap MapBlock(const std::vector<uint8_t>& exif) {
  BlockMap map;
  const TiffView tiff(exif.data(), exif.size());
  if (!ValidHeader(tiff)) return map;
  map.live.push_back({0, kTiffHeaderSize});
  const uint32_t ifd0 = tiff.U32(4);
  if (!WalkIfd(tiff, ifd0, 0, &map.live, &map)) return map;
  map.valid = true;
  map.ifd1_link = NextIfdLink(ifd0, tiff.U16(ifd0));
  const uint32_t ifd1 = tiff.U32(map.ifd1_link);
  if (ifd1 == 0) return map;
  // IFD1's entries may link to nothing further: its depth is the last.
  if (!WalkIfd(tiff, ifd1, kMaxDepth - 1, &map.ifd1_bytes, &map)) {
    map.ifd1_bytes.clear();
    map.thumbnail.present = true;  // linked, if not readable: unlink it
    return map;
  }
  map.ifd1 = ifd1;
  map.thumbnail.present = true;
  FindJpeg(tiff, &map);
  return map;
}

uint64_t EndOf(const std::vector<Range>& ranges) {
  uint64_t end = kTiffHeaderSize;
  for (const Range& r : ranges) end = std::max(end, r.end);
  return end;
}

// Where the block of `size` bytes can be cut: the start of the bytes at its
// end that `ranges` cover (with padding between them) after everything in
// use. `size` when nothing can be cut.
uint64_t TailStart(std::vector<Range> ranges, uint64_t size, const BlockMap& map) {
  if (!map.sizes_known) return size;
  const uint64_t live_end = EndOf(map.live);
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.begin > b.begin; });
  uint64_t start = size;
  for (const Range& r : ranges) {
    if (r.begin >= live_end && r.end + kPadding >= start) start = std::min(start, r.begin);
  }
  return start;
}

void Zero(std::vector<uint8_t>* bytes, const Range& range, const std::vector<Range>& live) {
  if (Overlaps(range, live)) return;
  std::fill(bytes->begin() + static_cast<std::ptrdiff_t>(range.begin),
            bytes->begin() + static_cast<std::ptrdiff_t>(range.end), 0);
}

// IFD0's tags kept as the photo's: its description, camera, orientation,
// software, date, author and rights.
constexpr uint16_t kIfd0Kept[] = {0x010E, 0x010F, 0x0110, kOrientationTag, 0x0131,
                                  0x0132, 0x013B, 0x013C, 0x8298};
// IFD0's tags on how the block's own image is stored (size, samples,
// compression, colour encoding, resolution, strips): a converted file
// states its own.
constexpr uint16_t kIfd0Layout[] = {0x00FE, 0x0100, 0x0101, 0x0102, 0x0103,         0x0106,
                                    0x0111, 0x0115, 0x0116, 0x0117, 0x011A,         0x011B,
                                    0x011C, 0x0128, 0x013E, 0x013F, kJpegOffsetTag, kJpegLengthTag,
                                    0x0211, 0x0212, 0x0213, 0x0214};
// More than the 64 KB a JPEG segment holds, with room for large maker notes.
constexpr uint64_t kMaxValueBytes = 4 << 20;

template <std::size_t N>
bool In(const uint16_t (&tags)[N], uint32_t tag) {
  return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

bool IsRational(uint32_t type) { return type == kExifRational || type == kExifSRational; }

// The entry with its values turned little-endian, within what is left of
// `budget`; false when its type is unknown or its values lie outside.
bool CopyEntry(const TiffView& tiff, const IfdEntry& raw, uint64_t* budget, ExifEntry* out) {
  const uint64_t bytes = ExifTypeSize(raw.type) * raw.count;
  if (bytes == 0 || bytes > *budget) return false;
  const uint64_t at = bytes <= 4 ? raw.field : tiff.U32(raw.field);
  if (!tiff.Has(at, bytes)) return false;
  *budget -= bytes;
  out->tag = raw.tag;
  out->type = raw.type;
  out->count = raw.count;
  out->value.assign(tiff.data() + at, tiff.data() + at + bytes);
  // The byte order applies to each number, a rational being two LONGs.
  const uint64_t size = IsRational(raw.type) ? 4 : ExifTypeSize(raw.type);
  if (!tiff.Little()) {
    for (uint64_t e = 0; e < bytes; e += size) {
      std::reverse(out->value.begin() + static_cast<std::ptrdiff_t>(e),
                   out->value.begin() + static_cast<std::ptrdiff_t>(e + size));
    }
  }
  return true;
}

// Ascending tags, each once: a repeated tag after the first is damage.
void SortEntries(std::vector<ExifEntry>* entries, std::size_t* damaged) {
  std::stable_sort(entries->begin(), entries->end(),
                   [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; });
  const auto end =
      std::unique(entries->begin(), entries->end(),
                  [](const ExifEntry& a, const ExifEntry& b) { return a.tag == b.tag; });
  *damaged += static_cast<std::size_t>(entries->end() - end);
  entries->erase(end, entries->end());
}

// The Exif or GPS IFD that `link` points to, into `entries`.
void ReadLinkedIfd(const TiffView& tiff, const IfdEntry& link, uint64_t* budget, ExifTags* tags,
                   std::vector<ExifEntry>* entries) {
  std::vector<IfdEntry> raw;
  if ((link.type != kExifLong && link.type != kExifIfd) || link.count != 1 || !entries->empty() ||
      !tiff.ReadIfd(tiff.U32(link.field), &raw)) {
    ++tags->damaged;
    return;
  }
  for (const IfdEntry& entry : raw) {
    ExifEntry copy;
    if (entry.tag == kInteropIfdTag && link.tag == kExifIfdTag) {
      tags->interop = true;
    } else if (entry.tag != kExifIfdTag && entry.tag != kGpsIfdTag && entry.tag != kInteropIfdTag &&
               CopyEntry(tiff, entry, budget, &copy)) {
      entries->push_back(std::move(copy));
    } else {
      ++tags->damaged;  // a link where none belongs, or values that cannot be read
    }
  }
  SortEntries(entries, &tags->damaged);
}

void Put16(std::vector<uint8_t>* block, std::size_t at, uint32_t value) {
  (*block)[at] = static_cast<uint8_t>(value);
  (*block)[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Appends an IFD of `entries`, then the values that do not fit in an entry,
// to the little-endian `block`; returns where the IFD starts.
std::size_t AppendIfd(std::vector<uint8_t>* block, const std::vector<ExifEntry>& entries) {
  if (block->size() % 2 != 0) block->push_back(0);  // TIFF offsets are even
  const std::size_t at = block->size();
  block->resize(at + 2 + entries.size() * kTiffEntrySize + 4, 0);  // no next IFD
  Put16(block, at, static_cast<uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ExifEntry& e = entries[i];
    const std::size_t entry = at + 2 + i * kTiffEntrySize;
    Put16(block, entry, e.tag);
    Put16(block, entry + 2, e.type);
    Put32(block, entry + 4, e.count);
    if (e.value.size() <= 4) {
      std::copy(e.value.begin(), e.value.end(),
                block->begin() + static_cast<std::ptrdiff_t>(entry + 8));
      continue;
    }
    if (block->size() % 2 != 0) block->push_back(0);
    Put32(block, entry + 8, static_cast<uint32_t>(block->size()));
    block->insert(block->end(), e.value.begin(), e.value.end());
  }
  return at;
}

}  // namespace

bool ExifEntry::Integer(uint32_t i, int64_t* out) const {
  const uint64_t size = ExifTypeSize(type);
  if (i >= count || (i + 1) * size > value.size()) return false;
  const uint8_t* v = value.data() + i * size;
  const uint32_t u = size == 1 ? v[0] : size == 2 ? v[0] | v[1] << 8 : 0;
  switch (type) {
    case kExifByte:
    case kExifUndefined:
    case kExifShort:
      *out = u;
      return true;
    case kExifSByte:
      *out = static_cast<int8_t>(u);
      return true;
    case kExifSShort:
      *out = static_cast<int16_t>(u);
      return true;
    case kExifLong:
    case kExifIfd:
    case kExifSLong: {
      const uint32_t w = v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24;
      *out = type == kExifSLong ? static_cast<int64_t>(static_cast<int32_t>(w)) : w;
      return true;
    }
    default:
      return false;
  }
}

bool ExifEntry::Number(uint32_t i, double* out) const {
  int64_t whole = 0;
  if (Integer(i, &whole)) {
    *out = static_cast<double>(whole);
    return true;
  }
  const uint64_t size = ExifTypeSize(type);
  if (i >= count || size == 0 || (i + 1) * size > value.size()) return false;
  const uint8_t* v = value.data() + i * size;
  uint64_t bits = 0;
  for (uint64_t b = 0; b < size; ++b) bits |= static_cast<uint64_t>(v[b]) << (8 * b);
  const auto low = static_cast<uint32_t>(bits);
  const auto high = static_cast<uint32_t>(bits >> 32);
  switch (type) {
    case kExifRational:
      if (high == 0) return false;
      *out = static_cast<double>(low) / high;
      return true;
    case kExifSRational:
      if (high == 0) return false;
      *out = static_cast<double>(static_cast<int32_t>(low)) / static_cast<int32_t>(high);
      return true;
    case kExifFloat: {
      float f;
      std::memcpy(&f, &low, sizeof(f));
      *out = f;
      return true;
    }
    case kExifDouble:
      std::memcpy(out, &bits, sizeof(*out));
      return true;
    default:
      return false;
  }
}

ExifTags ReadExifTags(const uint8_t* data, std::size_t size, uint64_t ifd0_offset) {
  ExifTags tags;
  if (!IsTiffHeader(data, size)) return tags;
  const TiffView tiff(data, size);
  std::vector<IfdEntry> ifd0;
  if (!tiff.ReadIfd(ifd0_offset != 0 ? ifd0_offset : tiff.U32(4), &ifd0)) {
    tags.damaged = 1;
    return tags;
  }
  uint64_t budget = kMaxValueBytes;
  for (const IfdEntry& entry : ifd0) {
    ExifEntry copy;
    if (entry.tag == kExifIfdTag || entry.tag == kGpsIfdTag) {
      ReadLinkedIfd(tiff, entry, &budget, &tags, entry.tag == kExifIfdTag ? &tags.exif : &tags.gps);
    } else if (!In(kIfd0Kept, entry.tag)) {
      if (!In(kIfd0Layout, entry.tag)) tags.other_ifd0.push_back(entry.tag);
    } else if (CopyEntry(tiff, entry, &budget, &copy)) {
      tags.ifd0.push_back(std::move(copy));
    } else {
      ++tags.damaged;
    }
  }
  SortEntries(&tags.ifd0, &tags.damaged);
  return tags;
}

std::vector<uint8_t> ExifBlockOf(const ExifTags& tags) {
  std::vector<uint8_t> block = {'I', 'I', 42, 0, 8, 0, 0, 0};
  std::vector<ExifEntry> ifd0 = tags.ifd0;
  const std::vector<uint8_t> unset(4, 0);  // the offsets, once the IFDs are placed
  if (!tags.exif.empty()) ifd0.push_back({kExifIfdTag, kExifLong, 1, unset});
  if (!tags.gps.empty()) ifd0.push_back({kGpsIfdTag, kExifLong, 1, unset});
  std::stable_sort(ifd0.begin(), ifd0.end(),
                   [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; });
  const std::size_t at = AppendIfd(&block, ifd0);
  for (std::size_t i = 0; i < ifd0.size(); ++i) {
    const bool exif = ifd0[i].tag == kExifIfdTag;
    if (!exif && ifd0[i].tag != kGpsIfdTag) continue;
    const std::size_t linked = AppendIfd(&block, exif ? tags.exif : tags.gps);
    Put32(&block, at + 2 + i * kTiffEntrySize + 8, static_cast<uint32_t>(linked));
  }
  return block;
}

ExifThumbnail FindExifThumbnail(const std::vector<uint8_t>& exif) {
  return MapBlock(exif).thumbnail;
}

std::vector<uint8_t> WithoutExifThumbnail(const std::vector<uint8_t>& exif) {
  std::vector<uint8_t> out = exif;
  const BlockMap map = MapBlock(exif);
  if (!map.valid || !map.thumbnail.present) return out;
  Put32(&out, map.ifd1_link, 0);
  for (const Range& r : map.ifd1_bytes) Zero(&out, r, map.live);
  out.resize(std::max<uint64_t>(TailStart(map.ifd1_bytes, out.size(), map), kTiffHeaderSize));
  return out;
}

std::vector<uint8_t> WithExifThumbnail(const std::vector<uint8_t>& exif,
                                       const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> out = exif;
  const BlockMap map = MapBlock(exif);
  if (!map.valid || !map.thumbnail.is_jpeg || jpeg.empty()) return {};
  const Range old{map.thumbnail.offset, map.thumbnail.offset + map.thumbnail.length};
  std::vector<Range> others = map.live;
  for (const Range& r : map.ifd1_bytes) {
    if (r.begin != old.begin || r.end != old.end) others.push_back(r);
  }
  uint64_t offset = old.begin;
  const bool at_end = old.end + kPadding >= out.size() && map.sizes_known &&
                      !Overlaps({old.begin, out.size()}, others);
  if (at_end) {
    out.resize(old.begin);  // the thumbnail ends the block
    out.insert(out.end(), jpeg.begin(), jpeg.end());
  } else if (jpeg.size() <= map.thumbnail.length) {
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
  Put32(&out, map.offset_value, static_cast<uint32_t>(offset));
  Put32(&out, map.length_value, static_cast<uint32_t>(jpeg.size()));
  // A grown block may bring into bounds data that an entry claimed outside
  // it, and that now overlaps the new thumbnail: such a block is refused.
  const ExifThumbnail now = FindExifThumbnail(out);
  if (!now.is_jpeg || now.offset != offset || now.length != jpeg.size()) return {};
  return out;
}

std::vector<uint8_t> OrientationOnlyExif(int orientation) {
  const uint8_t value = static_cast<uint8_t>(orientation);
  return {'I',  'I',  42, 0, 8, 0, 0, 0,                  // header, IFD0 at 8
          1,    0,                                        // one entry
          0x12, 0x01, 3,  0, 1, 0, 0, 0, value, 0, 0, 0,  // Orientation, SHORT, 1
          0,    0,    0,  0};                             // no IFD1
}

std::vector<uint8_t> FitExifToJpeg(const std::vector<uint8_t>& exif,
                                   std::vector<std::string>* notes) {
  if (exif.size() <= kJpegExifCapacity) return exif;
  const std::string what = "EXIF of " + std::to_string(exif.size()) + " bytes exceeds the " +
                           std::to_string(kJpegExifCapacity) + " a JPEG segment holds: ";
  std::vector<uint8_t> smaller = WithoutExifThumbnail(exif);
  if (smaller.size() <= kJpegExifCapacity) {
    notes->push_back(what + "its thumbnail was dropped");
    return smaller;
  }
  const int orientation = ExifOrientation(exif.data(), exif.size());
  if (orientation == 1) {
    notes->push_back(what + "dropped");
    return {};
  }
  notes->push_back(what + "all but the orientation was dropped");
  return OrientationOnlyExif(orientation);
}

}  // namespace sepia
