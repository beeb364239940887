#include "tools/metadata/exif_thumbnail.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "tools/metadata/exif_block.h"
#include "tools/formats/jpeg/jpeg_codec.h"

namespace sepia {
namespace {

// Larger than any camera's thumbnail (160 x 120 by the EXIF standard); the
// limit keeps a hostile block from asking for a huge decode.
constexpr uint64_t kMaxThumbnailPixels = 1 << 22;
// The first quality that keeps the block within its room is used.
constexpr int kThumbnailQualities[] = {90, 75, 60, 45};

// Width times height from the first frame header of a JPEG, or 0.
uint64_t JpegPixels(const uint8_t* data, std::size_t size) {
  std::size_t at = 2;  // after the start of image
  while (at + 4 <= size && data[at] == 0xFF) {
    const uint8_t marker = data[at + 1];
    const std::size_t length = static_cast<std::size_t>(data[at + 2] << 8 | data[at + 3]);
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > size) return 0;
      const uint64_t height = data[at + 5] << 8 | data[at + 6];
      const uint64_t width = data[at + 7] << 8 | data[at + 8];
      return width * height;
    }
    if (marker == 0xDA || length < 2) return 0;  // scan data before any frame
    at += 2 + length;
  }
  return 0;
}

// The JPEG encoding of `image`, or empty when it fails.
std::vector<uint8_t> EncodeToMemory(const Image& image, int quality) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  if (stream == nullptr) throw std::bad_alloc();
  bool ok = true;
  try {
    EncodeJpeg(image, quality, stream, image.subsampling);
  } catch (const ImageError&) {
    ok = false;
  }
  ok = std::fclose(stream) == 0 && ok;
  std::vector<uint8_t> bytes;
  if (ok) bytes.assign(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

}  // namespace

std::vector<std::string> ToneExifThumbnail(const Toner& toner, int32_t preset, Image* image,
                                           int amount) {
  const ExifThumbnail found = FindExifThumbnail(image->exif);
  if (!found.present || amount == 0) return {};
  // A block that fits a JPEG keeps fitting: the toned thumbnail may not
  // push it past a JPEG segment, which would cost a JPEG output its EXIF.
  const std::size_t room = image->exif.size() <= kJpegExifCapacity
                               ? kJpegExifCapacity
                               : std::numeric_limits<std::size_t>::max();
  std::string reason = "it is not a JPEG";
  if (found.is_jpeg) {
    const uint8_t* jpeg = image->exif.data() + found.offset;
    const uint64_t pixels = JpegPixels(jpeg, found.length);
    reason = pixels > kMaxThumbnailPixels ? "it is too large" : "it cannot be decoded";
    if (pixels > 0 && pixels <= kMaxThumbnailPixels) {
      try {
        Image thumbnail = DecodeJpeg(jpeg, found.length);
        ToneImage(toner, &thumbnail, preset, 1, {}, amount);
        Image plain;  // the pixels alone: a thumbnail carries no metadata of its own
        plain.width = thumbnail.width;
        plain.height = thumbnail.height;
        plain.pixels = std::move(thumbnail.pixels);
        plain.subsampling = thumbnail.subsampling;
        bool rewritable = true;
        for (const int quality : kThumbnailQualities) {
          std::vector<uint8_t> rewritten =
              WithExifThumbnail(image->exif, EncodeToMemory(plain, quality));
          rewritable = !rewritten.empty();
          if (!rewritable) break;
          if (rewritten.size() <= room) {
            image->exif = std::move(rewritten);
            return {};
          }
        }
        if (rewritable) {
          return {"EXIF thumbnail kept as it was, not toned: a toned one does not fit the " +
                  std::to_string(room) + " bytes of EXIF a JPEG holds"};
        }
        reason = "it cannot be rewritten in place";
      } catch (const ImageError& error) {
        reason = std::string("it cannot be decoded (") + error.what() + ")";
      }
    }
  }
  image->exif = WithoutExifThumbnail(image->exif);
  return {"EXIF thumbnail dropped: " + reason};
}

}  // namespace sepia
