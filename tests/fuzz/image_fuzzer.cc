// The command-line tool's image readers on arbitrary bytes, each input read
// both as PNG and as JPEG. A reader either gives an image whose every pixel
// byte exists (opaque images with 255 in every fourth byte), or fails with
// ImageError; it never crashes, leaks, or touches memory it does not own.
// The EXIF orientation reader gets the same bytes as a block, and the EXIF
// block of each decoded image; it answers 1-8 and stays inside the block.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_check.h"
#include "tools/exif_orientation.h"
#include "tools/image.h"
#include "tools/jpeg_codec.h"
#include "tools/png_codec.h"

namespace sepia {
namespace {

// Keeps the reads of every pixel byte from being optimised away.
volatile unsigned pixel_sum;

void CheckOrientation(const uint8_t* exif, std::size_t size) {
  const int orientation = ExifOrientation(exif, size);
  SEPIA_FUZZ_CHECK(orientation >= 1 && orientation <= 8, "EXIF orientation out of range");
}

void CheckImage(const Image& image) {
  SEPIA_FUZZ_CHECK(image.width > 0 && image.height > 0, "image without pixels");
  SEPIA_FUZZ_CHECK(image.pixels != nullptr, "no pixel buffer");
  // Reads every byte, so that AddressSanitizer sees a buffer shorter than
  // the size claims.
  const uint8_t* px = image.pixels.get();
  unsigned fourth_and = 0xFF;
  unsigned checksum = 0;
  for (std::size_t i = 0; i < image.byte_count(); i += 4) {
    checksum += px[i] + px[i + 1] + px[i + 2];
    fourth_and &= px[i + 3];
  }
  SEPIA_FUZZ_CHECK(image.has_alpha || fourth_and == 0xFF, "opaque image with a fourth byte not 255");
  pixel_sum = checksum;
  CheckOrientation(image.exif.data(), image.exif.size());
}

template <typename Decode>
void TryDecode(Decode decode, const uint8_t* data, std::size_t size) {
  try {
    CheckImage(decode(data, size));
  } catch (const ImageError&) {
    // A clear failure is a correct answer to a broken file.
  }
}

}  // namespace
}  // namespace sepia

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  sepia::TryDecode(sepia::DecodePng, data, size);
  sepia::TryDecode(sepia::DecodeJpeg, data, size);
  sepia::CheckOrientation(data, size);
  return 0;
}
