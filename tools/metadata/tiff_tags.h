// TIFF field types and the tag numbers the metadata code acts on, as the
// IFDs of an EXIF block and of a TIFF file give them.
#ifndef SEPIA_TOOLS_METADATA_TIFF_TAGS_H_
#define SEPIA_TOOLS_METADATA_TIFF_TAGS_H_

#include <cstdint>

namespace sepia {

// TIFF field types, as an IFD entry gives them.
enum ExifType : uint16_t {
  kExifByte = 1,
  kExifAscii,
  kExifShort,
  kExifLong,
  kExifRational,
  kExifSByte,
  kExifUndefined,
  kExifSShort,
  kExifSLong,
  kExifSRational,
  kExifFloat,
  kExifDouble,
  kExifIfd
};

// Bytes of one value of `type`; 0 for types this code does not know.
inline uint64_t ExifTypeSize(uint32_t type) {
  static constexpr uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < sizeof(kSizes) ? kSizes[type] : 0;
}

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kJpegOffsetTag = 0x0201;  // JPEGInterchangeFormat: IFD1's thumbnail
constexpr uint16_t kJpegLengthTag = 0x0202;  // JPEGInterchangeFormatLength
constexpr uint16_t kExifIfdTag = 0x8769;
constexpr uint16_t kGpsIfdTag = 0x8825;
constexpr uint16_t kInteropIfdTag = 0xA005;  // in the Exif IFD
constexpr uint16_t kIptcTag = 0x83BB;        // 33723: IPTC-IIM data
constexpr uint16_t kPhotoshopTag = 0x8649;   // 34377: Photoshop image resources

}  // namespace sepia

#endif  // SEPIA_TOOLS_METADATA_TIFF_TAGS_H_
