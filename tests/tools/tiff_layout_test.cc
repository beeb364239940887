// TIFF layouts that libtiff's RGBA reader gets wrong or that need care:
// planes, premultiplied alpha, signed samples, BigTIFF and its EXIF.
#include <sys/wait.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/formats/tiff/bigtiff.h"
#include "tools/metadata/exif_block.h"
#include "tools/formats/image_files.h"
#include "tools/formats/tiff/straight_alpha.h"
#include "tools/formats/tiff/tiff_codec.h"
#include "tools/metadata/tiff_exif.h"

namespace sepia {
namespace {

// How a fixture stores its samples.
struct Layout {
  // Fixtures fill these fields by position (photometric, channels, bits, planar, tiled), so a new
  // order would change them without an error where the types convert.
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t channels = 1;  // colours, then alpha
  // Either 8 or 16: Write stores one byte or two for each sample.
  uint16_t bits = 8;
  bool planar = false;
  bool tiled = false;
  uint16_t sample_format = SAMPLEFORMAT_UINT;
  // Used only when there are more channels than colours. EXTRASAMPLE_UNASSALPHA means straight
  // colour, EXTRASAMPLE_ASSOCALPHA colour premultiplied by alpha.
  uint16_t alpha_kind = EXTRASAMPLE_UNASSALPHA;
  const char* mode = "w";  // "w8": BigTIFF; "b": big-endian
};

// Gives each test a folder in which Write makes its TIFF and Shell runs commands, so files written
// there can be named without a path on the command line.
class TiffLayouts : public testing::Test {
 protected:
  void SetUp() override { folder_ = MakeTempFolder(); }
  // Removes the folder right after the test; the walk at program exit then finds nothing left of
  // it.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A TIFF of `width` x `height` pixels whose samples, interleaved and each
  // given as an unsigned 16-bit value (the low byte alone for 8 bits), are
  // `samples`; `exif`, first, writes the EXIF directories and tags (libtiff
  // starts the image directory afresh after them). Planes and tiles are
  // written by libtiff's encoded-strip and -tile calls, with LZW.
  std::vector<uint8_t> Write(const Layout& l, uint32_t width, uint32_t height,
                             const std::vector<uint16_t>& samples,
                             const std::function<void(TIFF*)>& exif = {}) {
    const std::string path = folder_ + "/fixture.tif";
    TIFF* tif = TIFFOpen(path.c_str(), l.mode);
    EXPECT_NE(tif, nullptr);
    if (exif) exif(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.channels);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, l.sample_format);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // Channels past the colours are declared as one extra sample: grey with 2 channels or RGB with
    // 4 has alpha, grey with 1 or RGB with 3 has none.
    const uint16_t colours = l.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (l.channels > colours) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &l.alpha_kind);
    // TIFF wants tile sides in multiples of 16. A 37 x 21 image thus takes 3 x 2 tiles, or 7
    // strips of 3 rows.
    const uint32_t block_width = l.tiled ? 16 : width;
    const uint32_t block_height = l.tiled ? 16 : 3;
    if (l.tiled) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, block_width);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, block_height);
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, block_height);
    }
    // Separate planes are written one channel after another with one sample a pixel; contiguous
    // data takes a single pass with all channels together. RGBA is 4 planes of 1 sample or 1 pass
    // of 4.
    const int planes = l.planar ? l.channels : 1;
    const int per_block_pixel = l.planar ? 1 : l.channels;
    const std::size_t bytes = l.bits / 8;
    for (int p = 0; p < planes; ++p) {
      for (uint32_t y0 = 0; y0 < height; y0 += block_height) {
        for (uint32_t x0 = 0; x0 < width; x0 += block_width) {
          // Whole tiles, padded; strips only as high as the rows left.
          const uint32_t rows = l.tiled ? block_height : std::min(block_height, height - y0);
          // Starts at zero, so the part of a tile outside the image is defined: at width 37 the
          // tile at column 32 has 5 columns of image and 11 of padding.
          std::vector<uint8_t> block(block_width * rows * per_block_pixel * bytes, 0);
          for (uint32_t y = y0; y < std::min(height, y0 + rows); ++y) {
            for (uint32_t x = x0; x < std::min(width, x0 + block_width); ++x) {
              for (int s = 0; s < per_block_pixel; ++s) {
                // `samples` is interleaved whatever the file layout, so for planes the channel
                // comes from the plane and not from the place within the block.
                const int channel = l.planar ? p : s;
                const uint16_t v = samples[(y * width + x) * l.channels + channel];
                // For 16-bit contiguous RGB tiles, green of column 18, row 17 is in the tile at
                // (16, 16), at ((1 * 16 + 2) * 3 + 1) * 2 = 110.
                const std::size_t at =
                    (((y - y0) * block_width + (x - x0)) * per_block_pixel + s) * bytes;
                if (bytes == 1) {
                  block[at] = static_cast<uint8_t>(v);
                } else {
                  // Copied in the machine's byte order; libtiff swaps the bytes itself when the
                  // file's order differs.
                  std::memcpy(&block[at], &v, 2);
                }
              }
            }
          }
          const auto sample = static_cast<uint16_t>(p);
          // `sample` selects the plane: the strips or tiles of a later plane are numbered after
          // those of the earlier ones. For contiguous data it is 0.
          const tmsize_t written =
              l.tiled ? TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, sample),
                                             block.data(), static_cast<tmsize_t>(block.size()))
                      : TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y0, sample), block.data(),
                                              static_cast<tmsize_t>(block.size()));
          EXPECT_GE(written, 0);
        }
      }
    }
    // Closing writes the image directory, so the file is complete only after this.
    TIFFClose(tif);
    return ReadFileBytes(path);
  }

  // Runs `command` (shell words) in the folder; its output goes to `out`.
  int Shell(const std::string& command, std::string* out) const {
    // The redirection belongs to the last command in `command`, and a command that redirects its
    // own output needs braces around it. output.txt stays in the folder and is overwritten by the
    // next call.
    const std::string line = "cd '" + folder_ + "' && " + command + " >output.txt 2>&1";
    const int status = std::system(line.c_str());
    const std::vector<uint8_t> bytes = ReadFileBytes(folder_ + "/output.txt");
    out->assign(bytes.begin(), bytes.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string folder_;
};

// Decodes from memory with DecodeTiff directly; by default on one thread and with premultiplied
// colour made straight.
Image Decode(const std::vector<uint8_t>& file, bool keep_associated = false, int threads = 1) {
  DecodeOptions options;
  options.keep_associated_alpha = keep_associated;
  options.threads = threads;
  return DecodeTiff(file.data(), file.size(), options);
}

// Samples that differ from pixel to pixel and channel to channel, over the
// whole 16-bit range.
std::vector<uint16_t> Pattern(uint32_t width, uint32_t height, int channels) {
  std::vector<uint16_t> samples;
  for (uint32_t i = 0; i < width * height; ++i) {
    for (int c = 0; c < channels; ++c) {
      // The product wraps at 32 bits, and each channel takes a window of it 3 bits higher than the
      // last. Pixel 1 gives 0x9E3779B1, so its first two channels are 0x3779 and 0xC6EF; pixel 0
      // is 0 in every channel.
      samples.push_back(static_cast<uint16_t>(i * 2654435761u >> (8 + 3 * c)));
    }
  }
  return samples;
}

// Scales 0..65535 to 0..255 with rounding to the nearest, without a division: 32767 gives 127,
// 32768 gives 128 and 65535 gives 255. The largest sum is 16744320, well within 32 bits.
uint8_t Reduced(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32895u) >> 16); }

