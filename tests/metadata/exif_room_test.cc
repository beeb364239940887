// An EXIF block close to the most a JPEG holds keeps its tags through toning
// and a JPEG output: the toned thumbnail may not push it over.
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/formats/jpeg/jpeg_codec.h"
#include "tools/metadata/exif_block.h"
#include "tools/metadata/exif_thumbnail.h"
#include "tools/toner.h"

namespace sepia {
namespace {

std::vector<uint8_t> JpegOf(const Image& image, std::vector<std::string>* notes) {
  return EncodedBytes([&](std::FILE* file) { return EncodeJpeg(image, 90, file, std::nullopt); },
                      notes);
}

// An upright camera block of `size` bytes: a UserComment, then IFD1 with a
// coarse JPEG thumbnail of busy pixels (which re-encodes much larger at the
// toner's quality), then bytes of unknown use that keep it inside the block.
std::vector<uint8_t> CameraExif(std::size_t size, std::vector<uint8_t>* thumbnail) {
  *thumbnail = MakeJpeg(PatternImage(160, 120, false), false, false, 20);
  const std::size_t trailer = 2000;  // as a maker note's preview after it
  const std::size_t comment = size - trailer - MakeExif(true, 1, 8, *thumbnail).size() + 8;
  std::vector<uint8_t> exif = MakeExif(true, 1, comment, *thumbnail);
  exif.resize(exif.size() + trailer, 0x5A);
  return exif;
}

bool Mentions(const std::vector<std::string>& notes, const std::string& part) {
  for (const std::string& note : notes) {
    if (note.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(ExifRoom, ANearlyFullBlockKeepsItsTagsThroughTheTonedThumbnail) {
  struct Case {
    const char* name;
    std::size_t size;
    int amount;
    const char* note;  // of the thumbnail's toning; nullptr: none
  };
  const Case cases[] = {
      // Room for a smaller encoding of the toned thumbnail, or for none.
      {"some_room", kJpegExifCapacity - 12000, 100, nullptr},
      {"full", kJpegExifCapacity, 100, "EXIF thumbnail kept as it was, not toned"},
      // At 0 percent the image keeps its bytes, and the thumbnail with it.
      {"amount_0", kJpegExifCapacity, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> thumbnail;
    Image image = PatternImage(32, 16, false);
    image.exif = CameraExif(c.size, &thumbnail);
    ASSERT_EQ(image.exif.size(), c.size);
    const std::vector<uint8_t> original = image.exif;

    const std::vector<std::string> toned =
        ToneExifThumbnail(*MakeEngineToner(), 3, &image, c.amount);
    EXPECT_EQ(toned.empty(), c.note == nullptr);
    if (c.note != nullptr) {
      EXPECT_TRUE(Mentions(toned, c.note)) << (toned.empty() ? "" : toned[0]);
    }
    std::vector<std::string> notes;
    const std::vector<uint8_t> file = JpegOf(image, &notes);
    EXPECT_TRUE(notes.empty()) << (notes.empty() ? "" : notes[0]);

    const Image back = DecodeJpeg(file.data(), file.size());
    ASSERT_LE(back.exif.size(), kJpegExifCapacity);
    const ExifTags tags = ReadExifTags(back.exif.data(), back.exif.size());
    const ExifTags before = ReadExifTags(original.data(), original.size());
    ASSERT_EQ(tags.exif.size(), 1u);
    EXPECT_EQ(tags.exif[0].value, before.exif[0].value) << "the UserComment";
    const ExifThumbnail now = FindExifThumbnail(back.exif);
    ASSERT_TRUE(now.is_jpeg);
    const Image small = DecodeJpeg(back.exif.data() + now.offset, now.length);
    EXPECT_EQ(small.width, 160);
    if (c.amount == 0 || c.note != nullptr) {
      EXPECT_EQ(back.exif, original);
    }
  }
}

// A block over the limit whose toned thumbnail was moved to its end, IFD1
// staying where it was: dropping the thumbnail cuts the moved bytes off.
TEST(ExifRoom, DroppingAMovedThumbnailMakesRoom) {
  std::vector<uint8_t> thumbnail;
  const std::vector<uint8_t> exif = CameraExif(kJpegExifCapacity - 100, &thumbnail);
  const std::vector<uint8_t> moved =
      WithExifThumbnail(exif, std::vector<uint8_t>(thumbnail.size() + 500, 0xD8));
  ASSERT_GT(moved.size(), kJpegExifCapacity);

  std::vector<std::string> notes;
  const std::vector<uint8_t> fitted = FitExifToJpeg(moved, &notes);
  EXPECT_TRUE(Mentions(notes, "its thumbnail was dropped"));
  ASSERT_GE(fitted.size(), exif.size());
  EXPECT_LE(fitted.size(), exif.size() + 1);  // the moved thumbnail's alignment byte
  EXPECT_FALSE(FindExifThumbnail(fitted).present);
  const ExifTags tags = ReadExifTags(fitted.data(), fitted.size());
  EXPECT_EQ(tags.exif.size(), 1u);
  EXPECT_EQ(fitted[exif.size() - 1], 0x5A) << "the bytes of unknown use stay";
}

}  // namespace
}  // namespace sepia
