/*
 * Moves headerless pixels straight between an open file and the caller's rows, four bytes each,
 * with no conversion. Since the data cannot tell its own shape, the byte count is checked against
 * the given size before a reader is made. Strips then follow the file position in order, and alpha
 * is known only after the last one.
 */
#include "tools/formats/raw/raw_pixels.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace sepia {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw ImageError(what + ": " + std::strerror(errno));
}

class RawReader : public StripReader {
 public:
  RawReader(std::FILE* file, int32_t width) : file_(file), stride_(4 * std::size_t(width)) {}

  void Read(uint8_t* rows, int32_t count) override {
    const std::size_t bytes = count * stride_;
    if (std::fread(rows, 1, bytes, file_) != bytes) {
      // A short count means either an I/O error or the end of the file; errno is meaningful only
      // for the first.
      if (std::ferror(file_)) ThrowErrno("cannot read");
      throw ImageError("ends early: it shrank while being read");
    }
    // Looks at bytes 3, 7, 11 and so on, stopping at the first that is not 255; the flag carries
    // over, so later strips skip the scan.
    for (std::size_t i = 3; i < bytes && !has_alpha_; i += 4) has_alpha_ = rows[i] != 0xFF;
  }

  // Raw pixels have alpha when a fourth byte is not 255.
  void Finish(Image* image) override { image->has_alpha = has_alpha_; }

 private:
  // Borrowed: never closed here, so it must stay open while strips are read.
  std::FILE* file_;
  std::size_t stride_;
  bool has_alpha_ = false;
};

class RawWriter : public StripWriter {
 public:
  RawWriter(std::FILE* file, int32_t width) : file_(file), stride_(4 * std::size_t(width)) {}

  void Write(const uint8_t* rows, int32_t count) override {
    const std::size_t bytes = count * stride_;
    // stdio buffers, so a failure may surface only at a later flush or close.
    if (std::fwrite(rows, 1, bytes, file_) != bytes) ThrowErrno("cannot write");
  }

  std::vector<std::string> Finish() override { return {}; }

 private:
  std::FILE* file_;
  std::size_t stride_;
};

// Checked before allocating: a file of another length proves the size wrong.
Image ReadRawStrips(std::FILE* file, uint64_t bytes, const ImageSize& size, const DecodeOptions&,
                    std::unique_ptr<StripReader>* strips) {
  // Widened before multiplying: 40000 x 30000 pixels make 4800000000 bytes, more than 32 bits
  // hold.
  const uint64_t expected = 4 * static_cast<uint64_t>(size.width) * size.height;
  if (bytes != expected) {
    throw ImageError("holds " + std::to_string(bytes) + " bytes, not the " +
                     std::to_string(expected) + " of " + std::to_string(size.width) + " x " +
                     std::to_string(size.height) + " pixels");
  }
  Image image;
  image.width = static_cast<int32_t>(size.width);
  image.height = static_cast<int32_t>(size.height);
  *strips = std::make_unique<RawReader>(file, image.width);
  return image;
}

}  // namespace

FormatEntry RawFormat() {
  return {FileFormat::kRaw,
          "raw",
          {".bgra"},
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          "blue, green, red, fourth byte, no header (input needs --raw-size)",
          ReadRawStrips,
          [](const Image& image, const SaveOptions&, const EncodeContext&,
             std::FILE* file) -> std::unique_ptr<StripWriter> {
            return std::make_unique<RawWriter>(file, image.width);
          },
          {}};
}

}  // namespace sepia