// Writes the same samples contiguous and in planes, in 32 combinations of kind, depth, blocks and
// byte order, and compares the two decoded images. One pixel is also checked against the samples,
// since the comparison alone would pass if both were wrong in the same way.
TEST_F(TiffLayouts, PlanesGiveThePixelsOfTheContiguousFile) {
  constexpr uint32_t kWidth = 37, kHeight = 21;  // not whole strips or tiles
  const struct {
    const char* name;
    uint16_t photometric, channels;
  } kKinds[] = {
      {"grey", PHOTOMETRIC_MINISBLACK, 1},
      {"grey+alpha", PHOTOMETRIC_MINISBLACK, 2},
      {"RGB", PHOTOMETRIC_RGB, 3},
      {"RGBA", PHOTOMETRIC_RGB, 4},
  };
  for (const auto& kind : kKinds) {
    for (const uint16_t bits : {8, 16}) {
      for (const bool tiled : {false, true}) {
        for (const char* mode : {"w", "wb"}) {
          std::vector<uint16_t> samples = Pattern(kWidth, kHeight, kind.channels);
          if (bits == 8) {
            // Write keeps the low byte of an 8-bit sample, so the high byte is moved there.
            for (uint16_t& v : samples) v >>= 8;
          }
          Layout l{kind.photometric, kind.channels, bits, false, tiled};
          l.mode = mode;
          const Image contiguous = Decode(Write(l, kWidth, kHeight, samples));
          l.planar = true;
          const std::vector<uint8_t> planar_file = Write(l, kWidth, kHeight, samples);
          const Image planar = Decode(planar_file);
          const std::string what = std::string(kind.name) + " " + std::to_string(bits) +
                                   (tiled ? " tiles" : " strips") + " " + mode;
          EXPECT_EQ(planar.has_alpha, kind.channels % 2 == 0) << what;
          ASSERT_EQ(PixelBytes(planar), PixelBytes(contiguous)) << what;
          EXPECT_EQ(PixelBytes(Decode(planar_file, false, 3)), PixelBytes(contiguous))
              << what << ", on 3 threads";
          // Both as the samples say: the first pixel past the first tile.
          const uint32_t at = 17 * kWidth + 20;
          const uint8_t* p = planar.pixels.get() + 4 * at;
          auto byte = [&](int channel) {
            const uint16_t v = samples[at * kind.channels + channel];
            return bits == 8 ? static_cast<uint8_t>(v) : Reduced(v);
          };
          const bool rgb = kind.channels >= 3;
          // Decoded pixels are blue, green, red, alpha. Grey repeats its one value in all three
          // colours, and an even channel count means that the last channel is alpha; otherwise
          // alpha is 255.
          const uint8_t want[4] = {byte(rgb ? 2 : 0), byte(rgb ? 1 : 0), byte(0),
                                   kind.channels % 2 == 0 ? byte(kind.channels - 1) : uint8_t{255}};
          EXPECT_EQ(std::memcmp(p, want, 4), 0) << what;
        }
      }
    }
  }
}

