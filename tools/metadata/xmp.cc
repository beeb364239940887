/*
 * Brings XMP packets to UTF-8 and handles the extension packet that JPEG splits over several
 * segments. When reading, ExtendedXmpReader::Add collects parts in any order, and Assemble then
 * joins those whose GUID the main packet names. From there WholeXmp merges the extension into the
 * main packet, while ExtendedXmpSegments cuts it up again with the same header fields that Add
 * parses.
 */
#include "tools/metadata/xmp.h"

#include <iconv.h>

#include <algorithm>
#include <cstring>

namespace sepia {
namespace {

constexpr std::size_t kGuidBytes = 32;
// The signature, the GUID, the full length and the part's offset.
constexpr std::size_t kHeaderBytes = sizeof(kExtendedXmpPrefix) + kGuidBytes + 8;

uint32_t BigEndian32(const uint8_t* p) {
  // The bytes are widened first, as shifting a promoted int by 24 could run into its sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void PutBigEndian32(uint32_t v, std::vector<uint8_t>* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// The GUID the main packet names, as an attribute (HasExtendedXMP="...") or
// as an element (<xmpNote:HasExtendedXMP>...<); empty when it names none.
std::string NamedGuid(const std::string& xmp) {
  static constexpr char kProperty[] = "HasExtendedXMP";
  // Only the first occurrence counts; when neither form follows it, the packet is taken to name no
  // GUID.
  std::size_t at = xmp.find(kProperty);
  if (at == std::string::npos) return "";
  at += sizeof(kProperty) - 1;
  if (xmp.compare(at, 2, "=\"") == 0 || xmp.compare(at, 2, "='") == 0) {
    at += 2;
  } else if (xmp.compare(at, 1, ">") == 0) {
    at += 1;
  } else {
    return "";
  }
  // Near the packet's end substr gives fewer characters, which the size test then refuses.
  // Lowercase digits are refused too.
  const std::string guid = xmp.substr(at, kGuidBytes);
  const bool hex = guid.size() == kGuidBytes && std::all_of(guid.begin(), guid.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                   });
  return hex ? guid : "";
}

// The encoding of a packet in UTF-16 or UTF-32 as iconv names it, told by
// its byte-order mark (`*mark` its bytes) or by its first character, '<';
// nullptr for any other packet.
const char* WideEncoding(const std::string& xmp, std::size_t* mark) {
  // The four-byte starts must come first: the UTF-32LE mark begins with the UTF-16LE one, and '<'
  // in UTF-32LE begins like '<' in UTF-16LE. Sizes are given because the strings contain NULs.
  static constexpr struct {
    const char* start;
    std::size_t size;
    std::size_t mark;
    const char* encoding;
  } kStarts[] = {
      {"\0\0\xFE\xFF", 4, 4, "UTF-32BE"}, {"\xFF\xFE\0\0", 4, 4, "UTF-32LE"},
      {"\0\0\0<", 4, 0, "UTF-32BE"},      {"<\0\0\0", 4, 0, "UTF-32LE"},
      {"\xFE\xFF", 2, 2, "UTF-16BE"},     {"\xFF\xFE", 2, 2, "UTF-16LE"},
      {"\0<", 2, 0, "UTF-16BE"},          {"<\0", 2, 0, "UTF-16LE"},
  };
  for (const auto& s : kStarts) {
    if (xmp.size() >= s.size && std::memcmp(xmp.data(), s.start, s.size) == 0) {
      *mark = s.mark;
      return s.encoding;
    }
  }
  return nullptr;
}

// `size` bytes at `data` in `encoding`, as UTF-8; false when they do not
// decode whole.
bool ToUtf8(const char* data, std::size_t size, const char* encoding, std::string* utf8) {
  const iconv_t convert = iconv_open("UTF-8", encoding);
  if (convert == reinterpret_cast<iconv_t>(-1)) return false;
  // Ten bytes of UTF-16 are five units, so 15 bytes suffice and 19 are set aside. A UTF-32
  // character takes 4 bytes in and at most 4 out, within the 6 this allows.
  utf8->assign(size / 2 * 3 + 4, '\0');  // a UTF-16 unit gives at most 3 bytes
  char* in = const_cast<char*>(data);
  std::size_t in_left = size;
  char* out = utf8->data();
  std::size_t out_left = utf8->size();
  const bool whole =
      iconv(convert, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1) &&
      in_left == 0;
  iconv_close(convert);
  // Cuts off the room iconv left unused. After a failure the text decoded so far remains, so
  // callers must heed the result.
  utf8->resize(utf8->size() - out_left);
  return whole;
}

}  // namespace

std::string Utf8Xmp(const std::string& xmp, std::vector<std::string>* notes) {
  std::size_t mark = 0;
  const char* encoding = WideEncoding(xmp, &mark);
  if (encoding == nullptr) return xmp;
  std::string utf8;
  // Decoding starts after the byte-order mark, which keeps it out of the UTF-8 text.
  if (!ToUtf8(xmp.data() + mark, xmp.size() - mark, encoding, &utf8)) {
    notes->push_back(std::string("XMP dropped: its ") + encoding + " text does not decode");
    return "";
  }
  // For a text of NULs alone the search gives npos, and npos + 1 is 0, so everything is erased.
  utf8.erase(utf8.find_last_not_of('\0') + 1);  // a terminator some writers add
  return utf8;
}

void ExtendedXmpReader::Add(const uint8_t* data, std::size_t size) {
  // The GUID, length and offset take 40 bytes, and at least one byte of the packet must follow.
  if (size <= kGuidBytes + 8) {
    damaged_ = true;
    return;
  }
  parts_.push_back({std::string(data, data + kGuidBytes), BigEndian32(data + kGuidBytes),
                    BigEndian32(data + kGuidBytes + 4),
                    std::vector<uint8_t>(data + kGuidBytes + 8, data + size)});
}

ExtendedXmp ExtendedXmpReader::Assemble(const std::string& xmp,
                                        std::vector<std::string>* notes) const {
  const std::string guid = NamedGuid(xmp);
  std::vector<const Part*> named;
  for (const Part& part : parts_) {
    if (!guid.empty() && part.guid == guid) named.push_back(&part);
  }
  // Segments may arrive in any order. Sorting pointers leaves parts_ as it was.
  std::sort(named.begin(), named.end(),
            [](const Part* a, const Part* b) { return a->offset < b->offset; });
  // The parts must cover the packet exactly once, in order.
  uint64_t covered = 0;
  // Parts of 1000 bytes at 0 and 500 at 1000 cover a full length of 1500. A second part at 0 does
  // not match the 1000 covered by then and ends the loop, so a repeated part drops the extension.
  for (const Part* part : named) {
    if (part->full_length != named.front()->full_length || part->offset != covered) break;
    covered += part->bytes.size();
  }
  ExtendedXmp extended;
  if (!named.empty() && covered == named.front()->full_length) {
    extended.guid = guid;
    for (const Part* part : named) extended.packet.append(part->bytes.begin(), part->bytes.end());
  }
  // An incomplete extension leaves the GUID empty, so its parts count as unused too and bring the
  // note.
  const std::size_t unused = parts_.size() - (extended.guid.empty() ? 0 : named.size());
  if (unused > 0 || damaged_) {
    notes->push_back(
        "extended XMP dropped: parts damaged, incomplete or of no packet the XMP "
        "names");
  }
  return extended;
}

std::string WholeXmp(const Image& image, std::vector<std::string>* notes) {
  const std::string xmp = Utf8Xmp(image.xmp, notes);
  const std::string& extension = image.xmp_extended.packet;
  // A main packet that did not decode is empty here, and its extension goes with it.
  if (extension.empty() || xmp.empty()) return xmp;
  static constexpr char kOpen[] = "<rdf:Description";
  static constexpr char kClose[] = "</rdf:Description>";
  static constexpr char kEnd[] = "</rdf:RDF>";
  // Takes everything from the first description's start to the last one's end, leaving out the
  // extension's own wrapper. The rdf: prefix is matched literally.
  const std::size_t first = extension.find(kOpen);
  const std::size_t last = extension.rfind(kClose);
  const std::size_t end = xmp.rfind(kEnd);
  if (first == std::string::npos || last == std::string::npos || last < first ||
      end == std::string::npos) {
    notes->push_back("extended XMP of " + std::to_string(extension.size()) +
                     " bytes dropped: its descriptions were not found");
    return xmp;
  }
  // The descriptions go in just before the main packet's closing RDF tag, so they join its
  // existing ones.
  return xmp.substr(0, end) + extension.substr(first, last + sizeof(kClose) - 1 - first) + "\n" +
         xmp.substr(end);
}

std::vector<std::vector<uint8_t>> ExtendedXmpSegments(const ExtendedXmp& extended,
                                                      std::size_t max_segment) {
  std::vector<std::vector<uint8_t>> segments;
  // `max_segment` must exceed the header's 75 bytes (35 + 32 + 8): the subtraction is unsigned,
  // and with a room of 0 the loop would not advance.
  const std::size_t room = max_segment - kHeaderBytes;
  const std::size_t size = extended.packet.size();
  // With a room of 1000, a packet of 2500 bytes gives offsets 0, 1000 and 2000, the last part
  // holding 500. An empty packet gives no segments.
  for (std::size_t offset = 0; offset < size; offset += room) {
    std::vector<uint8_t> segment(kExtendedXmpPrefix,
                                 kExtendedXmpPrefix + sizeof(kExtendedXmpPrefix));
    // The GUID is written as it is, so it must have 32 characters for the size limit and the
    // fields after it to hold.
    segment.insert(segment.end(), extended.guid.begin(), extended.guid.end());
    PutBigEndian32(static_cast<uint32_t>(size), &segment);
    PutBigEndian32(static_cast<uint32_t>(offset), &segment);
    const auto* bytes = reinterpret_cast<const uint8_t*>(extended.packet.data());
    segment.insert(segment.end(), bytes + offset, bytes + std::min(size, offset + room));
    segments.push_back(std::move(segment));
  }
  return segments;
}

}  // namespace sepia
