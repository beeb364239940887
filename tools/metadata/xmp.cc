#include "tools/metadata/xmp.h"

#include <algorithm>

namespace sepia {
namespace {

constexpr std::size_t kGuidBytes = 32;
// The signature, the GUID, the full length and the part's offset.
constexpr std::size_t kHeaderBytes = sizeof(kExtendedXmpPrefix) + kGuidBytes + 8;

uint32_t BigEndian32(const uint8_t* p) {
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
  const std::string guid = xmp.substr(at, kGuidBytes);
  const bool hex = guid.size() == kGuidBytes &&
                   std::all_of(guid.begin(), guid.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                   });
  return hex ? guid : "";
}

}  // namespace

void ExtendedXmpReader::Add(const uint8_t* data, std::size_t size) {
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
  std::sort(named.begin(), named.end(),
            [](const Part* a, const Part* b) { return a->offset < b->offset; });
  // The parts must cover the packet exactly once, in order.
  uint64_t covered = 0;
  for (const Part* part : named) {
    if (part->full_length != named.front()->full_length || part->offset != covered) break;
    covered += part->bytes.size();
  }
  ExtendedXmp extended;
  if (!named.empty() && covered == named.front()->full_length) {
    extended.guid = guid;
    for (const Part* part : named) extended.packet.append(part->bytes.begin(), part->bytes.end());
  }
  const std::size_t unused = parts_.size() - (extended.guid.empty() ? 0 : named.size());
  if (unused > 0 || damaged_) {
    notes->push_back("extended XMP dropped: parts damaged, incomplete or of no packet the XMP "
                     "names");
  }
  return extended;
}

std::string WholeXmp(const Image& image, std::vector<std::string>* notes) {
  const std::string& extension = image.xmp_extended.packet;
  if (extension.empty()) return image.xmp;
  static constexpr char kOpen[] = "<rdf:Description";
  static constexpr char kClose[] = "</rdf:Description>";
  static constexpr char kEnd[] = "</rdf:RDF>";
  const std::size_t first = extension.find(kOpen);
  const std::size_t last = extension.rfind(kClose);
  const std::size_t end = image.xmp.rfind(kEnd);
  if (first == std::string::npos || last == std::string::npos || last < first ||
      end == std::string::npos) {
    notes->push_back("extended XMP of " + std::to_string(extension.size()) +
                     " bytes dropped: its descriptions were not found");
    return image.xmp;
  }
  return image.xmp.substr(0, end) + extension.substr(first, last + sizeof(kClose) - 1 - first) +
         "\n" + image.xmp.substr(end);
}

std::vector<std::vector<uint8_t>> ExtendedXmpSegments(const ExtendedXmp& extended,
                                                      std::size_t max_segment) {
  std::vector<std::vector<uint8_t>> segments;
  const std::size_t room = max_segment - kHeaderBytes;
  const std::size_t size = extended.packet.size();
  for (std::size_t offset = 0; offset < size; offset += room) {
    std::vector<uint8_t> segment(kExtendedXmpPrefix,
                                 kExtendedXmpPrefix + sizeof(kExtendedXmpPrefix));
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