// Every premultiplied colour under every alpha, straightened with rounding
// to the nearest and halves up, as the definition reads: r is the straight
// value when |r * a - c * 255| is least, the larger r on a tie; 255 for
// everything from 254.5 up (colour above its alpha is damage).
TEST(StraightColour, NearestStraightValueForEveryColourAndAlpha) {
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t c = 0; c < 256; ++c) {
      const uint32_t r = StraightColour(c, a, 255);
      // Under alpha 0 no straight value can be derived, so the result is fixed at 0 and the error
      // bounds are not applied.
      if (a == 0) {
        ASSERT_EQ(r, 0u) << "colour " << c << " under alpha 0";
        continue;
      }
      // Doubled so that the half stays an integer. Colour 1 under alpha 2 is exactly 127.5: 128
      // gives an error of 2, which is allowed, while 127 would give -2, which the strict lower
      // bound refuses.
      const int64_t error = 2 * (static_cast<int64_t>(r) * a - 255 * static_cast<int64_t>(c));
      // r - c * 255 / a is in (-1/2, 1/2]; for 255, at most 1/2.
      ASSERT_LE(error, static_cast<int64_t>(a)) << c << " under " << a;
      // At 255 the value may have been clamped, so there is no lower bound: colour 200 under alpha
      // 100 would be 510, far above the result.
      if (r < 255) {
        ASSERT_GT(error, -static_cast<int64_t>(a)) << c << " under " << a;
      }
    }
  }
  // The largest 16-bit case: 65535 * 65535 = 4294836225, just below 2^32. The next case is 10151 *
  // 65535 / 22102 = 30098.9, which rounds to 30099.
  EXPECT_EQ(StraightColour(0xFFFF, 0xFFFF, 0xFFFF), 0xFFFFu);
  EXPECT_EQ(StraightColour(10151, 22102, 0xFFFF), 30099u);
}

TEST_F(TiffLayouts, PremultipliedColourIsMadeStraightUnlessKept) {
  // All 256 x 256 colour and alpha pairs, as an 8-bit RGBa file: red c,
  // green c / 2, blue 255 - c under alpha a.
  std::vector<uint16_t> samples;
  // Row a, column c holds colour c under alpha a, so the pairs with colour above alpha, whose
  // straight value is clamped to 255, are in the image too.
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t c = 0; c < 256; ++c) {
      samples.insert(samples.end(), {static_cast<uint16_t>(c), static_cast<uint16_t>(c / 2),
                                     static_cast<uint16_t>(255 - c), static_cast<uint16_t>(a)});
    }
  }
  for (const bool planar : {false, true}) {
    Layout l{PHOTOMETRIC_RGB, 4, 8, planar};
    l.alpha_kind = EXTRASAMPLE_ASSOCALPHA;
    const std::vector<uint8_t> file = Write(l, 256, 256, samples);
    const Image straight = Decode(file);
    EXPECT_FALSE(straight.associated_alpha);
    const Image kept = Decode(file, true);
    EXPECT_TRUE(kept.associated_alpha);
    for (std::size_t i = 0; i < 256 * 256; ++i) {
      // Samples are in file order, red first, and decoded pixels have blue first, hence s[2],
      // s[1], s[0] below.
      const uint16_t* s = &samples[4 * i];
      const uint8_t* p = straight.pixels.get() + 4 * i;
      const uint8_t want[4] = {static_cast<uint8_t>(StraightColour(s[2], s[3], 255)),
                               static_cast<uint8_t>(StraightColour(s[1], s[3], 255)),
                               static_cast<uint8_t>(StraightColour(s[0], s[3], 255)),
                               static_cast<uint8_t>(s[3])};
      ASSERT_EQ(std::memcmp(p, want, 4), 0) << "pixel " << i << (planar ? " planar" : "");
      // With associated alpha kept, the stored bytes come back with only their order changed.
      const uint8_t as_stored[4] = {static_cast<uint8_t>(s[2]), static_cast<uint8_t>(s[1]),
                                    static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[3])};
      ASSERT_EQ(std::memcmp(kept.pixels.get() + 4 * i, as_stored, 4), 0) << "pixel " << i;
    }
  }
  // 16 bits are divided before they are reduced: colour 10151 under alpha
  // 22102 is 117 under 86, where reducing first would give 116.
  Layout l16{PHOTOMETRIC_RGB, 4, 16};
  // 10151 under 22102 is 30099 when made straight, which reduces to 117. Reduced first they are 39
  // and 86, and 39 * 255 / 86 = 115.6 rounds to 116.
  l16.alpha_kind = EXTRASAMPLE_ASSOCALPHA;
  const Image deep = Decode(Write(l16, 1, 1, {10151, 10151, 10151, 22102}));
  const uint8_t want[4] = {117, 117, 117, 86};
  EXPECT_EQ(std::memcmp(deep.pixels.get(), want, 4), 0);
}

