// TIFF output's strips compressed on several threads at once. Each strip is
// encoded by libtiff's own codec, on a handle of its own set up as the file
// is, and written raw into the file in order: the bytes do not depend on the
// number of threads.
#ifndef SEPIA_TOOLS_FORMATS_TIFF_TIFF_STRIPS_H_
#define SEPIA_TOOLS_FORMATS_TIFF_TIFF_STRIPS_H_

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "tools/image.h"

namespace sepia {

// Rows in each strip of TIFF output: enough for the predictor and Deflate to
// find their matches (strips of one row come out about 13% larger), few
// enough that every thread gets strips.
constexpr uint32_t kTiffRowsPerStrip = 64;

// What each strip's codec is given: 8-bit RGB or RGBA, contiguous.
struct TiffStripFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t samples = 3;  // 4 with alpha
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = PREDICTOR_NONE;
};

// Writes the compressed bytes of strip `index` into the file, in order of
// index: false when the file refused them.
using TiffStripWrite = std::function<bool(uint32_t index, const std::vector<uint8_t>& bytes)>;

// Writes the strips of a TIFF whose tags are set (kTiffRowsPerStrip rows
// each), from pixels in the tool's order (blue, green, red, alpha).
class TiffStripEncoder {
 public:
  TiffStripEncoder(const TiffStripFormat& format, int threads, TiffStripWrite write);

  // Takes the next `count` rows, `pixels` pointing at the first of them
  // (rows without gaps): compresses every strip they complete, as many at
  // once as the encoder has threads, and writes each as soon as those before
  // it are (at most two for each thread held compressed); rows of a
  // strip not yet complete are kept for the next call. Tells `rows_done` the
  // rows written so far. Returns false when the file refused a strip (its
  // handle's error says why); throws ImageError when a strip cannot be
  // compressed.
  bool Write(const uint8_t* pixels, uint32_t count, const RowsDone& rows_done);

 private:
  std::size_t RowBytes() const;

  TiffStripFormat format_;
  int threads_;
  TiffStripWrite write_;
  uint32_t rows_taken_ = 0;       // rows given so far
  std::vector<uint8_t> pending_;  // the rows of the incomplete strip, packed
};

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_TIFF_TIFF_STRIPS_H_
