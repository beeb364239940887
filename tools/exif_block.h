// The TIFF structure of an EXIF block, as Image::exif holds it: where IFD1's
// JPEG thumbnail lies, replacing or removing it, and the smallest block that
// keeps the orientation. Every read is checked against the block's bounds;
// tags this code does not know keep their bytes and their offsets.
#ifndef SEPIA_TOOLS_EXIF_BLOCK_H_
#define SEPIA_TOOLS_EXIF_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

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

}  // namespace sepia

#endif  // SEPIA_TOOLS_EXIF_BLOCK_H_
