// Photoshop's image resources ("8BIM" records: an id, a name, the data),
// as a JPEG's APP13 "Photoshop 3.0" segments, TIFF tag 34377 and PNG's
// "Raw profile type iptc" text hold them, and the IPTC-IIM data (resource
// 0x0404) they usually carry, as TIFF tag 33723 holds it alone. A block is
// kept byte for byte, so that the IPTC digest it may hold (0x0425) stays
// true.
#ifndef SEPIA_TOOLS_METADATA_PHOTOSHOP_H_
#define SEPIA_TOOLS_METADATA_PHOTOSHOP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/image.h"

namespace sepia {

// Whether `size` bytes at `data` are an APP13 segment of image resources;
// if so their resources are appended to image->photoshop (a block may span
// several segments).
bool AddPhotoshopSegment(const uint8_t* data, std::size_t size, Image* image);

// The image resources of `image` (its block, with its IPTC-IIM data added
// as a resource when the block holds none) in APP13 segments of at most
// `max_segment` bytes, each starting with the signature.
std::vector<std::vector<uint8_t>> PhotoshopSegments(const Image& image, std::size_t max_segment);

// The image resources of `image` as one block, as above; empty when it has
// none.
std::vector<uint8_t> ImageResourcesOf(const Image& image);

// The IPTC-IIM data of `image`: resource 0x0404 of its block, else what it
// holds alone.
std::vector<uint8_t> IptcOf(const Image& image);

// `block` without its IPTC-IIM data and the digest of it (0x0404, 0x0425);
// empty when nothing else is left, or the block is damaged.
std::vector<uint8_t> ImageResourcesWithoutIptc(const std::vector<uint8_t>& block);

// What `format`, which has no place for them, drops of `image`: "" or a
// note naming its image resources or its IPTC.
std::string ImageResourcesNote(const Image& image, const std::string& format);

// Sets image->photoshop or image->iptc from raw profile bytes that are
// either a block (starting "8BIM") or IPTC-IIM data.
void SetIptcProfile(std::vector<uint8_t> bytes, Image* image);

}  // namespace sepia

#endif  // SEPIA_TOOLS_METADATA_PHOTOSHOP_H_