TEST_F(TiffLayouts, SignedSamplesAreOffsetByHalfTheirRange) {
  // The expected grey is the value plus half the range, then reduced to 8 bits: -12345 + 32768 =
  // 20423 gives 79. For 8 bits the sum is the grey itself, as in -1 + 128 = 127.
  const struct {
    uint16_t bits;
    int value;
    uint8_t grey;
  } kCases[] = {
      {16, -32768, 0},  {16, -1, 127}, {16, 0, 128}, {16, 1, 128}, {16, 32767, 255},
      {16, -12345, 79}, {8, -128, 0},  {8, -1, 127}, {8, 0, 128},  {8, 127, 255},
  };
  for (const auto& c : kCases) {
    // Keeps the two's complement bits that the file holds: -1 in 8 bits is 0xFF, -12345 in 16 bits
    // is 0xCFC7.
    const uint16_t stored = static_cast<uint16_t>(c.bits == 8 ? c.value & 0xFF : c.value & 0xFFFF);
    Layout l;
    l.bits = c.bits;
    l.sample_format = SAMPLEFORMAT_INT;
    const Image image = Decode(Write(l, 1, 1, {stored}));
    const uint8_t want[4] = {c.grey, c.grey, c.grey, 255};
    EXPECT_EQ(std::memcmp(image.pixels.get(), want, 4), 0)
        << c.bits << "-bit " << c.value << " gave " << int{image.pixels[0]};
  }
}

// EXIF tags of all three IFDs, as a camera writes them.
std::vector<uint8_t> CameraExif() {
  // Three tags in IFD0, two in the Exif IFD and three in the GPS IFD. Tests below check these
  // counts and the printed values, so a change here must be made there as well.
  ExifTags tags;
  auto ascii = [](uint16_t tag, const std::string& text) {
    // The count of an EXIF ASCII value includes its closing NUL, so "N" has a count of 2.
    ExifEntry e{tag, kExifAscii, static_cast<uint32_t>(text.size() + 1), {}};
    e.value.assign(text.begin(), text.end());
    e.value.push_back(0);
    return e;
  };
  tags.ifd0 = {
      ascii(0x010F, "Sepia Cameras"), ascii(0x0110, "Model 7"), {0x0112, kExifShort, 1, {6, 0}}};
  // Values are little-endian bytes: this rational is 1 over 125. The BigTIFF test looks for this
  // entry and damages it.
  tags.exif = {{0x829A, kExifRational, 1, {1, 0, 0, 0, 125, 0, 0, 0}},
               ascii(0x9003, "2024:05:06 07:08:09")};
  // The latitude is three rationals, 48/1, 51/1 and 30/1, which exiftool prints as 48 degrees, 51
  // minutes and 30 seconds.
  tags.gps = {{0x0000, kExifByte, 4, {2, 3, 0, 0}},
              ascii(0x0001, "N"),
              {0x0002, kExifRational, 3, {48, 0, 0, 0, 1,  0, 0, 0, 51, 0, 0, 0,
                                          1,  0, 0, 0, 30, 0, 0, 0, 1,  0, 0, 0}}};
  return ExifBlockOf(tags);
}

