#include "tools/formats/tiff/bigtiff.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "tools/metadata/exif_block.h"

namespace sepia {
namespace {

constexpr std::size_t kBigHeaderSize = 16;  // byte order, 43, 8, 0, offset of IFD0
constexpr std::size_t kBigEntrySize = 20;   // tag, type, count (8), value or offset (8)
constexpr uint64_t kMostEntries = 4096;     // per IFD; more is damage
constexpr uint64_t kMostValueBytes = 4 << 20;

constexpr uint16_t kOrientation = 274;
constexpr uint16_t kExifLink = 34665;
constexpr uint16_t kGpsLink = 34853;
constexpr uint16_t kInteropLink = 40965;
// Where the pixels lie: nothing of a classic copy that holds no pixels.
constexpr uint16_t kPixelOffsetTags[] = {273, 279, 324, 325};

// An entry as a classic little-endian structure holds it.
struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> value;
};

// The bytes of one value of `type`, and the width of the integers it is
// made of (a rational is two 4-byte ones); 0 for a type classic TIFF lacks.
int TypeBytes(uint16_t type, int* unit) {
  switch (type) {
    case kExifByte:
    case kExifAscii:
    case kExifSByte:
    case kExifUndefined:
      *unit = 1;
      return 1;
    case kExifShort:
    case kExifSShort:
      *unit = 2;
      return 2;
    case kExifLong:
    case kExifSLong:
    case kExifFloat:
    case kExifIfd:
      *unit = 4;
      return 4;
    case kExifRational:
    case kExifSRational:
      *unit = 4;
      return 8;
    case kExifDouble:
      *unit = 8;
      return 8;
    default:
      return 0;
  }
}

class BigTiff {
 public:
  BigTiff(const uint8_t* data, std::size_t size)
      : data_(data), size_(size), little_(data[0] == 'I') {}

  uint64_t Integer(uint64_t at, int bytes) const {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const uint8_t b = data_[at + (little_ ? bytes - 1 - i : i)];
      v = v << 8 | b;
    }
    return v;
  }

  bool Has(uint64_t at, uint64_t length) const { return at <= size_ && length <= size_ - at; }

  // The entries of the IFD at `offset`, their values copied out little-endian;
  // `damaged` counts what cannot be read. The links to the Exif, GPS and
  // Interoperability IFDs go to `links`, as they are.
  std::vector<Entry> ReadIfd(uint64_t offset, uint64_t* budget, std::size_t* damaged,
                             std::vector<std::pair<uint16_t, uint64_t>>* links) const {
    std::vector<Entry> entries;
    if (!Has(offset, 8) || Integer(offset, 8) > kMostEntries ||
        !Has(offset + 8, Integer(offset, 8) * kBigEntrySize)) {
      ++*damaged;
      return entries;
    }
    const uint64_t count = Integer(offset, 8);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t at = offset + 8 + i * kBigEntrySize;
      Entry e;
      e.tag = static_cast<uint16_t>(Integer(at, 2));
      e.type = static_cast<uint16_t>(Integer(at + 2, 2));
      const uint64_t values = Integer(at + 4, 8);
      if (e.tag == kExifLink || e.tag == kGpsLink || e.tag == kInteropLink) {
        if (values == 1 && (e.type == kExifLong || e.type == kExifIfd)) {
          links->emplace_back(e.tag, Integer(at + 12, 4));
        } else if (values == 1 && (e.type == 16 || e.type == 18)) {  // LONG8, IFD8
          links->emplace_back(e.tag, Integer(at + 12, 8));
        } else {
          ++*damaged;
        }
        continue;
      }
      if (std::count(std::begin(kPixelOffsetTags), std::end(kPixelOffsetTags), e.tag) != 0) {
        continue;
      }
      int unit = 0;
      const int bytes = TypeBytes(e.type, &unit);
      if (bytes == 0) {
        // LONG8, SLONG8 and IFD8 describe the layout of large files, no EXIF tag.
        if (e.type < 16 || e.type > 18) ++*damaged;
        continue;
      }
      if (values > *budget / static_cast<uint64_t>(bytes)) {
        ++*damaged;
        continue;
      }
      const uint64_t length = values * static_cast<uint64_t>(bytes);
      const uint64_t from = length <= 8 ? at + 12 : Integer(at + 12, 8);
      if (!Has(from, length)) {
        ++*damaged;
        continue;
      }
      *budget -= length;
      e.count = static_cast<uint32_t>(values);
      e.value.resize(static_cast<std::size_t>(length));
      for (uint64_t u = 0; u < length; u += static_cast<uint64_t>(unit)) {
        const uint64_t v = Integer(from + u, unit);
        for (int b = 0; b < unit; ++b) e.value[u + b] = static_cast<uint8_t>(v >> (8 * b));
      }
      entries.push_back(std::move(e));
    }
    return entries;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  bool little_;
};

void Put(std::vector<uint8_t>* out, std::size_t at, uint64_t value, int bytes) {
  for (int b = 0; b < bytes; ++b) (*out)[at + b] = static_cast<uint8_t>(value >> (8 * b));
}

