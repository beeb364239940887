// EXIF in a TIFF file through libtiff: IFD0's descriptive tags as the
// file's own, the Exif and GPS IFDs as its custom directories; and read back
// into an EXIF block as Image::exif holds it.
#ifndef SEPIA_TOOLS_METADATA_TIFF_EXIF_H_
#define SEPIA_TOOLS_METADATA_TIFF_EXIF_H_

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/image.h"
#include "tools/metadata/exif_block.h"

namespace sepia {

// Writes the tags of an EXIF block: first the Exif and GPS IFDs (before the
// image directory is set up, as libtiff writes one directory at a time),
// then IFD0's tags and the links to those IFDs in the image directory.
// Values are set by libtiff's description of each tag: its type, count and
// the C type it takes. Tags libtiff does not know, or whose values do not
// fit its description, are dropped and named in Note(), as is the
// thumbnail (IFD1), which a TIFF does not carry.
class TiffExifWriter {
 public:
  explicit TiffExifWriter(const std::vector<uint8_t>& exif);

  // Writes the Exif and GPS IFDs and leaves `tif` on a new image directory.
  // False when libtiff fails to write them.
  bool WriteDirectories(TIFF* tif);

  // Sets IFD0's tags but the orientation, which the caller sets from the
  // image, and the links, in the image directory of `tif`.
  void SetImageTags(TIFF* tif);

  // What was dropped, in one line; empty when nothing was.
  std::string Note() const;

 private:
  // Sets `entries` in the current directory of `tif`; returns how many.
  int SetAll(TIFF* tif, const std::vector<ExifEntry>& entries);

  ExifTags tags_;
  bool thumbnail_;  // the block has one, which a TIFF does not carry
  uint64_t exif_offset_ = 0;
  uint64_t gps_offset_ = 0;
  std::vector<std::string> dropped_;  // the tags' names, or numbers
};

// The EXIF block of the TIFF file `data`, whose directory `tif` has open
// (the first, or a later page's): that directory's descriptive tags (the
// orientation from `orientation`, kept when not upright) and its Exif and
// GPS IFDs. Empty when the directory has none of them. Adds a note on what
// is damaged or cannot be read to `notes`.
std::vector<uint8_t> ReadTiffExif(TIFF* tif, const uint8_t* data, std::size_t size, int orientation,
                                  std::vector<std::string>* notes);

// Sets the IPTC-IIM data (tag 33723) and Photoshop's other image resources
// (tag 34377, without the IPTC and its digest, which would repeat it) of
// `image` in the image directory of `tif`.
void SetTiffImageResources(TIFF* tif, const Image& image);

// Reads tags 34377 and 33723 from the directory at `offset` (0: the first)
// of the TIFF file `data` into `image`, byte for byte whatever their type.
void ReadTiffImageResources(const uint8_t* data, std::size_t size, uint64_t offset, Image* image);

}  // namespace sepia

#endif  // SEPIA_TOOLS_METADATA_TIFF_EXIF_H_