// Takes a classic TIFF as the reference, then expects the same pixels and EXIF from BigTIFF files
// in both byte orders, in strips and in tiles.
TEST_F(TiffLayouts, BigTiffGivesThePixelsAndExifOfTheClassicFile) {
  constexpr uint32_t kWidth = 19, kHeight = 7;
  const std::vector<uint16_t> samples = [] {
    std::vector<uint16_t> s = Pattern(kWidth, kHeight, 3);
    for (uint16_t& v : s) v >>= 8;
    return s;
  }();
  const std::vector<uint8_t> exif = CameraExif();
  std::vector<std::string> dropped;
  // Write calls this before it sets any image tag, as the EXIF directories have to be written
  // first. A failed ASSERT leaves only the lambda, not the test.
  const auto with_exif = [&](TIFF* tif) {
    TiffExifWriter writer(exif);
    ASSERT_TRUE(writer.WriteDirectories(tif));
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
    writer.SetImageTags(tif);
    // Notes from every file written are gathered here and checked once, at the end of the test.
    if (!writer.Note().empty()) dropped.push_back(writer.Note());
  };
  Layout classic{PHOTOMETRIC_RGB, 3, 8};
  const std::vector<uint8_t> classic_file = Write(classic, kWidth, kHeight, samples, with_exif);
  const std::string path = folder_ + "/classic.tif";
  WriteFileBytes(path, classic_file);
  // Read through ReadImageFile, as the BigTIFF files below are. They reuse the path, so this image
  // must be read before the file is overwritten.
  const Image want = ReadImageFile(path, std::nullopt, DecodeOptions{});
  ASSERT_FALSE(want.exif.empty());
  for (const char* mode : {"w8", "w8b"}) {
    for (const bool tiled : {false, true}) {
      Layout big = classic;
      big.mode = mode;
      big.tiled = tiled;
      const std::vector<uint8_t> file = Write(big, kWidth, kHeight, samples, with_exif);
      // Makes sure that libtiff wrote a BigTIFF at all; with a classic file the comparisons below
      // would prove nothing.
      ASSERT_TRUE(LooksLikeBigTiff(file.data(), file.size())) << mode;
      WriteFileBytes(path, file);
      const Image image = ReadImageFile(path, std::nullopt, DecodeOptions{});
      EXPECT_EQ(PixelBytes(image), PixelBytes(want)) << mode;
      EXPECT_EQ(image.exif, want.exif) << mode;
      // The streamed part is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(image.read_notes.empty()) << mode << ": " << image.read_notes.front();
    }
  }
  // A damaged entry is left out with a note; the rest is read.
  Layout big = classic;
  big.mode = "w8";
  std::vector<uint8_t> file = Write(big, kWidth, kHeight, samples, with_exif);
  // The start of the exposure time entry in little-endian order: tag 0x829A, then the two bytes of
  // its type. The byte at index 2 is thus the low byte of the type.
  const uint8_t exposure[] = {0x9A, 0x82, kExifRational, 0};
  const auto at = std::search(file.begin(), file.end(), std::begin(exposure), std::end(exposure));
  ASSERT_NE(at, file.end());
  at[2] = 99;  // no such type
  WriteFileBytes(path, file);
  const Image damaged = ReadImageFile(path, std::nullopt, DecodeOptions{});
  ASSERT_EQ(damaged.read_notes.size(), 1u);
  EXPECT_EQ(damaged.read_notes[0], "EXIF partly dropped: 1 damaged entry");
  const ExifTags kept = ReadExifTags(damaged.exif.data(), damaged.exif.size());
  // Only the date is left in the Exif IFD, while the GPS entries are untouched: one bad entry must
  // not cost its neighbours or the other directories.
  EXPECT_EQ(kept.exif.size(), 1u);
  EXPECT_EQ(kept.gps.size(), 3u);
  EXPECT_TRUE(dropped.empty()) << dropped.front();
  // The undamaged file keeps all its tags, so the comparisons above were not between two equally
  // reduced blocks.
  const ExifTags back = ReadExifTags(want.exif.data(), want.exif.size());
  EXPECT_EQ(back.ifd0.size(), 3u);
  EXPECT_EQ(back.exif.size(), 2u);
  EXPECT_EQ(back.gps.size(), 3u);
}

TEST_F(TiffLayouts, CommandWritesStraightAlphaToPngAndKeepsItPremultipliedInTiff) {
  // Colour 10151 under alpha 22102, 16-bit planar RGBa.
  Layout l{PHOTOMETRIC_RGB, 4, 16, true};
  l.alpha_kind = EXTRASAMPLE_ASSOCALPHA;
  // The second pixel is fully transparent and has to come out as four zero bytes in both formats.
  WriteFileBytes(folder_ + "/in.tif", Write(l, 2, 1, {10151, 10151, 10151, 22102, 0, 0, 0, 0}));
  std::string out;
  // Without toning the output shows the alpha handling alone. The tool's path is a string literal
  // joined in by the compiler and quoted for the shell.
  ASSERT_EQ(Shell("'" SEPIA_TOOL_PATH "' --no-tone in.tif -o out.png", &out), 0) << out;
  EXPECT_EQ(Shell("pngcheck out.png", &out), 0) << out;
  const Image png = ReadImageFile(folder_ + "/out.png", std::nullopt, DecodeOptions{});
  EXPECT_EQ(PixelBytes(png), (std::vector<uint8_t>{117, 117, 117, 86, 0, 0, 0, 0}));
  ASSERT_EQ(Shell("'" SEPIA_TOOL_PATH "' --no-tone in.tif -o out.tif", &out), 0) << out;
  EXPECT_EQ(Shell("tiffinfo out.tif", &out), 0) << out;
  // The opening bracket is part of the text sought, so that "unassoc-alpha" does not match.
  EXPECT_NE(out.find("Extra Samples: 1<assoc-alpha>"), std::string::npos) << out;
  const std::vector<uint8_t> tiff = ReadFileBytes(folder_ + "/out.tif");
  // Kept premultiplied, colour and alpha are only reduced to 8 bits: 10151 gives 39 and 22102
  // gives 86, where the PNG has 117 under the same alpha.
  EXPECT_EQ(PixelBytes(Decode(tiff, true)), (std::vector<uint8_t>{39, 39, 39, 86, 0, 0, 0, 0}));
}