// Appends `entries` as a classic IFD with no next IFD, their long values
// after it; returns its offset.
std::size_t AppendIfd(std::vector<uint8_t>* out, const std::vector<Entry>& entries) {
  const std::size_t at = out->size();
  out->resize(at + 2 + entries.size() * 12 + 4, 0);
  Put(out, at, entries.size(), 2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::size_t entry = at + 2 + i * 12;
    Put(out, entry, e.tag, 2);
    Put(out, entry + 2, e.type, 2);
    Put(out, entry + 4, e.count, 4);
    if (e.value.size() <= 4) {
      std::copy(e.value.begin(), e.value.end(),
                out->begin() + static_cast<std::ptrdiff_t>(entry + 8));
    } else {
      if (out->size() % 2 != 0) out->push_back(0);  // values start on a word
      Put(out, entry + 8, out->size(), 4);
      out->insert(out->end(), e.value.begin(), e.value.end());
    }
  }
  return at;
}

}  // namespace

bool LooksLikeBigTiff(const uint8_t* data, std::size_t size) {
  static constexpr uint8_t kLittle[] = {'I', 'I', 43, 0, 8, 0, 0, 0};
  static constexpr uint8_t kBig[] = {'M', 'M', 0, 43, 0, 8, 0, 0};
  return size >= sizeof(kLittle) && (std::memcmp(data, kLittle, sizeof(kLittle)) == 0 ||
                                     std::memcmp(data, kBig, sizeof(kBig)) == 0);
}

std::vector<uint8_t> ReadBigTiffExif(const uint8_t* data, std::size_t size,
                                     std::vector<std::string>* notes) {
  if (!LooksLikeBigTiff(data, size) || size < kBigHeaderSize) return {};
  const BigTiff tiff(data, size);
  uint64_t budget = kMostValueBytes;
  std::size_t damaged = 0;
  std::vector<std::pair<uint16_t, uint64_t>> links;
  std::vector<Entry> ifd0 = tiff.ReadIfd(tiff.Integer(8, 8), &budget, &damaged, &links);
  // An upright or meaningless orientation is left out, as for classic files.
  ifd0.erase(std::remove_if(ifd0.begin(), ifd0.end(),
                            [](const Entry& e) {
                              if (e.tag != kOrientation) return false;
                              const int v = e.type == kExifShort && e.count == 1
                                                ? e.value[0] | e.value[1] << 8
                                                : 0;
                              return v < 2 || v > 8;
                            }),
             ifd0.end());
  // The classic copy: IFD0 linking to the Exif and GPS IFDs that follow it.
  std::vector<std::vector<Entry>> linked;
  std::vector<uint16_t> link_tags;
  for (const auto& [tag, offset] : links) {
    if (tag == kInteropLink) continue;  // belongs in the Exif IFD
    std::vector<std::pair<uint16_t, uint64_t>> inner;
    linked.push_back(tiff.ReadIfd(offset, &budget, &damaged, &inner));
    for (const auto& [inner_tag, inner_offset] : inner) {
      if (tag == kExifLink && inner_tag == kInteropLink) {
        // Seen by the reader as the Interoperability IFD it leaves out.
        linked.back().push_back({kInteropLink, kExifLong, 1, {0, 0, 0, 0}});
      } else {
        ++damaged;  // a link where none belongs
      }
    }
    ifd0.push_back({tag, kExifLong, 1, {0, 0, 0, 0}});
    link_tags.push_back(tag);
  }
  std::vector<uint8_t> classic = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const std::size_t at = AppendIfd(&classic, ifd0);
  for (std::size_t i = 0; i < linked.size(); ++i) {
    const std::size_t offset = AppendIfd(&classic, linked[i]);
    const std::size_t entry = at + 2 + (ifd0.size() - linked.size() + i) * 12;
    Put(&classic, entry + 8, offset, 4);
  }
  ExifTags tags = ReadExifTags(classic.data(), classic.size());
  tags.damaged += damaged;
  if (tags.damaged > 0 || tags.interop) {
    std::string note = "EXIF partly dropped: ";
    if (tags.damaged > 0) {
      note += std::to_string(tags.damaged) +
              (tags.damaged == 1 ? " damaged entry" : " damaged entries");
    }
    if (tags.interop) {
      note += std::string(tags.damaged > 0 ? ", " : "") + "the Interoperability IFD";
    }
    notes->push_back(note);
  }
  return tags.empty() ? std::vector<uint8_t>() : ExifBlockOf(tags);
}

bool NeedsBigTiff(uint64_t sample_bytes, uint64_t metadata_bytes, TiffCompression compression) {
  // LZW writes at most 12 bits per byte; Deflate adds a few bytes per strip
  // and per stored block. Strips of at least 8 KiB take 8 bytes each in the
  // directory.
  uint64_t grown = sample_bytes;
  switch (compression) {
    case TiffCompression::kNone:
      break;
    case TiffCompression::kLzw:
      grown += sample_bytes / 2;
      break;
    case TiffCompression::kDeflate:
      grown += sample_bytes / 256;
      break;
  }
  const uint64_t directory = sample_bytes / 512 + (1 << 20);
  return grown + metadata_bytes + directory > 0xFFFFFFFFu;
}

}  // namespace sepia
