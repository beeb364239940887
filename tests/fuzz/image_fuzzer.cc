// The command-line tool's image readers on arbitrary bytes, each input read
// as PNG, JPEG, TIFF and WebP. A reader either gives an image whose every pixel
// byte exists (opaque images with 255 in every fourth byte), on every page
// or frame (an animation's frames each the size of the first), or fails with
// ImageError; it never crashes, leaks, or touches memory it does not own.
// The EXIF orientation reader gets the same bytes as a block, and the EXIF
// block of each decoded image; it answers 1-8 and stays inside the block.
// So do the EXIF thumbnail's finder and rewriters, and its toning (which
// decodes and encodes the JPEG it finds): what they return still has the
// orientation, and the thumbnail they say is there.
// The EXIF tags read from a block or a whole TIFF file, rebuilt as a block,
// read back the same and undamaged. Photoshop image resources (the bytes as
// a block, and each image's) split into JPEG segments join again, and lose
// nothing but their IPTC for TIFF; the bytes as a raw profile's text decode
// to no more bytes than their digits give.
// The bytes as a file, read as the tool reads it: where its header says it
// is in order, a strip at a time, each strip's every byte read; an image
// both read so and decoded whole from memory has the same pixels.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "tools/metadata/exif_block.h"
#include "tools/metadata/exif_orientation.h"
#include "tools/metadata/exif_thumbnail.h"
#include "tools/metadata/photoshop.h"
#include "tools/metadata/raw_profile.h"
#include "tools/toner.h"
#include "tools/image.h"
#include "tools/formats/file_formats.h"
#include "tools/formats/image_files.h"
#include "tools/formats/jpeg/jpeg_codec.h"
#include "tools/formats/png/png_codec.h"
#include "tools/formats/tiff/tiff_codec.h"
#include "tools/formats/webp/webp_codec.h"

namespace sepia {
namespace {

// Keeps the reads of every pixel byte from being optimised away.
volatile unsigned pixel_sum;

void CheckOrientation(const uint8_t* exif, std::size_t size) {
  const int orientation = ExifOrientation(exif, size);
  SEPIA_FUZZ_CHECK(orientation >= 1 && orientation <= 8, "EXIF orientation out of range");
}

void CheckThumbnail(const std::vector<uint8_t>& exif) {
  const ExifThumbnail found = FindExifThumbnail(exif);
  SEPIA_FUZZ_CHECK(!found.is_jpeg || (found.present && found.length <= exif.size() &&
                                      found.offset <= exif.size() - found.length),
                   "EXIF thumbnail outside the block");
  const int orientation = ExifOrientation(exif.data(), exif.size());
  const std::vector<uint8_t> without = WithoutExifThumbnail(exif);
  SEPIA_FUZZ_CHECK(without.size() <= exif.size(), "removing the thumbnail grew the block");
  SEPIA_FUZZ_CHECK(!FindExifThumbnail(without).present, "thumbnail still linked");
  SEPIA_FUZZ_CHECK(ExifOrientation(without.data(), without.size()) == orientation,
                   "removing the thumbnail changed the orientation");
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xD9, 0x00};
  const std::vector<uint8_t> with = WithExifThumbnail(exif, jpeg);
  SEPIA_FUZZ_CHECK(with.empty() == !found.is_jpeg, "a found thumbnail not replaced");
  if (!with.empty()) {
    const ExifThumbnail now = FindExifThumbnail(with);
    SEPIA_FUZZ_CHECK(now.is_jpeg && now.length == jpeg.size() &&
                         std::equal(jpeg.begin(), jpeg.end(), with.begin() + now.offset),
                     "replaced thumbnail not found");
    SEPIA_FUZZ_CHECK(ExifOrientation(with.data(), with.size()) == orientation,
                     "replacing the thumbnail changed the orientation");
  }
  static const std::unique_ptr<Toner> engine = MakeEngineToner();
  Image holder;
  holder.exif = exif;
  ToneExifThumbnail(*engine, 5, &holder);
  const ExifThumbnail toned = FindExifThumbnail(holder.exif);
  SEPIA_FUZZ_CHECK(!toned.present || toned.is_jpeg, "an undecodable thumbnail kept");
  SEPIA_FUZZ_CHECK(ExifOrientation(holder.exif.data(), holder.exif.size()) == orientation,
                   "toning the thumbnail changed the orientation");
}

bool SameEntries(const std::vector<ExifEntry>& a, const std::vector<ExifEntry>& b) {
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(), [](const ExifEntry& x, const ExifEntry& y) {
        return x.tag == y.tag && x.type == y.type && x.count == y.count && x.value == y.value;
      });
}

void CheckExifTags(const uint8_t* data, std::size_t size) {
  const ExifTags tags = ReadExifTags(data, size);
  const std::vector<uint8_t> block = ExifBlockOf(tags);
  const ExifTags again = ReadExifTags(block.data(), block.size());
  SEPIA_FUZZ_CHECK(again.damaged == 0 && again.other_ifd0.empty() && !again.interop,
                   "a rebuilt EXIF block reads as damaged");
  SEPIA_FUZZ_CHECK(SameEntries(tags.ifd0, again.ifd0) && SameEntries(tags.exif, again.exif) &&
                       SameEntries(tags.gps, again.gps),
                   "a rebuilt EXIF block reads differently");
}

void CheckImageResources(const Image& image) {
  const std::vector<uint8_t> block = ImageResourcesOf(image);
  std::vector<uint8_t> joined;
  for (const std::vector<uint8_t>& segment : PhotoshopSegments(image, 65533)) {
    SEPIA_FUZZ_CHECK(segment.size() <= 65533 && segment.size() > 14, "APP13 segment size");
    joined.insert(joined.end(), segment.begin() + 14, segment.end());
  }
  SEPIA_FUZZ_CHECK(joined == block, "APP13 segments do not join to the block");
  SEPIA_FUZZ_CHECK(ImageResourcesWithoutIptc(image.photoshop).size() <= image.photoshop.size(),
                   "image resources grew without their IPTC");
  IptcOf(image);
}