TEST_F(TiffLayouts, CommandCarriesBigTiffExifIntoJpeg) {
  const std::vector<uint8_t> exif = CameraExif();
  Layout l{PHOTOMETRIC_RGB, 3, 8};
  l.mode = "w8";
  WriteFileBytes(folder_ + "/in.tif",
                 Write(l, 8, 8, std::vector<uint16_t>(8 * 8 * 3, 90), [&](TIFF* tif) {
                   // Runs inside Write, before the image tags are set, and so puts the EXIF
                   // directories ahead of the image directory.
                   TiffExifWriter writer(exif);
                   ASSERT_TRUE(writer.WriteDirectories(tif));
                   writer.SetImageTags(tif);
                 }));
  std::string out;
  ASSERT_EQ(Shell("'" SEPIA_TOOL_PATH "' in.tif -o out.jpg", &out), 0) << out;
  EXPECT_EQ(out.find("out.jpg: "), std::string::npos) << "no note: " << out;
  // With -s3 exiftool prints bare values, one a line, so the whole output can be compared. The
  // three tags come from IFD0, the Exif IFD and the GPS IFD.
  ASSERT_EQ(Shell("exiftool -s3 -Make -DateTimeOriginal -GPSLatitude out.jpg", &out), 0) << out;
  EXPECT_EQ(out, "Sepia Cameras\n2024:05:06 07:08:09\n48 deg 51' 30.00\" N\n");
}

// A single-page layout, read a strip at a time, gives the whole decoder's
// image, however the rows are asked for and on however many threads.
TEST_F(TiffLayouts, StripReadingGivesTheWholeDecodersImage) {
  constexpr uint32_t kWidth = 37, kHeight = 21;  // not whole strips or tiles
  const std::vector<uint8_t> exif = CameraExif();
  const auto with_exif = [&](TIFF* tif) {
    TiffExifWriter writer(exif);
    ASSERT_TRUE(writer.WriteDirectories(tif));
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
    writer.SetImageTags(tif);
  };
  auto layout = [](uint16_t photometric, uint16_t channels, uint16_t bits, bool planar, bool tiled,
                   uint16_t alpha_kind = EXTRASAMPLE_ASSOCALPHA) {
    Layout l{photometric, channels, bits, planar, tiled};
    l.alpha_kind = alpha_kind;
    return l;
  };
  Layout big = layout(PHOTOMETRIC_RGB, 3, 8, false, false);
  big.mode = "w8";
  Layout signed_grey = layout(PHOTOMETRIC_MINISBLACK, 1, 16, false, true);
  signed_grey.sample_format = SAMPLEFORMAT_INT;
  const struct {
    const char* name;
    Layout layout;
    // Whether CameraExif is written into the fixture; the check at the end of the loop holds the
    // decoder to it.
    bool exif;
  } kCases[] = {
      {"grey 8 strips", layout(PHOTOMETRIC_MINISBLACK, 1, 8, false, false), false},
      {"grey 16 tiles", layout(PHOTOMETRIC_MINISBLACK, 1, 16, false, true), false},
      {"signed grey 16 tiles", signed_grey, false},
      {"grey+alpha 8 planar strips", layout(PHOTOMETRIC_MINISBLACK, 2, 8, true, false), false},
      {"RGB 8 strips", layout(PHOTOMETRIC_RGB, 3, 8, false, false), true},
      {"RGB 16 planar tiles", layout(PHOTOMETRIC_RGB, 3, 16, true, true), false},
      {"RGBa 8 strips", layout(PHOTOMETRIC_RGB, 4, 8, false, false), false},
      {"RGBa 16 planar tiles", layout(PHOTOMETRIC_RGB, 4, 16, true, true), false},
      {"RGBA 8 planar strips", layout(PHOTOMETRIC_RGB, 4, 8, true, false, EXTRASAMPLE_UNASSALPHA),
       false},
      {"BigTIFF RGB 8 strips", big, true},
      // Through libtiff's RGBA reader.
      {"min-is-white 8 strips", layout(PHOTOMETRIC_MINISWHITE, 1, 8, false, false), false},
      {"min-is-white 8 tiles", layout(PHOTOMETRIC_MINISWHITE, 1, 8, false, true), false},
  };
  const std::string path = folder_ + "/strips.tif";
  for (const auto& c : kCases) {
    std::vector<uint16_t> samples = Pattern(kWidth, kHeight, c.layout.channels);
    if (c.layout.bits == 8) {
      for (uint16_t& v : samples) v >>= 8;
    }
    const std::vector<uint8_t> file = Write(c.layout, kWidth, kHeight, samples,
                                            c.exif ? with_exif : std::function<void(TIFF*)>());
    WriteFileBytes(path, file);
    for (const bool keep : {false, true}) {
      // The reference for 8 strip readings: two thread counts with four row counts each.
      const Image whole = Decode(file, keep);
      for (const int threads : {1, 3}) {
        // Strips are 3 rows high and tiles 16, so calls of 5 or 7 rows begin and end inside a
        // block. Steps of 5 also leave a last call of a single row, and 21 asks for the whole
        // image at once.
        for (const int32_t step : {1, 5, 7, static_cast<int32_t>(kHeight)}) {
          const std::string what = std::string(c.name) + (keep ? ", kept" : "") + ", " +
                                   std::to_string(threads) + " threads, " + std::to_string(step) +
                                   " rows a call";
          ImageReader reader(path, std::nullopt, UINT64_MAX);
          ASSERT_TRUE(reader.InOrder()) << what;
          DecodeOptions options;
          options.keep_associated_alpha = keep;
          options.threads = threads;
          Image image = reader.Start(options);
          // Start gives size, alpha and metadata but no pixels; the caller allocates them and
          // passes each call its place in the buffer.
          EXPECT_EQ(image.pixels, nullptr) << what;
          ASSERT_EQ(image.width, whole.width) << what;
          ASSERT_EQ(image.height, whole.height) << what;
          EXPECT_EQ(image.has_alpha, whole.has_alpha) << what;
          EXPECT_EQ(image.associated_alpha, whole.associated_alpha) << what;
          EXPECT_EQ(image.exif, whole.exif) << what;
          EXPECT_EQ(image.tiff_orientation, whole.tiff_orientation) << what;
          EXPECT_EQ(image.read_notes, whole.read_notes) << what;
          AllocatePixels(&image, image.width, image.height);
          for (int32_t done = 0; done < image.height; done += step) {
            // The offset is computed as std::size_t, and the last call is cut to the rows that
            // remain.
            reader.ReadRows(image.pixels.get() + 4 * static_cast<std::size_t>(done) * image.width,
                            std::min(step, image.height - done));
          }
          reader.Finish(&image);
          EXPECT_EQ(PixelBytes(image), PixelBytes(whole)) << what;
        }
      }
    }
    // Without this check, EXIF missing from both readers would pass as equal.
    EXPECT_EQ(!Decode(file).exif.empty(), c.exif) << c.name;
  }
}

