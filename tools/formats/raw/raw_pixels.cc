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
  explicit RawReader(std::FILE* file) : file_(file) {}

  void Read(Image* image, int32_t first, int32_t count) override {
    const std::size_t stride = 4 * static_cast<std::size_t>(image->width);
    uint8_t* const rows = image->pixels.get() + first * stride;
    const std::size_t bytes = count * stride;
    if (std::fread(rows, 1, bytes, file_) != bytes) {
      if (std::ferror(file_)) ThrowErrno("cannot read");
      throw ImageError("ends early: it shrank while being read");
    }
    for (std::size_t i = 3; i < bytes && !image->has_alpha; i += 4) {
      image->has_alpha = rows[i] != 0xFF;
    }
  }

 private:
  std::FILE* file_;
};

class RawWriter : public StripWriter {
 public:
  explicit RawWriter(std::FILE* file) : file_(file) {}

  void Write(const Image& image, int32_t first, int32_t count) override {
    const std::size_t stride = 4 * static_cast<std::size_t>(image.width);
    const std::size_t bytes = count * stride;
    if (std::fwrite(image.pixels.get() + first * stride, 1, bytes, file_) != bytes) {
      ThrowErrno("cannot write");
    }
  }

  std::vector<std::string> Finish() override { return {}; }

 private:
  std::FILE* file_;
};

// Checked before allocating: a file of another length proves the size wrong.
Image ReadRawStrips(std::FILE* file, uint64_t bytes, const ImageSize& size,
                    std::unique_ptr<StripReader>* strips) {
  const uint64_t expected = 4 * static_cast<uint64_t>(size.width) * size.height;
  if (bytes != expected) {
    throw ImageError("holds " + std::to_string(bytes) + " bytes, not the " +
                     std::to_string(expected) + " of " + std::to_string(size.width) + " x " +
                     std::to_string(size.height) + " pixels");
  }
  Image image;
  AllocatePixels(&image, size.width, size.height);
  *strips = std::make_unique<RawReader>(file);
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
          [](const Image&, const SaveOptions&, const EncodeContext&, std::FILE* file)
              -> std::unique_ptr<StripWriter> { return std::make_unique<RawWriter>(file); },
          {}};
}

}  // namespace sepia
