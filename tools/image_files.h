// Image files by name: the decoder chosen by content, the encoder by extension.
#ifndef SEPIA_TOOLS_IMAGE_FILES_H_
#define SEPIA_TOOLS_IMAGE_FILES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/atomic_file.h"
#include "tools/image.h"
#include "tools/png_codec.h"
#include "tools/tiff_codec.h"

namespace sepia {

// PNG, JPEG, TIFF and WebP, and raw pixels: the image's bytes as they are
// in memory (blue, green, red, fourth byte), without a header, for exchange
// with programs that take a pixel buffer.
enum class FileFormat { kPng, kJpeg, kTiff, kWebp, kRaw };

struct WriteSettings {
  int quality;  // JPEG and lossy WebP, 1-100
  std::optional<ChromaSubsampling> jpeg_subsampling = std::nullopt;  // none: the default
  int png_compression = kDefaultPngCompression;  // zlib level 0-9
  int threads = 1;          // for compressing one PNG
  TiffCompression tiff_compression = kDefaultTiffCompression;
  bool webp_lossless = false;
  std::optional<FileFormat> format = std::nullopt;  // for standard output, "-"
  RowsDone rows_done = {};  // how far the encoder has got
  ReplaceRules replace = {};  // for an output that exists
};

// One row of the table of formats that dispatch, messages and --help read.
struct FormatEntry {
  FileFormat format;
  const char* name;                   // as messages and --format say it
  std::vector<const char*> extensions;  // the first is the one outputs get
  // The content signature; nullptr for raw pixels, told by extension only.
  bool (*looks_like)(const uint8_t* data, std::size_t size);
  ImageSize (*probe)(std::FILE* file);
  Image (*decode)(const uint8_t* data, std::size_t size, const DecodeOptions& options);
  // Returns notes about what the format could not keep. Throws ImageError.
  std::vector<std::string> (*encode)(const Image& image, const WriteSettings& settings,
                                     std::FILE* file);
  const char* keeps;  // what it reads and keeps, for --help
};

const std::vector<FormatEntry>& FileFormats();

// The format an output path asks for by its extension (any case); nothing
// for another extension.
std::optional<FileFormat> FormatFromExtension(const std::string& path);

// The format --format names ("png", "JPEG", ...); nothing for another name.
std::optional<FileFormat> FormatFromName(const std::string& name);

// Every extension of the table, as a list for messages: ".png, .jpg, ... or .bgra".
std::string ExtensionList();

// The formats told by content, as a list for messages: "PNG, JPEG, ... or WebP".
std::string SignatureList();

// Width and height of raw input files, which carry none.
struct RawSize {
  int32_t width = 0;
  int32_t height = 0;
};

// What converting a file takes, known from its header.
struct ImageHeader {
  ImageSize size;
  uint64_t file_bytes = 0;  // held in memory while it is decoded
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

// Encodes `image` in the format of `path`'s extension and puts it in place
// whole (or not at all). Returns notes about what the format could not keep.
// Throws ImageError.
std::vector<std::string> WriteImageFile(const std::string& path, const Image& image,
                                        const WriteSettings& settings);

}  // namespace sepia

#endif  // SEPIA_TOOLS_IMAGE_FILES_H_