// The command reads a single page a strip at a time and writes TIFF as it
// goes: the bytes of the whole decoder and encoder, premultiplied colour
// made straight for raw pixels and kept for TIFF, to a file or standard
// output.
TEST_F(TiffLayouts, CommandInStripsGivesTheBytesOfTheWholePath) {
  constexpr uint32_t kWidth = 300, kHeight = 70;
  Layout planar16{PHOTOMETRIC_RGB, 4, 16, true};
  planar16.alpha_kind = EXTRASAMPLE_ASSOCALPHA;
  Layout tiled8{PHOTOMETRIC_RGB, 4, 8, false, true};
  tiled8.alpha_kind = EXTRASAMPLE_ASSOCALPHA;
  Layout grey{PHOTOMETRIC_MINISBLACK, 1, 8};
  for (const Layout& l : {planar16, tiled8, grey}) {
    std::vector<uint16_t> samples = Pattern(kWidth, kHeight, l.channels);
    if (l.bits == 8) {
      for (uint16_t& v : samples) v >>= 8;
    }
    const std::vector<uint8_t> file = Write(l, kWidth, kHeight, samples);
    WriteFileBytes(folder_ + "/in.tif", file);
    const std::string what = std::to_string(l.channels) + " channels, " + std::to_string(l.bits) +
                             " bits" + (l.tiled ? ", tiles" : "");
    std::string out;
    ASSERT_EQ(Shell("'" SEPIA_TOOL_PATH "' --no-tone in.tif -o out.bgra", &out), 0) << out;
    // The raw output is the pixel bytes alone, so it can be compared directly with a decode that
    // makes the colour straight.
    EXPECT_EQ(ReadFileBytes(folder_ + "/out.bgra"), PixelBytes(Decode(file))) << what;
    std::vector<std::string> notes;
    // TIFF output keeps premultiplied colour, so its reference is decoded with it kept and encoded
    // with the default compression, as the command is given no other.
    const Image kept = Decode(file, true);
    const std::vector<uint8_t> whole = EncodedBytes(
        [&](std::FILE* f) { return EncodeTiff(kept, kDefaultTiffCompression, f); }, &notes);
    // The number of jobs must not show in the file: one and four have to give identical bytes.
    for (const char* threads : {"1", "4"}) {
      ASSERT_EQ(Shell(std::string("'" SEPIA_TOOL_PATH "' --jobs ") + threads +
                          " --no-tone in.tif -o out.tif",
                      &out),
                0)
          << out;
      EXPECT_EQ(ReadFileBytes(folder_ + "/out.tif"), whole) << what << ", " << threads;
    }
    // The braces keep the two redirections apart: the image goes to stdout.tif, and messages on
    // standard error to the file that Shell reads. Without them the redirection added by Shell
    // would come last and take the image as well.
    ASSERT_EQ(
        Shell("{ '" SEPIA_TOOL_PATH "' --no-tone --format tiff in.tif -o - >stdout.tif; }", &out),
        0)
        << out;
    EXPECT_EQ(ReadFileBytes(folder_ + "/stdout.tif"), whole) << what << ", standard output";
  }
}

