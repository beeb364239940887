// The samples of a TIFF directory as they are stored: grey or RGB with or
// without alpha, 8 or 16 bits, unsigned or signed, contiguous or one plane
// per sample, in strips or tiles.
#ifndef SEPIA_TOOLS_FORMATS_TIFF_TIFF_PLANES_H_
#define SEPIA_TOOLS_FORMATS_TIFF_TIFF_PLANES_H_

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/image.h"

namespace sepia {

// Opens another handle on the same file at the same directory, for a thread
// of its own. Throws ImageError.
using TiffOpener = std::function<std::unique_ptr<TIFF, void (*)(TIFF*)>()>;

// The 16-bit field `tag` of the current directory, or libtiff's default.
uint16_t Field16(TIFF* tif, ttag_t tag);

// True when ReadTiffSamples reads the current directory of `tif`.
bool ReadsTiffSamples(TIFF* tif);

// Reads the current directory of `tif` into the allocated pixels of
// `image`. 16-bit samples are reduced to 8 with rounding, as libpng does;
// signed samples are offset by half their range (-32768 becomes 0), as
// ImageMagick maps them. Premultiplied colour is made straight at the
// stored precision unless `keep_associated` (image->associated_alpha tells
// which). Tells `rows_done` how far it has got. Calls `fail` with the
// handle that failed and what went wrong when libtiff cannot read a strip
// or tile; `fail` throws. Given `open_another`, strips or rows of tiles are
// decoded on up to `threads` threads, each with a handle of its own, within
// the buffers that TiffReadBufferBytes counts.
void ReadTiffSamples(TIFF* tif, bool keep_associated, const RowsDone& rows_done,
                     const std::function<void(TIFF* handle, const std::string& what)>& fail,
                     Image* image, int threads = 1, const TiffOpener& open_another = {});

// The most bytes the readers of the current directory of `tif` hold beside
// the pixels, on however many threads: for each, a decoded strip or tile of
// every plane and the compressed one.
uint64_t TiffReadBufferBytes(TIFF* tif);

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_TIFF_TIFF_PLANES_H_
