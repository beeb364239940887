#include "tools/formats/raw/raw_pixels.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace sepia {

Image DecodeRaw(const std::vector<uint8_t>& bytes, const std::optional<RawSize>& size) {
  if (!size) throw ImageError("raw pixels need --raw-size WIDTHxHEIGHT");
  // Checked before allocating: a short file proves the size wrong.
  const uint64_t expected =
      4 * static_cast<uint64_t>(size->width) * static_cast<uint64_t>(size->height);
  if (bytes.size() != expected) {
    throw ImageError("holds " + std::to_string(bytes.size()) + " bytes, not the " +
                     std::to_string(expected) + " of " + std::to_string(size->width) +
                     " x " + std::to_string(size->height) + " pixels");
  }
  Image image;
  AllocatePixels(&image, static_cast<uint32_t>(size->width), static_cast<uint32_t>(size->height));
  std::memcpy(image.pixels.get(), bytes.data(), bytes.size());
  for (std::size_t i = 3; i < bytes.size() && !image.has_alpha; i += 4) {
    image.has_alpha = bytes[i] != 0xFF;
  }
  return image;
}

FormatEntry RawFormat() {
  return {FileFormat::kRaw, "raw", {".bgra"}, nullptr, nullptr, nullptr,
          [](const Image& image, const SaveOptions&, const EncodeContext&, std::FILE* file) {
            if (std::fwrite(image.pixels.get(), 1, image.byte_count(), file) !=
                image.byte_count()) {
              throw ImageError(std::string("cannot write: ") + std::strerror(errno));
            }
            return std::vector<std::string>();
          },
          "blue, green, red, fourth byte, no header (input needs --raw-size)",
          {}};
}

}  // namespace sepia
