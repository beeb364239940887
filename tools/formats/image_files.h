// Image files by name: the decoder chosen by content, the encoder by extension.
#ifndef SEPIA_TOOLS_FORMATS_IMAGE_FILES_H_
#define SEPIA_TOOLS_FORMATS_IMAGE_FILES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/atomic_file.h"
#include "tools/formats/file_format.h"
#include "tools/formats/file_formats.h"
#include "tools/formats/raw/raw_pixels.h"
#include "tools/image.h"

namespace sepia {

// What converting a file takes, known from its header.
struct ImageHeader {
  ImageSize size;
  uint64_t file_bytes = 0;
  bool file_held = true;  // the file is read into memory whole to be decoded
};

// An image file opened once: its header read first, to decide whether and
// when to convert it, then its pixels: a strip at a time as its output is
// written where the header says it may be (InOrder), else decoded whole.
class ImageReader {
 public:
  // Opens `path` and reads only its header: raw pixels (.bgra) take their
  // size from `raw_size`, other files are told by content. Throws
  // ImageError for a file that cannot be read or is not an image, and for a
  // declared size above `max_pixels`.
  ImageReader(const std::string& path, const std::optional<RawSize>& raw_size, uint64_t max_pixels);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  const ImageHeader& header() const { return header_; }

  // Whether the image may be read a strip at a time (Start, ReadRows,
  // Finish), everything but its pixels known before them.
  bool InOrder() const { return format_->read_strips != nullptr && header_.size.in_order; }

  // Reads the whole image, its declared size checked against `options`
  // first, telling `options.rows_done` how far it got. Throws ImageError.
  Image Read(const DecodeOptions& options);

  // Starts reading an InOrder image: returns it without its pixels. Throws
  // ImageError.
  Image Start(const DecodeOptions& options);
  // Reads its next `count` rows into `rows`. Throws ImageError.
  void ReadRows(uint8_t* rows, int32_t count);
  // Ends reading `image`, as Start gave it: sets what the file tells after
  // its pixels. Throws ImageError.
  void Finish(Image* image);

 private:
  std::FILE* file_ = nullptr;
  const FormatEntry* format_ = nullptr;
  ImageHeader header_;
  std::unique_ptr<StripReader> strips_;
};

// Opens `path` and reads only its header. Throws ImageError for a file that
// cannot be read or is not an image, and for a declared size above
// `max_pixels`.
ImageHeader ProbeImageFile(const std::string& path, const std::optional<RawSize>& raw_size,
                           uint64_t max_pixels);

// Reads and decodes `path`: a .bgra file as raw pixels of `raw_size` (an
// error when not given), anything else by its signature. The
// declared size is checked against `options` before anything is allocated.
// Throws ImageError.
Image ReadImageFile(const std::string& path, const std::optional<RawSize>& raw_size,
                    const DecodeOptions& options = {});

// Gives the next `count` rows of the image being written into `rows`.
using RowSource = std::function<void(uint8_t* rows, int32_t count)>;

// Encodes `image` in the format of `path`'s extension with `save` (in
// strips where the format takes them) and puts it in place whole (or not at
// all), replacing a file that exists by `replace`; "-" writes it to
// standard output in `stdout_format`. The pixels are `image`'s own or, for a
// still image written in strips (WritesInStrips), given by `source` a strip
// at a time, on a thread of its own: it fills the next strip while the last
// is written. Returns notes about what the format could not keep. Throws
// ImageError.
std::vector<std::string> WriteImageFile(const std::string& path, const Image& image,
                                        const SaveOptions& save, const EncodeContext& context = {},
                                        std::optional<FileFormat> stdout_format = std::nullopt,
                                        const ReplaceRules& replace = {},
                                        const RowSource& source = {});

// Whether `format` is written a strip at a time, so that a still image may
// be given to WriteImageFile by a RowSource.
bool WritesInStrips(FileFormat format);

// Rows in each strip the tool reads or writes on `threads` threads: 64 for
// each thread (a TIFF strip, so that a coder working on strips in parallel
// has one for each), within 4 MiB of pixels for each thread and at least 4
// MiB (or one row) in all.
int32_t StripRows(int32_t width, int threads);

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_IMAGE_FILES_H_
