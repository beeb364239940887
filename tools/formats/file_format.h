// What a format is to the rest of the tool: one row of the table of formats
// (file_formats.h), with its names, extensions, signature, coder and save
// options. Each format's folder defines its row beside its codec.
#ifndef SEPIA_TOOLS_FORMATS_FILE_FORMAT_H_
#define SEPIA_TOOLS_FORMATS_FILE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/image.h"
#include "tools/option_row.h"

namespace sepia {

// PNG, JPEG, TIFF and WebP, and raw pixels: the image's bytes as they are
// in memory (blue, green, red, fourth byte), without a header, for exchange
// with programs that take a pixel buffer.
enum class FileFormat { kPng, kJpeg, kTiff, kWebp, kRaw };

// What a file of a format holds beyond one image: nothing, pages (each with
// its own size and metadata), or the frames of an animation.
enum class Sequence { kStill, kPages, kAnimation };

// How a TIFF's strips are compressed.
enum class TiffCompression { kNone, kLzw, kDeflate };

constexpr int kDefaultJpegQuality = 92;
constexpr int kDefaultPngCompression = 5;
constexpr TiffCompression kDefaultTiffCompression = TiffCompression::kDeflate;

// How outputs are encoded, as the formats' save options set it.
struct SaveOptions {
  int quality = kDefaultJpegQuality;                  // JPEG and lossy WebP, 1-100
  std::optional<ChromaSubsampling> jpeg_subsampling;  // none: the default
  int png_compression = kDefaultPngCompression;       // zlib level 0-9
  TiffCompression tiff_compression = kDefaultTiffCompression;
  bool webp_lossless = false;
};

// How one encoding runs, whatever the format.
struct EncodeContext {
  int threads = 1;     // for the coders that compress parts at once
  RowsDone rows_done;  // how far the coder has got
};

// The rows of an image file read a strip at a time, top to bottom, after
// its header.
class StripReader {
 public:
  virtual ~StripReader() = default;
  // Reads the next `count` rows into `rows` (4 bytes a pixel, rows without
  // gaps). Throws ImageError.
  virtual void Read(uint8_t* rows, int32_t count) = 0;
  // Ends reading `image` (as read_strips gave it, its rows all read): sets
  // what only its pixels or the file after them tell. It may run while a
  // writer still writes earlier rows, so it sets only what writers read at
  // their end (a trailer, notes). Throws ImageError.
  virtual void Finish(Image* image);
};

// An image written a strip at a time, top to bottom.
class StripWriter {
 public:
  virtual ~StripWriter() = default;
  // Writes the next `count` rows, at `rows` (4 bytes a pixel, rows without
  // gaps). Throws ImageError.
  virtual void Write(const uint8_t* rows, int32_t count) = 0;
  // Starts the next page of a format that holds pages, `page` given as to
  // the constructor. Throws ImageError.
  virtual void NextPage(const Image& page);
  // Ends the file. Returns notes about what the format could not keep.
  // Throws ImageError.
  virtual std::vector<std::string> Finish() = 0;
};

// A format is read and written either in strips (read_strips, write_strips)
// or, where its coder cannot work in strips, as a whole image (decode,
// encode); the table's users take whichever the row gives.
struct FormatEntry {
  FileFormat format;
  const char* name;                     // as messages and --format say it
  std::vector<const char*> extensions;  // the first is the one outputs get
  // The content signature; nullptr for raw pixels, told by extension only.
  bool (*looks_like)(const uint8_t* data, std::size_t size);
  ImageSize (*probe)(std::FILE* file);
  // The whole file, held in memory, decoded at once. Throws ImageError.
  Image (*decode)(const uint8_t* data, std::size_t size, const DecodeOptions& options);
  // The whole image encoded at once. Returns notes about what the format
  // could not keep. Throws ImageError.
  std::vector<std::string> (*encode)(const Image& image, const SaveOptions& save,
                                     const EncodeContext& context, std::FILE* file);
  const char* keeps;  // what it reads and keeps, for --help
  // Starts reading `file` (`bytes` long, at its start), whose header
  // declares `size`, as `options` ask: returns the image with its size and
  // what is known before the pixels, its pixels not allocated, and `*strips`
  // to read them. A format with a decoder too is read this way only when
  // `size.in_order`. Throws ImageError.
  Image (*read_strips)(std::FILE* file, uint64_t bytes, const ImageSize& size,
                       const DecodeOptions& options, std::unique_ptr<StripReader>* strips);
  // Starts writing `image` (its size and metadata; no pixel is read yet) to
  // `file`, on the threads `context` gives. Throws ImageError.
  std::unique_ptr<StripWriter> (*write_strips)(const Image& image, const SaveOptions& save,
                                               const EncodeContext& context, std::FILE* file);
  // The options of the command line that choose how it is written.
  std::vector<OptionRow<SaveOptions>> save_options;
  // What it holds beyond one image; an image of more pages or frames is
  // refused rather than written in part.
  Sequence sequence = Sequence::kStill;
};

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_FILE_FORMAT_H_
