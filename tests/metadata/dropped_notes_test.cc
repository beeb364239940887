// What a format has no place for is named in a note: PNG's own chunks,
// WebP's missing density, TIFF's missing EXIF thumbnail.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/formats/jpeg/jpeg_codec.h"
#include "tools/formats/tiff/tiff_codec.h"
#include "tools/formats/webp/webp_codec.h"

namespace sepia {
namespace {

// Runs encoders on small synthetic images and compares the notes they return with exact strings,
// so a changed wording or order fails as surely as a lost note. NotesOf gives the encoder a
// temporary file and hands back only its notes; the encoded bytes are never read. The first image
// gathers fields as the test goes on, so the order of the encodes decides which notes each one can
// return.
std::vector<std::string> NotesOf(
    const std::function<std::vector<std::string>(std::FILE*)>& encode) {
  std::FILE* file = std::tmpfile();
  const std::vector<std::string> notes = encode(file);
  std::fclose(file);
  return notes;
}

// JPEG names each PNG chunk; TIFF and WebP list them in one note.
TEST(DroppedNotes, EachFormatNamesWhatItCannotHold) {
  Image image = PatternImage(4, 2, false);
  image.png_colour.background = std::array<uint8_t, 3>{10, 20, 30};
  image.png_colour.gamma = 45455;
  image.modified = ModifiedTime{2024, 5, 6, 7, 8, 9};
  std::vector<std::string> notes =
      NotesOf([&](std::FILE* f) { return EncodeJpeg(image, 90, f, std::nullopt); });
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1], "PNG background colour (bKGD) dropped, JPEG has no place for it");
  EXPECT_EQ(NotesOf([&](std::FILE* f) { return EncodeTiff(image, TiffCompression{}, f); }),
            std::vector<std::string>{"PNG chunks dropped, TIFF has no place for them: tIME, "
                                     "gAMA, bKGD"});

  // Set only now, after the JPEG and TIFF encodes, so their expected notes hold no word of
  // density. WebP must list the chunks first and the density second.
  image.density = PixelDensity{PixelDensity::Unit::kPerInch, 300, 300};
  EXPECT_EQ(NotesOf([&](std::FILE* f) { return EncodeWebp(image, {}, f); }),
            (std::vector<std::string>{"PNG chunks dropped, WebP has no place for them: tIME, "
                                      "gAMA, bKGD",
                                      "pixel density dropped, WebP has no place for it"}));

  // A fresh image without PNG fields, so the single expected note can come only from its EXIF.
  Image photo = PatternImage(4, 2, false);
  photo.exif = MakeExif(true, 6, 0, MakeJpeg(PatternImage(8, 8, false), false, false, 80));
  EXPECT_EQ(NotesOf([&](std::FILE* f) { return EncodeTiff(photo, TiffCompression{}, f); }),
            std::vector<std::string>{"EXIF partly dropped: the thumbnail"});
}

}  // namespace
}  // namespace sepia