void CheckRawProfile(const uint8_t* data, std::size_t size) {
  const std::string text(data, data + size);
  const std::optional<std::vector<uint8_t>> bytes = DecodeRawProfile(text);
  SEPIA_FUZZ_CHECK(!bytes || bytes->size() <= size / 2, "raw profile longer than its digits");
  Image image;
  TakeRawProfile("Raw profile type iptc", text, &image);
  TakeRawProfile("Raw profile type exif", text, &image);
  CheckImageResources(image);
  CheckOrientation(image.exif.data(), image.exif.size());
}

void CheckImage(const Image& image);

// Every page of `image`, each checked as an image of its own.
void CheckPages(const Image& image) {
  for (const Image* page : image.pages()) {
    SEPIA_FUZZ_CHECK(page == &image || page->later_pages.empty(), "a page with pages of its own");
    SEPIA_FUZZ_CHECK(
        !image.animation || (page->width == image.width && page->height == image.height),
        "an animation's frame not the size of its canvas");
    CheckImage(*page);
  }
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
  SEPIA_FUZZ_CHECK(image.has_alpha || fourth_and == 0xFF,
                   "opaque image with a fourth byte not 255");
  pixel_sum = checksum;
  CheckOrientation(image.exif.data(), image.exif.size());
  CheckThumbnail(image.exif);
  CheckExifTags(image.exif.data(), image.exif.size());
  CheckImageResources(image);
}

// The largest image read both ways: enough for every layout's strips, few
// enough pixels to keep each input fast.
constexpr uint64_t kStripCheckPixels = uint64_t{1} << 22;

// The image of `data`, decoded whole from memory by the format its signature
// names; nothing when no reader takes it.
std::optional<Image> DecodedWhole(const uint8_t* data, std::size_t size) {
  DecodeOptions options;
  options.max_pixels = kStripCheckPixels;
  for (const FormatEntry& entry : FileFormats()) {
    if (entry.looks_like == nullptr || !entry.looks_like(data, size)) continue;
    try {
      return entry.decode(data, size, options);
    } catch (const ImageError&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void CheckStrips(const uint8_t* data, std::size_t size) {
  const int fd = memfd_create("input", MFD_CLOEXEC);
  SEPIA_FUZZ_CHECK(fd >= 0, "no memory file");
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = write(fd, data + done, size - done);
    SEPIA_FUZZ_CHECK(wrote > 0, "cannot write the memory file");
    done += static_cast<std::size_t>(wrote);
  }
  try {
    ImageReader reader("/proc/self/fd/" + std::to_string(fd), std::nullopt, kStripCheckPixels);
    if (reader.InOrder()) {
      DecodeOptions options;
      options.max_pixels = kStripCheckPixels;
      Image image = reader.Start(options);
      SEPIA_FUZZ_CHECK(image.pixels == nullptr, "pixels allocated before the strips");
      constexpr int32_t kRows = 7;
      const Pixels strip = AllocateRows(image.width, std::min(kRows, image.height));
      const std::size_t stride = 4 * static_cast<std::size_t>(image.width);
      std::vector<uint8_t> pixels;
      for (int32_t done = 0; done < image.height;) {
        const int32_t count = std::min(kRows, image.height - done);
        reader.ReadRows(strip.get(), count);
        pixels.insert(pixels.end(), strip.get(), strip.get() + count * stride);
        done += count;
      }
      reader.Finish(&image);
      for (std::size_t i = 3; i < pixels.size() && !image.has_alpha; i += 4) {
        SEPIA_FUZZ_CHECK(pixels[i] == 0xFF, "opaque strips with a fourth byte not 255");
      }
      CheckOrientation(image.exif.data(), image.exif.size());
      CheckImageResources(image);
      if (const std::optional<Image> whole = DecodedWhole(data, size)) {
        SEPIA_FUZZ_CHECK(whole->width == image.width && whole->height == image.height &&
                             whole->has_alpha == image.has_alpha,
                         "strips and the whole image of another size or alpha");
        SEPIA_FUZZ_CHECK(std::equal(pixels.begin(), pixels.end(), whole->pixels.get()),
                         "strips and the whole image with other pixels");
      }
    }
  } catch (const ImageError&) {
    // A clear failure is a correct answer to a broken file.
  }
  close(fd);
}

template <typename Decode>
void TryDecode(Decode decode, const uint8_t* data, std::size_t size) {
  try {
    CheckPages(decode(data, size));
  } catch (const ImageError&) {
    // A clear failure is a correct answer to a broken file.
  }
}

}  // namespace
}  // namespace sepia

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  sepia::TryDecode(sepia::DecodePng, data, size);
  sepia::TryDecode(sepia::DecodeJpeg, data, size);
  const auto with_defaults = [](auto decode) {
    return
        [decode](const uint8_t* d, std::size_t n) { return decode(d, n, sepia::DecodeOptions{}); };
  };
  sepia::TryDecode(with_defaults(sepia::DecodeTiff), data, size);
  sepia::TryDecode(with_defaults(sepia::DecodeWebp), data, size);
  sepia::CheckOrientation(data, size);
  sepia::CheckThumbnail(std::vector<uint8_t>(data, data + size));
  sepia::CheckExifTags(data, size);
  sepia::Image as_block;
  as_block.photoshop.assign(data, data + size);
  sepia::CheckImageResources(as_block);
  sepia::CheckRawProfile(data, size);
  sepia::CheckStrips(data, size);
  return 0;
}
