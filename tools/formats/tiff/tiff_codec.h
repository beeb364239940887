// TIFF files through libtiff.
#ifndef SEPIA_TOOLS_FORMATS_TIFF_TIFF_CODEC_H_
#define SEPIA_TOOLS_FORMATS_TIFF_TIFF_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/formats/file_format.h"
#include "tools/image.h"

namespace sepia {

// True when `data` starts with a TIFF header, either byte order.
bool LooksLikeTiff(const uint8_t* data, std::size_t size);

// Decodes every page of a TIFF file held in memory (the first, the others
// as its later_pages): 8- or 16-bit (16 reduced to 8 as for PNG) grey, RGB
// and RGBA with associated alpha kept or made straight as `options` ask,
// and through libtiff's RGBA reader palette, YCbCr, JPEG-in-TIFF, low-bit
// and min-is-white images; strips or tiles. CMYK, Lab and float files are
// refused. A single page is read from its file a strip at a time by the
// same row reader (the format's read_strips). Keeps the ICC
// profile, XMP, the orientation tag, the resolution, and the EXIF tags as an
// EXIF block (damage there is dropped and noted in read_notes). Throws
// ImageError.
Image DecodeTiff(const uint8_t* data, std::size_t size, const DecodeOptions& options);

// The size the TIFF `file` declares, from its first directory, and whether
// it is read a strip at a time: a single page whose strips or rows of tiles
// the row reader keeps within its bound (ReadsTiffInStrips). Reads at no
// position of the file's own. Throws ImageError.
ImageSize ProbeTiff(std::FILE* file);

// Writes `image` to `file` (which must be able to seek: libtiff links each
// directory after its strips) as 8-bit RGB, or RGBA with the alpha kind it was
// read with (unassociated otherwise), in strips with `compression` and the
// ICC profile, XMP, orientation, resolution and EXIF (IFD0's descriptive
// tags, the Exif and GPS IFDs). Returns what was left out, for the user.
// Tells `rows_done` how far it has got. Strips are compressed on up to
// `threads` threads, the bytes the same for any number. Throws ImageError.
std::vector<std::string> EncodeTiff(const Image& image, TiffCompression compression,
                                    std::FILE* file, const RowsDone& rows_done = {},
                                    int threads = 1);

// The TIFF row of the table of formats: names, signature, coder, save options.
FormatEntry TiffFormat();

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_TIFF_TIFF_CODEC_H_
