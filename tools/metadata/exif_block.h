// The TIFF structure of an EXIF block, as Image::exif holds it: where IFD1's
// JPEG thumbnail lies, replacing or removing it, the smallest block that
// keeps the orientation, and the tags read out and built into a new block.
// Every read is checked against the block's bounds; the rewrites leave tags
// this code does not know with their bytes and their offsets.
#ifndef SEPIA_TOOLS_METADATA_EXIF_BLOCK_H_
#define SEPIA_TOOLS_METADATA_EXIF_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/metadata/tiff_tags.h"

namespace sepia {

struct ExifThumbnail {
  bool present = false;  // IFD0 links to an IFD1
  bool is_jpeg = false;  // IFD1 gives a JPEG inside the block, in place to be rewritten
  std::size_t offset = 0;
  std::size_t length = 0;
};

// IFD1 of `exif` and its JPEG (JPEGInterchangeFormat and -Length). Nothing
// present when the block is malformed or has no IFD1.
ExifThumbnail FindExifThumbnail(const std::vector<uint8_t>& exif);

// `exif` without IFD1: IFD0 no longer links to it, its bytes and the
// thumbnail's are zeroed, and cut off when they end the block. The block as
// it is when it has no IFD1 or is malformed.
std::vector<uint8_t> WithoutExifThumbnail(const std::vector<uint8_t>& exif);

// `exif` with IFD1's JPEG replaced by `jpeg`: written in the old one's place
// when it ends the block or has room, appended otherwise (the old bytes
// zeroed). Empty when FindExifThumbnail finds no JPEG to replace.
std::vector<uint8_t> WithExifThumbnail(const std::vector<uint8_t>& exif,
                                       const std::vector<uint8_t>& jpeg);

// A block holding only IFD0 with the orientation tag set to `orientation`.
std::vector<uint8_t> OrientationOnlyExif(int orientation);

// The most EXIF a JPEG holds: one APP1 segment of 65533 bytes, less the
// "Exif\0\0" that starts it.
constexpr std::size_t kJpegExifCapacity = 65527;

// `exif` as it fits a JPEG: whole, or without its thumbnail, or with the
// orientation alone (nothing when upright), each loss told in `notes`.
std::vector<uint8_t> FitExifToJpeg(const std::vector<uint8_t>& exif,
                                   std::vector<std::string>* notes);

// One entry of an IFD with its values copied out, little-endian whatever
// the block's byte order.
struct ExifEntry {
  uint16_t tag = 0;
  uint16_t type = 0;  // ExifType
  uint32_t count = 0;
  std::vector<uint8_t> value;  // count values of type

  // Value `i` as an integer (the integer types) or a number (the rational and
  // floating types too); false when the type is not one of them, or a
  // rational has a zero denominator.
  bool Integer(uint32_t i, int64_t* out) const;
  bool Number(uint32_t i, double* out) const;
};

// What a photographer keeps of an EXIF block, by the IFD it came from:
// IFD0's descriptive tags (ImageDescription, Make, Model, Orientation,
// Software, DateTime, Artist, HostComputer, Copyright), and the Exif and GPS
// IFDs. The links between the IFDs are left out, and IFD1, the thumbnail's.
struct ExifTags {
  std::vector<ExifEntry> ifd0;
  std::vector<ExifEntry> exif;
  std::vector<ExifEntry> gps;
  std::vector<uint16_t> other_ifd0;  // IFD0's tags but those above and the image layout's
  bool interop = false;              // the Exif IFD links to an Interoperability IFD
  std::size_t damaged = 0;           // entries or IFDs left out: outside the block,
                                     // of an unknown type, repeated, or past the limit

  bool empty() const { return ifd0.empty() && exif.empty() && gps.empty(); }
};

// The tags of any TIFF structure: an EXIF block, or a whole TIFF file whose
// first directory (or the one at `ifd0`, when not 0: a later page's) is
// read as IFD0. Reads only bytes [0, size); copies at most a few megabytes
// of values.
ExifTags ReadExifTags(const uint8_t* data, std::size_t size, uint64_t ifd0 = 0);

// A little-endian block of `tags`: IFD0, then the Exif and GPS IFDs when
// they have entries, each in ascending order of tags.
std::vector<uint8_t> ExifBlockOf(const ExifTags& tags);

}  // namespace sepia

#endif  // SEPIA_TOOLS_METADATA_EXIF_BLOCK_H_
