// BigTIFF, the TIFF of 64-bit offsets: its signature, its EXIF, and when
// TIFF output needs it.
#ifndef SEPIA_TOOLS_FORMATS_TIFF_BIGTIFF_H_
#define SEPIA_TOOLS_FORMATS_TIFF_BIGTIFF_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/formats/tiff/tiff_codec.h"

namespace sepia {

// True when `data` starts with a BigTIFF header, either byte order.
bool LooksLikeBigTiff(const uint8_t* data, std::size_t size);

// The EXIF block of the BigTIFF file `data`: its first directory's
// descriptive tags, the orientation when not upright, and its Exif and GPS
// IFDs, copied into a classic TIFF structure and read from there as a
// classic file's are. Empty when the file has none of them. Adds a note on
// what is damaged or left out to `notes`.
std::vector<uint8_t> ReadBigTiffExif(const uint8_t* data, std::size_t size,
                                     std::vector<std::string>* notes);

// True when a TIFF of `sample_bytes` bytes of samples and `metadata_bytes`
// of tags could pass the 4 GiB that classic TIFF's 32-bit offsets reach,
// the samples grown as `compression` grows them at worst.
bool NeedsBigTiff(uint64_t sample_bytes, uint64_t metadata_bytes, TiffCompression compression);

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_TIFF_BIGTIFF_H_
