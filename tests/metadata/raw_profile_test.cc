// EXIF that a PNG holds in a "Raw profile type exif" text chunk, as
// ImageMagick and older GIMP write it, becomes the image's EXIF.
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/formats/jpeg/jpeg_codec.h"
#include "tools/metadata/exif_orientation.h"
#include "tools/metadata/raw_profile.h"
#include "tools/formats/png/png_codec.h"

namespace sepia {
namespace {

// `bytes` as a raw profile's text: the header, then `per_line` digits a line.
std::string Profile(const std::string& name, const std::vector<uint8_t>& bytes,
                    std::size_t per_line, bool upper) {
  // The number in the header counts bytes, not hex digits. It is padded to eight places, as
  // EncodeRawProfile writes it.
  char header[64];
  std::snprintf(header, sizeof(header), "\n%s\n%8zu\n", name.c_str(), bytes.size());
  std::string text = header;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char digits[3];
    std::snprintf(digits, sizeof(digits), upper ? "%02X" : "%02x", bytes[i]);
    text += digits;
    // `per_line` is measured in bytes here, each giving two digits, so 36 makes lines of 72
    // digits. When the size is a multiple of it, the text ends in two newlines, which the decoder
    // has to accept.
    if ((i + 1) % per_line == 0) text += '\n';
  }
  return text + "\n";
}

// Puts the six-byte identifier of a JPEG EXIF segment in front. The tests expect the decoded EXIF
// without it.
std::vector<uint8_t> Prefixed(std::vector<uint8_t> exif) {
  exif.insert(exif.begin(), {'E', 'x', 'i', 'f', 0, 0});
  return exif;
}

TEST(RawProfile, DecodesWhatItEncodes) {
  EXPECT_EQ(EncodeRawProfile("iptc", {0x0A, 0x0B, 0xFF}), "\niptc\n       3\n0a0bff\n");
  const std::vector<uint8_t> long_one(100, 0xC3);
  const std::string encoded = EncodeRawProfile("exif", long_one);
  // The header is 15 characters long, 6 for the name line with its newlines and 9 for the count
  // line, so the search starts at the first digit. 100 bytes are 200 digits, in lines of 72, 72
  // and 56.
  EXPECT_EQ(encoded.find('\n', 15), 15u + 72) << "72 digits a line";
  EXPECT_EQ(DecodeRawProfile(encoded), long_one);
  // Ten bytes a line and capital digits: the decoder may depend neither on the encoder's line
  // length nor on its letter case.
  EXPECT_EQ(DecodeRawProfile(Profile("x", long_one, 10, true)), long_one);
  // Damaged: no count, digits short of it, no name line.
  for (const std::string& damaged :
       {std::string("\nexif\n\n0a0b\n"), std::string("\nexif\n  3\n0a0b\n"), std::string("exif")}) {
    EXPECT_FALSE(DecodeRawProfile(damaged).has_value()) << damaged;
  }
}

Image DecodedPng(const Image& image) {
  std::FILE* file = std::tmpfile();
  EncodePng(image, file);
  // The position after encoding is taken as the file's length, so it must be read before the
  // rewind.
  std::vector<uint8_t> png(static_cast<std::size_t>(std::ftell(file)));
  std::rewind(file);
  EXPECT_EQ(std::fread(png.data(), 1, png.size(), file), png.size());
  std::fclose(file);
  return DecodePng(png.data(), png.size());
}

TEST(RawProfile, PngTextBecomesTheExif) {
  const std::vector<uint8_t> exif = TestExif();  // orientation 6
  const std::vector<uint8_t> other = MakeExif(true, 3, 0, {});
  struct Case {
    const char* name;
    std::string key;
    std::string text;
    std::vector<uint8_t> exif_chunk;  // an eXIf chunk beside it
    std::vector<uint8_t> exif;        // expected
    std::size_t text_kept;
    bool note;
  };
  // In "app1_other" the bytes are not EXIF, so the text stays as ordinary text. "damaged" keeps
  // the 15-character header and 15 digits, far fewer than the count promises: the text goes and a
  // read note takes its place. In "beside_exif_chunk" the text holds orientation 3 and the chunk
  // orientation 6; the chunk wins and the text is not kept.
  const Case cases[] = {
      {"exif",
       "Raw profile type exif",
       Profile("exif", Prefixed(exif), 36, false),
       {},
       exif,
       0,
       false},
      {"bare", "Raw profile type exif", Profile("exif", exif, 20, true), {}, exif, 0, false},
      {"app1",
       "Raw profile type APP1",
       Profile("APP1", Prefixed(exif), 36, false),
       {},
       exif,
       0,
       false},
      {"app1_other",
       "Raw profile type APP1",
       Profile("APP1", {1, 2, 3}, 36, false),
       {},
       {},
       1,
       false},
      {"damaged",
       "Raw profile type exif",
       Profile("exif", exif, 36, false).substr(0, 30),
       {},
       {},
       0,
       true},
      {"beside_exif_chunk", "Raw profile type exif", Profile("exif", Prefixed(other), 36, false),
       exif, exif, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = PatternImage(8, 4, false);
    image.text = {{TextChunk::Kind::kCompressedText, c.key, c.text, "", ""}};
    // When this is not empty, the PNG carries EXIF twice, as a chunk and as text, and the decoder
    // has to choose.
    image.exif = c.exif_chunk;
    const Image back = DecodedPng(image);
    EXPECT_EQ(back.exif, c.exif);
    EXPECT_EQ(back.text.size(), c.text_kept);
    EXPECT_EQ(back.read_notes.size(), c.note ? 1u : 0u);
  }
}

// Kept in every output: JPEG gets it as its EXIF segment.
TEST(RawProfile, OrientationReachesAJpeg) {
  Image image = PatternImage(8, 4, false);
  image.text = {{TextChunk::Kind::kText, "Raw profile type exif",
                 Profile("exif", Prefixed(TestExif()), 36, false), "", ""}};
  // This round trip turns the text into EXIF; the JPEG encoder is then given the decoded image,
  // not the one that holds the text.
  Image png = DecodedPng(image);
  std::FILE* file = std::tmpfile();
  const std::vector<std::string> notes = EncodeJpeg(png, 90, file, std::nullopt);
  // The message is evaluated only when the check fails, so `notes[0]` is read only if there is a
  // note.
  EXPECT_TRUE(notes.empty()) << notes[0];
  std::vector<uint8_t> jpeg(static_cast<std::size_t>(std::ftell(file)));
  std::rewind(file);
  ASSERT_EQ(std::fread(jpeg.data(), 1, jpeg.size(), file), jpeg.size());
  std::fclose(file);
  const Image back = DecodeJpeg(jpeg.data(), jpeg.size());
  EXPECT_EQ(ExifOrientation(back.exif.data(), back.exif.size()), 6);
}

}  // namespace
}  // namespace sepia
