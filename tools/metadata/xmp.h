// XMP packets: in UTF-8 whatever encoding they came in, whole for the
// formats that hold a packet of any size, and too large for one JPEG
// segment: the extension packet that follows the main packet in segments of
// its own, each naming the packet's GUID, its full length and the part's
// offset.
#ifndef SEPIA_TOOLS_METADATA_XMP_H_
#define SEPIA_TOOLS_METADATA_XMP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/image.h"

namespace sepia {

// The signature that starts each extension segment, with its NUL.
inline constexpr char kExtendedXmpPrefix[] = "http://ns.adobe.com/xmp/extension/";

// Gathers the parts of the extension packets, one segment's bytes after the
// signature at a time, and puts together the one the main packet names.
class ExtendedXmpReader {
 public:
  void Add(const uint8_t* data, std::size_t size);

  // The extension the main packet `xmp` names (xmpNote:HasExtendedXMP), or
  // nothing when it names none. Parts that are damaged, incomplete or of
  // another packet are left out with a note in `notes`.
  ExtendedXmp Assemble(const std::string& xmp, std::vector<std::string>* notes) const;

 private:
  struct Part {
    std::string guid;
    uint32_t full_length;
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  std::vector<Part> parts_;
  bool damaged_ = false;
};

// The packet `xmp` in UTF-8, as PNG and JPEG require and every format
// allows: one in UTF-16 or UTF-32 (told by its byte-order mark, or by its
// first character, '<') transcoded, any other as it is. Empty, with a note
// in `notes`, when its UTF-16 or UTF-32 does not decode.
std::string Utf8Xmp(const std::string& xmp, std::vector<std::string>* notes);

// The XMP of `image` as one packet in UTF-8, for the formats that hold a
// packet of any size: the main packet with the extension's descriptions
// added to it. When they cannot be found, the main packet, with a note in
// `notes`.
std::string WholeXmp(const Image& image, std::vector<std::string>* notes);

// The extension's segments, each at most `max_segment` bytes with the
// signature first.
std::vector<std::vector<uint8_t>> ExtendedXmpSegments(const ExtendedXmp& extended,
                                                      std::size_t max_segment);

}  // namespace sepia

#endif  // SEPIA_TOOLS_METADATA_XMP_H_