// A file whose strips end early or do not decode fails with a reason,
// whether its output is written in strips or held, and leaves no output.
TEST_F(TiffLayouts, DamagedStripsFailAndLeaveNothing) {
  constexpr uint32_t kWidth = 64, kHeight = 90;
  Layout l{PHOTOMETRIC_RGB, 3, 8};
  // Rows come in strips of 3, so 90 rows make 30 strips, each compressed on its own.
  const std::vector<uint8_t> good = Write(l, kWidth, kHeight, Pattern(kWidth, kHeight, 3));
  // The last strip said to run past the end: its byte count (tag 279, SHORT,
  // out of line) patched in the little-endian directory libtiff wrote last.
  std::vector<uint8_t> truncated = good;
  auto u32 = [&](std::size_t at) {
    return uint32_t{truncated[at]} | uint32_t{truncated[at + 1]} << 8 |
           uint32_t{truncated[at + 2]} << 16 | uint32_t{truncated[at + 3]} << 24;
  };
  // A classic TIFF header holds the offset of its first directory at byte 4. The directory is a
  // 2-byte count followed by entries of 12 bytes: tag, type, count at 4 and value or offset at 8.
  const uint32_t ifd = u32(4);
  const uint32_t entries = truncated[ifd] | truncated[ifd + 1] << 8;
  bool patched = false;
  for (uint32_t i = 0; i < entries; ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    if ((truncated[entry] | truncated[entry + 1] << 8) != 279) continue;
    ASSERT_EQ(truncated[entry + 2], 3) << "SHORT byte counts";
    // The entry points to an array of 30 SHORTs, so the last one is 2 * 29 = 58 bytes into it.
    const std::size_t last = u32(entry + 8) + 2 * (u32(entry + 4) - 1);
    // Claims 65535 bytes for the last strip, more than the whole file has: its pixels are 17280
    // bytes before compression.
    truncated[last] = truncated[last + 1] = 0xFF;
    patched = true;
  }
  // Guards against a file without tag 279, which would be left undamaged and decode normally.
  ASSERT_TRUE(patched);
  std::vector<uint8_t> garbled = good;
  // Overwrites 200 bytes of strip data in the middle. The directory near the end stays readable,
  // so the failure comes from decoding and not from opening the file.
  std::fill(garbled.begin() + garbled.size() / 2, garbled.begin() + garbled.size() / 2 + 200, 0xFF);
  const struct {
    const char* name;
    const std::vector<uint8_t>& file;
  } kFiles[] = {{"truncated", truncated}, {"garbled", garbled}};
  for (const auto& f : kFiles) {
    // Written beside the output folder, which should stay empty.
    WriteFileBytes(folder_ + "/in.tif", f.file);
    // For the second file the folder already exists, which create_directory accepts without an
    // error.
    std::filesystem::create_directory(folder_ + "/out");
    for (const char* output : {"out/out.tif", "out/out.bgra", "out/out.png", "- --format tiff"}) {
      std::string out;
      EXPECT_EQ(Shell(std::string("'" SEPIA_TOOL_PATH "' in.tif -o ") + output, &out), 1)
          << f.name << " to " << output;
      EXPECT_NE(out.find("in.tif: cannot decode TIFF: cannot read the strip at row "),
                std::string::npos)
          << f.name << " to " << output << ": " << out;
      // For the output to "-", Shell collects image and messages in one file, so any image byte
      // written before the failure would stand ahead of the message.
      EXPECT_EQ(out.rfind("sepia: ", 0), 0u) << "nothing before the message: " << out;
      // An empty folder also rules out a temporary file left beside the output name.
      EXPECT_TRUE(std::filesystem::is_empty(folder_ + "/out")) << f.name << " to " << output;
    }
  }
}

TEST(NeedsBigTiff, WhenTheLargestFileCouldPassFourGibibytes) {
  // Has to be 64-bit, because 4 * kGiB does not fit in 32.
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const struct {
    // Both sizes count against the limit: 64 MiB below 4 GiB still fits when uncompressed, but not
    // with 60 MiB of metadata added. For LZW, 3 GiB may grow to 4.5 GiB, while the same amount in
    // Deflate stays below.
    uint64_t samples, metadata;
    TiffCompression compression;
    bool big;
  } kCases[] = {
      {1000, 0, TiffCompression::kNone, false},
      {4 * kGiB - 64 * (uint64_t{1} << 20), 0, TiffCompression::kNone, false},
      {4 * kGiB - 64 * (uint64_t{1} << 20), 60 * (uint64_t{1} << 20), TiffCompression::kNone, true},
      {4 * kGiB, 0, TiffCompression::kNone, true},
      {3 * kGiB, 0, TiffCompression::kLzw, true},  // LZW may grow it by half
      {3 * kGiB, 0, TiffCompression::kDeflate, false},
      {4 * kGiB - 16 * (uint64_t{1} << 20), 0, TiffCompression::kDeflate, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NeedsBigTiff(c.samples, c.metadata, c.compression), c.big)
        << c.samples << " + " << c.metadata << ", compression " << static_cast<int>(c.compression);
  }
}

}  // namespace
}  // namespace sepia
