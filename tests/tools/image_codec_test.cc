// Decoding every supported kind of input, keeping alpha and metadata, and
// failing cleanly on damaged data.
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/formats/image_files.h"
#include "tools/formats/jpeg/jpeg_codec.h"
#include "tools/formats/png/png_codec.h"
#include "tools/formats/tiff/tiff_codec.h"

namespace sepia {
namespace {

// One PNG and the pixels it must decode to. The test builds a single-row file and takes its width
// from `bgra`, so `bgra` needs four bytes for each pixel in the row.
struct PngCase {
  const char* name;
  int color_type;
  int bit_depth;
  // Samples are packed as `color_type` and `bit_depth` ask. In "palette2" the byte 0x1B is 00 01
  // 10 11, the indices 0, 1, 2 and 3; in "grey1" the top two bits of 0x40 are the pixels 0 and 1.
  std::vector<uint8_t> rows;  // one row of two (or four) pixels
  // RGB triples in index order, empty unless the colour type is palette.
  std::vector<uint8_t> palette;
  // One alpha for each palette entry, in the same order: {255, 77} makes entry 1 translucent, so
  // the row {1, 0} gives alpha 77 first and 255 second.
  std::vector<uint8_t> trns;
  // Blue comes first, so red 10, green 20, blue 30 is listed as 30, 20, 10. Pixels from a file
  // without alpha get 255 as their fourth byte.
  std::vector<uint8_t> bgra;  // expected
  // True where the file carries alpha, either in its own channel or through `trns`.
  bool has_alpha;
};

// The 16-bit rows tell rounding from simply keeping the high byte: 0xFF00 is 65280, and 65280 /
// 257 rounds to 254, while its high byte is 255. Samples below 8 bits are stretched to the full
// range, so a 1-bit 1 becomes 255.
const PngCase kPngCases[] = {
    {"rgb8",
     PNG_COLOR_TYPE_RGB,
     8,
     {10, 20, 30, 200, 100, 50},
     {},
     {},
     {30, 20, 10, 255, 50, 100, 200, 255},
     false},
    {"rgba8",
     PNG_COLOR_TYPE_RGB_ALPHA,
     8,
     {10, 20, 30, 0, 1, 2, 3, 128},
     {},
     {},
     {30, 20, 10, 0, 3, 2, 1, 128},
     true},
    {"grey8", PNG_COLOR_TYPE_GRAY, 8, {7, 250}, {}, {}, {7, 7, 7, 255, 250, 250, 250, 255}, false},
    {"grey_alpha8",
     PNG_COLOR_TYPE_GRAY_ALPHA,
     8,
     {7, 9, 250, 255},
     {},
     {},
     {7, 7, 7, 9, 250, 250, 250, 255},
     true},
    {"grey1", PNG_COLOR_TYPE_GRAY, 1, {0x40}, {}, {}, {0, 0, 0, 255, 255, 255, 255, 255}, false},
    {"palette8_trns",
     PNG_COLOR_TYPE_PALETTE,
     8,
     {1, 0},
     {9, 8, 7, 60, 70, 80},
     {255, 77},
     {80, 70, 60, 77, 7, 8, 9, 255},
     true},
    {"palette2",
     PNG_COLOR_TYPE_PALETTE,
     2,
     {0x1B},
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
     {},
     {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255},
     false},
    // 16-bit samples are scaled to 8 bits with rounding: 0x1234 -> 18,
    // 0xFF00 -> 254, 0x0080 -> 0 (exact multiples of 257 give their quotient).
    {"rgb16",
     PNG_COLOR_TYPE_RGB,
     16,
     {0x12, 0x34, 0xFF, 0x00, 0x00, 0x80, 0x01, 0x01, 0x02, 0x02, 0xFF, 0xFF},
     {},
     {},
     {0, 254, 18, 255, 255, 2, 1, 255},
     false},
    {"rgba16",
     PNG_COLOR_TYPE_RGB_ALPHA,
     16,
     {0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x01, 0x01, 0x02, 0x02, 0x03, 0x03, 0xFF, 0xFF},
     {},
     {},
     {0, 0, 0, 64, 3, 2, 1, 255},
     true},
    {"grey16",
     PNG_COLOR_TYPE_GRAY,
     16,
     {0xFF, 0xFF, 0x80, 0x80},
     {},
     {},
     {255, 255, 255, 255, 128, 128, 128, 255},
     false},
};

class PngDecodeTest : public testing::TestWithParam<PngCase> {};

TEST_P(PngDecodeTest, GivesEightBitBgra) {
  const PngCase& c = GetParam();
  PngFixture fixture;
  // The width can't be had from `rows`, as one packed byte may hold several pixels: "palette2" has
  // one byte of samples but 16 / 4 = 4 pixels.
  fixture.width = static_cast<uint32_t>(c.bgra.size() / 4);
  fixture.height = 1;
  fixture.color_type = c.color_type;
  fixture.bit_depth = c.bit_depth;
  fixture.rows = c.rows;
  fixture.palette = c.palette;
  fixture.trns = c.trns;
  const std::vector<uint8_t> file = MakePng(fixture);
  const Image image = DecodePng(file.data(), file.size());
  EXPECT_EQ(image.width, static_cast<int32_t>(fixture.width));
  EXPECT_EQ(image.height, 1);
  EXPECT_EQ(image.has_alpha, c.has_alpha);
  EXPECT_EQ(PixelBytes(image), c.bgra);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Formats, PngDecodeTest, testing::ValuesIn(kPngCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 8-bit RGBA rows of `image` as PNG stores them.
std::vector<uint8_t> RgbaRows(const Image& image) {
  std::vector<uint8_t> rows(image.byte_count());
  // Red and blue swap places while green and alpha stay: 30, 20, 10, 255 becomes 10, 20, 30, 255.
  // The walk is flat across rows, so it relies on rows without padding.
  for (std::size_t i = 0; i < rows.size(); i += 4) {
    rows[i] = image.pixels[i + 2];
    rows[i + 1] = image.pixels[i + 1];
    rows[i + 2] = image.pixels[i];
    rows[i + 3] = image.pixels[i + 3];
  }
  return rows;
}

// Interlacing stores the image in seven passes of growing density. 13 and 11 are not multiples of
// 8, so the 8 x 8 pattern is cut off at the right and bottom edges, where pass sizes are easiest
// to get wrong.
TEST(PngDecode, InterlacedEqualsPlain) {
  const Image source = PatternImage(13, 11, true);
  PngFixture fixture;
  fixture.width = 13;
  fixture.height = 11;
  fixture.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  // These rows hold one byte per sample, so they rely on the default `bit_depth` of the fixture
  // being 8.
  fixture.rows = RgbaRows(source);
  fixture.interlaced = true;
  const std::vector<uint8_t> file = MakePng(fixture);
  EXPECT_EQ(PixelBytes(DecodePng(file.data(), file.size())), PixelBytes(source));
}

TEST(PngCodec, RoundTripKeepsAlphaAndMetadata) {
  for (bool has_alpha : {false, true}) {
    Image image = PatternImage(7, 5, has_alpha);
    image.icc_profile = TestIccProfile();
    image.exif = TestExif();
    std::FILE* file = std::tmpfile();
    EncodePng(image, file);
    // The encoder leaves the position at the end of what it wrote, so ftell gives the file's size.
    // It must be read before the rewind, which in turn is needed for fread to start at byte 0.
    std::vector<uint8_t> bytes(static_cast<std::size_t>(std::ftell(file)));
    std::rewind(file);
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
    const Image back = DecodePng(bytes.data(), bytes.size());
    EXPECT_EQ(back.has_alpha, has_alpha);
    EXPECT_EQ(PixelBytes(back), PixelBytes(image));
    EXPECT_EQ(back.icc_profile, image.icc_profile);
    EXPECT_EQ(back.exif, image.exif);
  }
}

// Encodes through a temporary file, since the encoder writes to a FILE, and reads the result back.
// The read is checked with EXPECT because the ASSERT macros return without a value and so compile
// only in void functions.
std::vector<uint8_t> EncodeToBytes(const Image& image, int quality) {
  std::FILE* file = std::tmpfile();
  EncodeJpeg(image, quality, file);
  std::vector<uint8_t> bytes(static_cast<std::size_t>(std::ftell(file)));
  std::rewind(file);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
  return bytes;
}

TEST(JpegDecode, ProgressiveEqualsBaseline) {
  // Progressive coding reorders the same coefficients: the pixels match.
  const Image source = PatternImage(40, 24, false);
  // The two flags of MakeJpeg choose progressive coding and a grey file, in that order; the last
  // argument is the quality.
  const std::vector<uint8_t> baseline = MakeJpeg(source, false, false, 90);
  const std::vector<uint8_t> progressive = MakeJpeg(source, true, false, 90);
  // Guards the comparison below: if both files were the same bytes, equal pixels would say nothing
  // about progressive decoding.
  ASSERT_NE(baseline, progressive);
  const Image a = DecodeJpeg(baseline.data(), baseline.size());
  const Image b = DecodeJpeg(progressive.data(), progressive.size());
  EXPECT_EQ(a.width, 40);
  EXPECT_EQ(a.height, 24);
  EXPECT_FALSE(a.has_alpha);
  EXPECT_EQ(PixelBytes(a), PixelBytes(b));
}

// The file has a single grey channel, which the decoder must spread over blue, green and red with
// alpha 255. The channels are compared with each other, not with the source, whose colours are
// lost in the grey file.
TEST(JpegDecode, GreyBecomesRgb) {
  Image source = PatternImage(16, 16, false);
  const std::vector<uint8_t> file = MakeJpeg(source, false, true, 100);
  const Image image = DecodeJpeg(file.data(), file.size());
  for (std::size_t i = 0; i < image.byte_count(); i += 4) {
    ASSERT_EQ(image.pixels[i], image.pixels[i + 1]);
    ASSERT_EQ(image.pixels[i], image.pixels[i + 2]);
    ASSERT_EQ(image.pixels[i + 3], 255);
  }
}

TEST(JpegCodec, RoundTripKeepsMetadataAndIsClose) {
  Image image = PatternImage(32, 16, false);
  // Each pixel gets its column times 8 in all three colours, from 0 to 31 * 8 = 248, which still
  // fits a byte. Every fourth byte is alpha and is left alone. Equal colours also leave no chroma
  // detail for JPEG to lose.
  for (std::size_t i = 0; i < image.byte_count(); ++i) {  // smooth: JPEG keeps it well
    if (i % 4 != 3) image.pixels[i] = static_cast<uint8_t>(((i / 4) % 32) * 8);
  }
  image.icc_profile = TestIccProfile();
  image.exif = TestExif();
  const std::vector<uint8_t> bytes = EncodeToBytes(image, 95);
  const Image back = DecodeJpeg(bytes.data(), bytes.size());
  EXPECT_EQ(back.icc_profile, image.icc_profile);
  EXPECT_EQ(back.exif, image.exif);
  // Metadata must return exactly, but pixels only within 8 levels, one step of the ramp, because
  // JPEG is lossy.
  for (std::size_t i = 0; i < image.byte_count(); ++i) {
    ASSERT_NEAR(back.pixels[i], image.pixels[i], 8) << "byte " << i;
  }
}

// Damaged files fail with a message; none crashes, leaks or yields grey.
struct DamageCase {
  const char* name;
  // Picks both the fixture to build and the decoder to run on it.
  bool png;
  // Takes the file by value, so each function edits its own copy and hands it back.
  std::vector<uint8_t> (*damage)(std::vector<uint8_t>);
  // Only the start of the error text is compared, so a message here may stop before details that
  // can vary.
  const char* message;
};

// The lost half includes the closing IEND chunk or end-of-image marker.
std::vector<uint8_t> Truncate(std::vector<uint8_t> file) {
  file.resize(file.size() / 2);
  return file;
}

// Where `what` starts in `file`; throws when it is not there.
std::size_t Find(const std::vector<uint8_t>& file, const std::string& what) {
  // Converted to unsigned bytes first: where char is signed, '\xFF' is -1 and would never equal
  // the 255 stored in the file.
  const std::vector<uint8_t> bytes(what.begin(), what.end());
  const auto at = std::search(file.begin(), file.end(), bytes.begin(), bytes.end());
  // Not an ImageError, so a fixture without the expected part can't pass for a decoder that
  // refused the file.
  if (at == file.end()) throw std::logic_error("fixture lacks " + what);
  return static_cast<std::size_t>(at - file.begin());
}

std::vector<uint8_t> FlipIdatByte(std::vector<uint8_t> file) {
  // The data starts 4 bytes after the chunk's name begins, so + 10 is its seventh byte, past the
  // 2-byte zlib header and inside the compressed stream. XOR with a nonzero value always changes
  // the byte. The chunk's CRC is left as it was and no longer matches either.
  file[Find(file, "IDAT") + 10] ^= 0x55;
  return file;
}

std::vector<uint8_t> BadQuantTable(std::vector<uint8_t> file) {
  // After the marker come two length bytes, then one byte with the precision in its high half and
  // the table number in its low half. 0x0F thus keeps 8-bit precision and names table 15.
  file[Find(file, "\xFF\xDB") + 4] = 0x0F;  // table number 15 of 4
  return file;
}

std::vector<uint8_t> MarkerInScan(std::vector<uint8_t> file) {
  const std::size_t scan = Find(file, "\xFF\xDA");
  // Halfway between the scan's marker and the file's end lies compressed data, where a real 0xFF
  // is followed by 0x00. 0xFF 0xD3 therefore reads as a marker. The bytes are overwritten, so the
  // file keeps its size.
  file[scan + (file.size() - scan) / 2] = 0xFF;
  file[scan + (file.size() - scan) / 2 + 1] = 0xD3;  // a stray restart marker
  return file;
}

// The JPEG messages use libjpeg's wording. To libjpeg, a premature end and corrupt data are mere
// warnings, after which it goes on with made-up pixels, so those rows check that the decoder turns
// them into failures.
const DamageCase kDamageCases[] = {
    {"png_truncated", true, Truncate, "cannot decode PNG: file is truncated"},
    {"png_corrupt", true, FlipIdatByte, "cannot decode PNG: IDAT: "},
    {"jpeg_truncated", false, Truncate, "cannot decode JPEG: Premature end of JPEG file"},
    {"jpeg_bad_table", false, BadQuantTable, "cannot decode JPEG: Bogus DQT index 15"},
    {"jpeg_corrupt_scan", false, MarkerInScan, "cannot decode JPEG: Corrupt JPEG data"},
};

class DamagedFileTest : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedFileTest, FailsWithMessage) {
  const DamageCase& c = GetParam();
  const Image source = PatternImage(64, 64, false);
  PngFixture fixture;
  fixture.width = fixture.height = 64;
  fixture.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  fixture.rows = RgbaRows(source);
  // The damage is done outside the try block, so trouble in building the fixture is reported as
  // itself.
  const std::vector<uint8_t> file =
      c.damage(c.png ? MakePng(fixture) : MakeJpeg(source, false, false, 90));
  try {
    c.png ? DecodePng(file.data(), file.size()) : DecodeJpeg(file.data(), file.size());
    FAIL() << "decoded a damaged file";
  } catch (const ImageError& error) {
    // rfind with position 0 can match only at the start, so the result is 0 exactly when the text
    // begins with the message.
    EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedFileTest, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PngDecode, RefusesDimensionsBeyondTheLimit) {
  PngFixture fixture;
  fixture.width = fixture.height = 1;
  fixture.color_type = PNG_COLOR_TYPE_GRAY;
  fixture.rows = {0};
  std::vector<uint8_t> file = MakePng(fixture);
  // IHDR says 1,000,000 x 1,000,000 pixels (4 TB as BGRA), with a valid CRC.
  const std::size_t ihdr = Find(file, "IHDR");
  // Width and height follow the 4-byte chunk name as big-endian numbers, at + 4 and + 8.
  // 0x000F4240 is 1,000,000.
  for (std::size_t at : {ihdr + 4, ihdr + 8}) {
    file[at] = 0x00, file[at + 1] = 0x0F, file[at + 2] = 0x42, file[at + 3] = 0x40;
  }
  // A PNG chunk's CRC covers its name and data but not its length: 4 + 13 = 17 bytes, and it is
  // stored right behind them. With the old CRC the file could be refused as corrupt before its
  // size is looked at.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, &file[ihdr], 17));
  // Stored high byte first: the shifts are 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) file[ihdr + 17 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  try {
    DecodePng(file.data(), file.size());
    FAIL() << "accepted a 4 TB image";
  } catch (const ImageError& error) {
    EXPECT_STREQ(error.what(),
                 "image too large: 1000000 x 1000000 pixels exceed the limit of 1000 "
                 "megapixels (--max-megapixels)");
  }
}

TEST(ReadImageFile, RawNeedsItsSize) {
  const std::string folder = MakeTempFolder();
  const std::string path = folder + "/pixels.bgra";
  const Image image = PatternImage(3, 2, true);
  WriteFileBytes(path, PixelBytes(image));
  // Raw files have no header, so the size must come from the caller. This file has 3 * 2 * 4 = 24
  // bytes; a 2 x 2 image needs 16 and is refused, as is a missing size.
  EXPECT_EQ(PixelBytes(ReadImageFile(path, RawSize{3, 2})), PixelBytes(image));
  EXPECT_THROW(ReadImageFile(path, RawSize{2, 2}), ImageError);
  EXPECT_THROW(ReadImageFile(path, std::nullopt), ImageError);
  std::remove(path.c_str());
  rmdir(folder.c_str());
}

// Raw pixels are read in strips: every byte back, the progress rising, and
// alpha found by a single pixel of the last strip.
TEST(ReadImageFile, RawPixelsInStrips) {
  const std::string folder = MakeTempFolder();
  const std::string path = folder + "/pixels.bgra";
  for (const bool last_translucent : {false, true}) {
    Image image = PatternImage(2000, 1200, false);
    // The last byte is the alpha of the bottom right pixel, so the answer on alpha can't be
    // settled before the whole file has been read.
    if (last_translucent) image.pixels[image.byte_count() - 1] = 0x7F;
    WriteFileBytes(path, PixelBytes(image));
    std::vector<int32_t> reports;
    DecodeOptions options;
    options.rows_done = [&](int32_t done, int32_t rows) {
      EXPECT_EQ(rows, image.height);
      reports.push_back(done);
    };
    const Image read = ReadImageFile(path, RawSize{2000, 1200}, options);
    EXPECT_EQ(PixelBytes(read), PixelBytes(image));
    EXPECT_EQ(read.has_alpha, last_translucent);
    // One report would only mark the end; two or more show progress on the way. Equal neighbours
    // are allowed by is_sorted.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), image.height);
  }
  std::remove(path.c_str());
  rmdir(folder.c_str());
}

// Output written in strips, as files are, holds the bytes of the
// whole-image encoder, metadata included, and its notes.
TEST(WriteImageFile, StripsGiveTheWholeImageEncoding) {
  const std::string folder = MakeTempFolder();
  Image image = PatternImage(1500, 1000, true);  // more than one strip
  image.exif = TestExif();
  image.icc_profile = TestIccProfile();
  image.comments = {"a comment"};
  // PNG keywords must not begin with a space, so the PNG encoder has something to report and its
  // list of notes isn't empty.
  image.text = {{TextChunk::Kind::kText, " key", "that PNG cannot write", "", ""}};  // a note
  SaveOptions save;
  save.quality = 85;
  save.tiff_compression = TiffCompression::kLzw;
  // The encoders called here must use the same quality and compression as `save`, or the bytes
  // compared below would differ for that reason alone. The lambdas refer to `image` and don't copy
  // it.
  const struct {
    const char* extension;
    std::function<std::vector<std::string>(std::FILE*)> encode;
    std::vector<std::string> writer_notes;  // before the encoder's
  } kCases[] = {
      {".jpg",
       [&](std::FILE* f) { return EncodeJpeg(image, 85, f); },
       {"JPEG has no alpha channel; transparency dropped"}},
      {".tif", [&](std::FILE* f) { return EncodeTiff(image, TiffCompression::kLzw, f); }, {}},
      {".png", [&](std::FILE* f) { return EncodePng(image, f); }, {}},
  };
  for (const auto& c : kCases) {
    const std::string path = folder + "/out" + c.extension;
    const std::vector<std::string> notes = WriteImageFile(path, image, save);
    std::FILE* whole = std::tmpfile();
    std::vector<std::string> expected_notes = c.writer_notes;
    for (const std::string& note : c.encode(whole)) expected_notes.push_back(note);
    std::vector<uint8_t> bytes(static_cast<std::size_t>(std::ftell(whole)));
    std::rewind(whole);
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), whole), bytes.size());
    std::fclose(whole);
    EXPECT_EQ(ReadFileBytes(path), bytes) << c.extension;
    // Without this, two empty lists would compare equal and the check of the notes would prove
    // nothing.
    EXPECT_FALSE(notes.empty()) << c.extension;
    // Order counts: the writer's own notes come first, then those of the encoder.
    EXPECT_EQ(notes, expected_notes) << c.extension;
    std::remove(path.c_str());
  }
  rmdir(folder.c_str());
}

