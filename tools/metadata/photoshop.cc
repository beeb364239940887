/*
 * Joins, searches, extends and splits blocks of image resources. Segments are appended to
 * image->photoshop in the order they are added, which must be their order in the input, since a
 * record may begin in one and end in the next. ListResources turns a block into byte ranges, and
 * the lookups and the removal of IPTC work on those. For output, ImageResourcesOf merges
 * image->iptc into the block when the block has no IPTC resource, and PhotoshopSegments cuts up
 * the result.
 */
#include "tools/metadata/photoshop.h"

#include <algorithm>
#include <cstring>

namespace sepia {
namespace {

constexpr char kSignature[] = "Photoshop 3.0";  // with its NUL, 14 bytes
constexpr uint16_t kIptcResource = 0x0404;
constexpr uint16_t kIptcDigestResource = 0x0425;  // the MD5 of the IPTC data

// `bytes` is at most 4: with more, the first ones would be shifted out.
uint32_t BigEndian(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// One resource of a block: its record's bytes [begin, end), of which
// `size` bytes from `data` are its data.
struct Resource {
  uint16_t id;
  std::size_t begin;
  std::size_t data;
  std::size_t size;
  // Counts the padding byte after data of odd size, which `size` does not.
  std::size_t end;
};

// The resources of `block` up to its end or to bytes that are none; false
// when a record runs past the end.
bool ListResources(const std::vector<uint8_t>& block, std::vector<Resource>* resources) {
  std::size_t at = 0;
  // The smallest record takes 12 bytes: signature 4, id 2, empty name 2, size 4. `at` never passes
  // the block's size, so the subtraction cannot wrap.
  while (block.size() - at >= 12 && std::memcmp(block.data() + at, "8BIM", 4) == 0) {
    const std::size_t name = 1 + block[at + 6];            // a Pascal string,
    // The length byte counts towards the padding: an empty name takes 1 + 1 bytes and puts the
    // size at at + 8, a name of 3 letters takes 4 + 0 and puts it at at + 10.
    const std::size_t size_at = at + 6 + name + name % 2;  // padded to even
    if (size_at + 4 > block.size()) return false;
    const uint32_t size = BigEndian(block.data() + size_at, 4);
    const std::size_t data = size_at + 4;
    // Compared by subtraction, as data + size could overflow where size_t has 32 bits.
    if (size > block.size() - data) return false;
    // The last record may lack its padding byte: data of 5 bytes ends at data + 6, or at data + 5
    // when the block stops there.
    const std::size_t end = std::min(block.size(), data + size + size % 2);
    resources->push_back(
        {static_cast<uint16_t>(BigEndian(block.data() + at + 4, 2)), at, data, size, end});
    at = end;
  }
  return true;
}

// The data of resource `id` in `block`; false when the block has none.
bool FindResource(const std::vector<uint8_t>& block, uint16_t id, std::vector<uint8_t>* data) {
  std::vector<Resource> resources;
  // The result is not needed: records listed ahead of a damaged one can still be found. Of several
  // with the same id, the first is taken.
  ListResources(block, &resources);
  for (const Resource& r : resources) {
    if (r.id != id) continue;
    data->assign(block.begin() + static_cast<std::ptrdiff_t>(r.data),
                 block.begin() + static_cast<std::ptrdiff_t>(r.data + r.size));
    return true;
  }
  return false;
}

void PutBigEndian(uint32_t v, int bytes, std::vector<uint8_t>* out) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

bool AddPhotoshopSegment(const uint8_t* data, std::size_t size, Image* image) {
  if (size < sizeof(kSignature) || std::memcmp(data, kSignature, sizeof(kSignature)) != 0) {
    return false;
  }
  image->photoshop.insert(image->photoshop.end(), data + sizeof(kSignature), data + size);
  return true;
}

std::vector<uint8_t> IptcOf(const Image& image) {
  std::vector<uint8_t> iptc;
  // A resource that is there but empty still counts as found, and image.iptc is then not used.
  if (!FindResource(image.photoshop, kIptcResource, &iptc)) iptc = image.iptc;
  return iptc;
}

std::vector<uint8_t> ImageResourcesOf(const Image& image) {
  std::vector<uint8_t> block = image.photoshop;
  std::vector<uint8_t> found;
  if (image.iptc.empty() || FindResource(block, kIptcResource, &found)) return block;
  const uint8_t header[] = {'8', 'B', 'I', 'M', kIptcResource >> 8, kIptcResource & 0xFF, 0, 0};
  block.insert(block.end(), header, header + sizeof(header));  // no name, padded to even
  // The size written leaves out the padding byte added below, as ListResources reads it.
  PutBigEndian(static_cast<uint32_t>(image.iptc.size()), 4, &block);
  block.insert(block.end(), image.iptc.begin(), image.iptc.end());
  if (image.iptc.size() % 2 != 0) block.push_back(0);
  return block;
}

std::vector<std::vector<uint8_t>> PhotoshopSegments(const Image& image, std::size_t max_segment) {
  const std::vector<uint8_t> block = ImageResourcesOf(image);
  // max_segment must be greater than the signature's 14 bytes, as the loop advances by `room`.
  // With 65533, a block of 70000 bytes is cut into 65519 and 4481, wherever its records begin; an
  // empty block gives no segments.
  const std::size_t room = max_segment - sizeof(kSignature);
  std::vector<std::vector<uint8_t>> segments;
  for (std::size_t at = 0; at < block.size(); at += room) {
    std::vector<uint8_t> segment(kSignature, kSignature + sizeof(kSignature));
    segment.insert(segment.end(), block.begin() + static_cast<std::ptrdiff_t>(at),
                   block.begin() + static_cast<std::ptrdiff_t>(std::min(block.size(), at + room)));
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::vector<uint8_t> ImageResourcesWithoutIptc(const std::vector<uint8_t>& block) {
  std::vector<Resource> resources;
  if (!ListResources(block, &resources)) return block;
  std::vector<uint8_t> others;
  std::size_t end = 0;
  for (const Resource& r : resources) {
    // Set before the skip, so that it marks the end of the last record even when that one is left
    // out.
    end = r.end;
    if (r.id == kIptcResource || r.id == kIptcDigestResource) continue;
    others.insert(others.end(), block.begin() + static_cast<std::ptrdiff_t>(r.begin),
                  block.begin() + static_cast<std::ptrdiff_t>(r.end));
  }
  if (others.empty()) return others;
  // Bytes after the last record are kept too, but only along with a record that stays.
  others.insert(others.end(), block.begin() + static_cast<std::ptrdiff_t>(end), block.end());
  return others;
}

std::string ImageResourcesNote(const Image& image, const std::string& format) {
  const bool iptc = !IptcOf(image).empty();
  if (image.photoshop.empty() && !iptc) return "";
  const std::string what = image.photoshop.empty() ? "IPTC"
                           : iptc                  ? "Photoshop image resources (IPTC among them)"
                                                   : "Photoshop image resources";
  return what + " dropped, " + format + " has no place for " +
         (image.photoshop.empty() ? "it" : "them");
}

void SetIptcProfile(std::vector<uint8_t> bytes, Image* image) {
  // Decided before the move empties `bytes`. The chosen field is replaced whole and the other left
  // as it was.
  const bool block = bytes.size() >= 4 && std::memcmp(bytes.data(), "8BIM", 4) == 0;
  (block ? image->photoshop : image->iptc) = std::move(bytes);
}

}  // namespace sepia
