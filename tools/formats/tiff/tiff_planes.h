// The rows of a TIFF directory as the tool carries them (blue, green, red,
// alpha), top to bottom: samples as they are stored (grey or RGB with or
// without alpha, 8 or 16 bits, unsigned or signed, contiguous or one plane
// per sample) decoded here, every other layout through libtiff's RGBA
// reader; in strips or tiles.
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

// Called with the handle that failed and what went wrong when libtiff
// cannot read a strip or tile; throws.
using TiffFail = std::function<void(TIFF* handle, const std::string& what)>;

// The 16-bit field `tag` of the current directory, or libtiff's default.
uint16_t Field16(TIFF* tif, ttag_t tag);

// True when the current directory of `tif` is decoded here, not through
// libtiff's RGBA reader.
bool ReadsTiffSamples(TIFF* tif);

// Reads the rows of the current directory of `tif`, the pixels of a whole
// image at once or a strip at a time. 16-bit samples are reduced to 8 with
// rounding, as libpng does; signed samples are offset by half their range
// (-32768 becomes 0), as ImageMagick maps them. Premultiplied colour is made
// straight (at the stored precision where decoded here) unless
// `keep_associated`. Given `open_another`, the strips or rows of tiles of
// one call are decoded on up to `threads` threads, each with a handle of its
// own, within the buffers that TiffReadBufferBytes counts; the RGBA reader
// works on one. A strip or row of tiles that a call ends inside is decoded
// whole and the rest of it kept for the next call.
class TiffRowReader {
 public:
  // Throws ImageError for a layout that cannot be read.
  TiffRowReader(TIFF* tif, bool keep_associated, TiffFail fail, int threads = 1,
                TiffOpener open_another = {});
  ~TiffRowReader();
  TiffRowReader(const TiffRowReader&) = delete;
  TiffRowReader& operator=(const TiffRowReader&) = delete;

  // Reads the next `count` rows into `rows` (rows without gaps), telling
  // `rows_done`, when given, how far the image has got. Throws ImageError.
  void Read(uint8_t* rows, uint32_t count, const RowsDone& rows_done = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The most bytes a TiffRowReader of the current directory of `tif` holds
// beside the rows it is given, on however many threads: for each, a decoded
// strip or tile of every plane and the compressed one; and the strip or row
// of tiles it keeps between calls.
uint64_t TiffReadBufferBytes(TIFF* tif);

// True when the current directory of `tif` is read a strip at a time within
// a bounded buffer: a strip or a row of tiles of at most 256 MiB as pixels,
// or a contiguous strip of samples read row by row.
bool ReadsTiffInStrips(TIFF* tif);

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_TIFF_TIFF_PLANES_H_