// Every encoder tells how far it has got while it works, not only at the
// end: rows rising to the whole image. 2000 x 1200 pixels make more than one
// part of PNG data.
TEST(WriteImageFile, EveryEncoderTellsItsProgress) {
  const std::string folder = MakeTempFolder();
  const Image image = PatternImage(2000, 1200, false);
  for (const char* extension : {".png", ".jpg", ".tif", ".webp", ".bgra"}) {
    std::vector<int32_t> reports;
    SaveOptions save;
    save.quality = 80;
    EncodeContext context;
    context.rows_done = [&](int32_t done, int32_t rows) {
      EXPECT_EQ(rows, image.height) << extension;
      reports.push_back(done);
    };
    WriteImageFile(folder + "/out" + extension, image, save, context);
    ASSERT_GE(reports.size(), 2u) << extension;
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end())) << extension;
    // The first report must come before the last row is done, so an encoder that reports only on
    // finishing fails here.
    EXPECT_LT(reports.front(), image.height) << extension;
    EXPECT_EQ(reports.back(), image.height) << extension;
    std::remove((folder + "/out" + extension).c_str());
  }
  // rmdir removes only an empty folder, so each output is deleted in the loop first.
  rmdir(folder.c_str());
}

}  // namespace
}  // namespace sepia
