// TIFF and WebP: what libtiff and libwebp write, read back as the tool
// holds it; refusals; and the tool's own files, metadata included.
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/metadata/exif_block.h"
#include "tools/metadata/exif_orientation.h"
#include "tools/formats/image_files.h"
#include "tools/formats/tiff/tiff_codec.h"
#include "tools/formats/webp/webp_codec.h"
#include "tools/metadata/exif_block.h"
#include "tools/metadata/exif_orientation.h"

namespace sepia {
namespace {

// Builds small images from position-dependent samples, runs them through the codecs and compares
// the results with values recomputed from the same formulas. For reading TIFF, libtiff writes a
// temporary file from a page description and its bytes go to the decoder. For writing, a pattern
// image with metadata is encoded into a temporary stream, taken back as bytes and decoded again.
// The EXIF tests share one set of camera tags, which is written, checked through libtiff, read
// back and then damaged at chosen bytes. Expected refusals are compared by the text of the
// exception.
constexpr uint32_t kWidth = 37;  // not a whole number of tiles
// With 16 by 16 tiles, 37 by 21 makes three columns (16, 16 and 5 pixels) and two rows (16 and 5),
// so tiles at the right and bottom edges are partly padding. With strips of 5 rows the fifth strip
// holds a single row.
constexpr uint32_t kHeight = 21;

// One TIFF page as libtiff writes it: tags set by `tags`, each row from
// `row` (the samples of row y).
struct TiffPage {
  // Runs after the size and planar layout are set and before the tile or strip size, so it must
  // not depend on the latter.
  std::function<void(TIFF*)> tags;
  std::function<std::vector<uint8_t>(uint32_t y)> row;
  bool tiled = false;
};

// Each page becomes one directory of the file. The data goes through a real file because libtiff
// opens it by path, and the bytes are read back once it is closed.
std::vector<uint8_t> MakeTiff(const std::vector<TiffPage>& pages) {
  const std::string path = MakeTempFolder() + "/fixture.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  for (const TiffPage& page : pages) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    page.tags(tif);
    if (page.tiled) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
      const tmsize_t tile_bytes = TIFFTileSize(tif);
      // A tile has 16 * 16 = 256 pixels, so the division gives bytes per pixel: 768 / 256 = 3 for
      // 8-bit RGB. This holds for whole-byte pixels, so tiled pages must not use packed samples
      // such as 4-bit grey.
      const std::size_t pixel = static_cast<std::size_t>(tile_bytes) / 256;
      for (uint32_t ty = 0; ty < kHeight; ty += 16) {
        for (uint32_t tx = 0; tx < kWidth; tx += 16) {
          // Zero-filled because edge tiles are stored at full size. In the last column, 5 of the
          // 16 pixels in each row are copied and the other 11 stay zero.
          std::vector<uint8_t> tile(static_cast<std::size_t>(tile_bytes), 0);
          for (uint32_t y = ty; y < std::min(kHeight, ty + 16); ++y) {
            const std::vector<uint8_t> row = page.row(y);
            for (uint32_t x = tx; x < std::min(kWidth, tx + 16); ++x) {
              std::memcpy(&tile[((y - ty) * 16 + (x - tx)) * pixel], &row[x * pixel], pixel);
            }
          }
          TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
        }
      }
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
      for (uint32_t y = 0; y < kHeight; ++y) {
        // A fresh, writable copy, since libtiff takes a non-const buffer and may alter it while
        // encoding.
        std::vector<uint8_t> row = page.row(y);
        TIFFWriteScanline(tif, row.data(), y, 0);
      }
    }
    // Ends this page, so the tags set in the next round go to a new directory instead of changing
    // this one.
    TIFFWriteDirectory(tif);
  }
  // Closing flushes what libtiff still buffers, so it has to come before the file is read.
  TIFFClose(tif);
  return ReadFileBytes(path);
}

// Wraps modulo 256, and the channel step of 71 keeps the channels of a pixel apart, so swapped
// channels show up. At x = 5, y = 3 the four channels are 74, 145, 216 and 287 - 256 = 31.
uint8_t Value(uint32_t x, uint32_t y, int c) {
  return static_cast<uint8_t>(x * 7 + y * 13 + c * 71);
}

// Samples of row y: `channels` bytes per pixel (or 16-bit samples, the
// high byte the 8-bit value and the low byte x).
std::vector<uint8_t> Row(uint32_t y, int channels, int bits) {
  std::vector<uint8_t> row;
  for (uint32_t x = 0; x < kWidth; ++x) {
    for (int c = 0; c < channels; ++c) {
      if (bits == 8) {
        row.push_back(Value(x, y, c));
      } else {
        // At x = 5, y = 3, channel 0 this is 74 << 8 | 5, or 0x4A05. The non-zero low byte makes
        // the reduction to 8 bits depend on both halves of the sample.
        const uint16_t v = static_cast<uint16_t>(Value(x, y, c) << 8 | (x & 0x7F));
        // The bytes go in the machine's own order, which is how libtiff expects 16-bit samples in
        // memory.
        row.insert(row.end(), reinterpret_cast<const uint8_t*>(&v),
                   reinterpret_cast<const uint8_t*>(&v) + 2);
      }
    }
  }
  return row;
}

// Returns a setter that holds its arguments by value, so it can outlive the call and be stored in
// a TiffPage or called from a larger setter. A negative `extra` leaves the extra-samples tag
// unset.
std::function<void(TIFF*)> Tags(uint16_t photometric, uint16_t bits, uint16_t samples,
                                uint16_t compression, int extra = -1) {
  return [=](TIFF* tif) {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    if (extra >= 0) {
      const uint16_t kind = static_cast<uint16_t>(extra);
      // Comes after the sample count is set, because libtiff refuses more extra samples than the
      // pixel has samples.
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
  };
}

// The samples as stored, premultiplied colour kept, as for TIFF output.
Image Decode(const std::vector<uint8_t>& file, int threads = 1) {
  DecodeOptions options;
  options.keep_associated_alpha = true;
  options.threads = threads;
  return DecodeTiff(file.data(), file.size(), options);
}

// 16-bit v reduced as libpng does.
uint8_t Scaled(uint8_t high, uint8_t low) {
  // Rounds v * 255 / 65535 to the nearest integer in 32-bit arithmetic. 0x4A05 gives (18949 * 255
  // + 32895) >> 16 = 74, the high byte, but 0xFF00 gives 254, so simply dropping the low byte
  // would not match.
  return static_cast<uint8_t>(((high << 8 | low) * 255u + 32895u) >> 16);
}

TEST(DecodeTiff, LayoutsAndCompressions) {
  const struct {
    const char* name;
    uint16_t photometric, compression;
    int channels;  // 1 grey, 3 RGB, 4 RGBA, as stored
    int bits;
    int extra;  // the kind of the fourth sample, or -1
    bool tiled;
  } kCases[] = {
      {"grey 8 none", PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, 8, -1, false},
      {"grey 16 deflate", PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 1, 16, -1, false},
      {"rgb 8 lzw tiles", PHOTOMETRIC_RGB, COMPRESSION_LZW, 3, 8, -1, true},
      {"rgb 16 packbits", PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, 3, 16, -1, false},
      {"rgba unassociated", PHOTOMETRIC_RGB, COMPRESSION_LZW, 4, 8, EXTRASAMPLE_UNASSALPHA, false},
      {"rgba associated tiles", PHOTOMETRIC_RGB, COMPRESSION_NONE, 4, 8, EXTRASAMPLE_ASSOCALPHA,
       true},
  };
  // The same file is decoded with one and with three threads and must give the same pixels. The
  // names go into the failure messages, as one test covers all the layouts.
  for (const auto& c : kCases) {
    const int channels = c.channels, bits = c.bits;
    const TiffPage page{Tags(c.photometric, static_cast<uint16_t>(bits),
                             static_cast<uint16_t>(channels), c.compression, c.extra),
                        [=](uint32_t y) { return Row(y, channels, bits); }, c.tiled};
    const bool associated = c.extra == EXTRASAMPLE_ASSOCALPHA;
    const std::vector<uint8_t> file = MakeTiff({page});
    // Strips and rows of tiles decoded on several threads at once, too.
    for (int threads : {1, 3}) {
      const Image image = Decode(file, threads);
      SCOPED_TRACE(threads);
      ASSERT_EQ(image.width, static_cast<int32_t>(kWidth)) << c.name;
      ASSERT_EQ(image.height, static_cast<int32_t>(kHeight)) << c.name;
      EXPECT_EQ(image.has_alpha, c.channels == 4) << c.name;
      EXPECT_EQ(image.associated_alpha, associated) << c.name;
      for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
          // Decoded pixels take four bytes in the order blue, green, red, alpha, and rows follow
          // each other without padding.
          const uint8_t* p = image.pixels.get() + 4 * (y * kWidth + x);
          auto expected = [&](int c_index) {
            // Grey has one stored sample, which is expected in all three colour bytes.
            const int cc = c.channels == 1 ? 0 : c_index;
            return c.bits == 8 ? Value(x, y, cc) : Scaled(Value(x, y, cc), x & 0x7F);
          };
          // For RGBA at x = 5, y = 3 the bytes are 216, 145, 74, 31. Alpha is compared unscaled
          // because the four-channel cases are 8-bit. The associated case expects the stored
          // colours too, neither divided by alpha nor clamped to it.
          const uint8_t want[4] = {expected(2), expected(1), expected(0),
                                   c.channels == 4 ? Value(x, y, 3) : uint8_t{0xFF}};
          ASSERT_EQ(std::memcmp(p, want, 4), 0) << c.name << " at " << x << ", " << y;
        }
      }
    }
  }
}

TEST(DecodeTiff, PaletteThroughTheRgbaReader) {
  // TIFF colour maps hold 16-bit values. Multiplying by 257 repeats the byte in both halves (0xFF
  // becomes 0xFFFF), so the reduction to 8 bits gives the original byte back.
  std::vector<uint16_t> red(256), green(256), blue(256);
  for (int i = 0; i < 256; ++i) {
    red[i] = static_cast<uint16_t>(i * 257);
    green[i] = static_cast<uint16_t>((255 - i) * 257);
    blue[i] = static_cast<uint16_t>((i * 3 & 0xFF) * 257);
  }
  TiffPage page{[&](TIFF* tif) {
                  Tags(PHOTOMETRIC_PALETTE, 8, 1, COMPRESSION_LZW)(tif);
                  // Set after the bits per sample, from which libtiff takes the length of the
                  // three tables: 1 << 8 = 256 entries each.
                  TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
                },
                [](uint32_t y) { return Row(y, 1, 8); }};
  const Image image = Decode(MakeTiff({page}));
  // The pixel at x = 5, y = 3 has index 74, so red is 74, green 255 - 74 = 181 and blue 74 * 3 =
  // 222. Three different curves reveal a swapped channel, which a grey ramp would hide.
  const uint8_t* p = image.pixels.get() + 4 * (3 * kWidth + 5);
  const uint8_t i = Value(5, 3, 0);
  EXPECT_EQ(p[2], i);
  EXPECT_EQ(p[1], 255 - i);
  EXPECT_EQ(p[0], i * 3 & 0xFF);
  EXPECT_EQ(p[3], 0xFF);
}

TEST(DecodeTiff, RefusesWhatItCannotToneWithAReason) {
  // Each case is a valid file that libtiff can write but the decoder must refuse. In the last one,
  // four 4-bit samples make 2 bytes per pixel, hence rows of 2 * kWidth bytes.
  const struct {
    std::vector<TiffPage> pages;
    const char* message;
  } kCases[] = {
      {{{Tags(PHOTOMETRIC_SEPARATED, 8, 4, COMPRESSION_NONE),
         [](uint32_t y) { return Row(y, 4, 8); }}},
       "CMYK TIFF is not supported"},
      {{{Tags(PHOTOMETRIC_CIELAB, 8, 3, COMPRESSION_NONE),
         [](uint32_t y) { return Row(y, 3, 8); }}},
       "Lab TIFF is not supported"},
      {{{[](TIFF* tif) {
           Tags(PHOTOMETRIC_MINISBLACK, 32, 1, COMPRESSION_NONE)(tif);
           TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
         },
         [](uint32_t) { return std::vector<uint8_t>(4 * kWidth, 0); }}},
       "floating-point TIFF is not supported"},
      // A layout libtiff's RGBA reader cannot handle, with its reason.
      {{{Tags(PHOTOMETRIC_RGB, 4, 4, COMPRESSION_NONE, EXTRASAMPLE_UNASSALPHA),
         [](uint32_t) { return std::vector<uint8_t>(2 * kWidth, 0x5A); }}},
       "cannot decode TIFF: cannot read the pixels: Sorry, can not handle image"},
  };
  for (const auto& c : kCases) {
    const std::vector<uint8_t> file = MakeTiff(c.pages);
    try {
      Decode(file);
      // Reached when no exception was thrown. Without it, a file that decodes by mistake would
      // pass the test.
      ADD_FAILURE() << "decoded: " << c.message;
    } catch (const ImageError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// The tool's own files in both formats, through a temporary file.
std::vector<uint8_t> Encoded(const std::function<std::vector<std::string>(std::FILE*)>& encode) {
  std::FILE* file = std::tmpfile();
  encode(file);
  // The size is the stream position after encoding, so the encoder must leave the position at the
  // end of its output, even if it went back to patch an earlier field.
  std::vector<uint8_t> bytes(static_cast<std::size_t>(std::ftell(file)));
  std::rewind(file);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
  return bytes;
}

Image WithMetadata(bool alpha) {
  Image image = PatternImage(kWidth, kHeight, alpha);
  image.icc_profile = TestIccProfile();
  image.exif = TestExif();  // orientation 6
  image.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  // The two densities differ so that swapping them would be noticed.
  image.density = PixelDensity{PixelDensity::Unit::kPerInch, 300, 150};
  return image;
}

TEST(EncodeTiff, EveryCompressionGivesTheBytesAndMetadataBack) {
  for (TiffCompression compression :
       {TiffCompression::kNone, TiffCompression::kLzw, TiffCompression::kDeflate}) {
    for (bool associated : {false, true}) {
      Image image = WithMetadata(true);
      // The flag alone changes and the pixel bytes stay the same, so the encoder must record the
      // kind of alpha without converting the colours.
      image.associated_alpha = associated;
      std::vector<std::string> notes;
      const std::vector<uint8_t> file =
          Encoded([&](std::FILE* f) { return notes = EncodeTiff(image, compression, f); });
      const Image back = Decode(file);
      EXPECT_EQ(PixelBytes(back), PixelBytes(image));
      EXPECT_TRUE(back.has_alpha);
      EXPECT_EQ(back.associated_alpha, associated);
      EXPECT_EQ(back.icc_profile, image.icc_profile);
      EXPECT_EQ(back.xmp, image.xmp);
      // The orientation reaches the file through the EXIF block and comes back twice: as the
      // TIFF's own tag here and inside the rebuilt block below.
      EXPECT_EQ(back.tiff_orientation, std::optional<uint16_t>(6));
      ASSERT_TRUE(back.density.has_value());
      EXPECT_EQ(back.density->unit, PixelDensity::Unit::kPerInch);
      EXPECT_EQ(back.density->x, 300u);
      EXPECT_EQ(back.density->y, 150u);
      EXPECT_EQ(back.exif, image.exif) << "the orientation, as the block held it";
      EXPECT_TRUE(notes.empty());
    }
  }
}

// Strips are compressed on several threads and written in order: the bytes
// are those of one thread, whether the rows come at once or in steps that
// split strips (203 rows: three strips of 64 and one of 11), and they read
// back as the pixels.
TEST(EncodeTiff, StripsOnSeveralThreadsGiveTheBytesOfOne) {
  for (TiffCompression compression :
       {TiffCompression::kNone, TiffCompression::kLzw, TiffCompression::kDeflate}) {
    for (bool alpha : {false, true}) {
      const Image image = PatternImage(150, 203, alpha);
      const std::string name =
          std::to_string(static_cast<int>(compression)) + (alpha ? " with alpha" : "");
      const std::vector<uint8_t> one =
          Encoded([&](std::FILE* f) { return EncodeTiff(image, compression, f, {}, 1); });
      // One thread gives the reference bytes. Comparing whole files also covers strip offsets and
      // order, which a comparison of decoded pixels would miss.
      EXPECT_EQ(Encoded([&](std::FILE* f) { return EncodeTiff(image, compression, f, {}, 4); }),
                one)
          << name;
      SaveOptions save;
      save.tiff_compression = compression;
      EncodeContext context;
      context.threads = 3;
      const std::vector<uint8_t> stepped = Encoded([&](std::FILE* f) {
        const std::unique_ptr<StripWriter> strips =
            TiffFormat().write_strips(image, save, context, f);
        int32_t first = 0;
        // The steps add up to 203 and end at rows 1, 71, 134 and 203, while strips end at 64, 128
        // and 192. Each later call therefore starts inside a strip that the one before it left
        // unfinished.
        for (int32_t count : {1, 70, 63, 69}) {
          strips->Write(image.pixels.get() + 4 * std::size_t(image.width) * first, count);
          first += count;
        }
        // Comes after the last Write, when the full height has been handed over, and returns the
        // notes as EncodeTiff does.
        return strips->Finish();
      });
      EXPECT_EQ(stepped, one) << name;
      EXPECT_EQ(PixelBytes(Decode(one)), PixelBytes(image)) << name;
    }
  }
}

// A contiguous strip too large to hold decoded beside the image is read row
// by row, to the same pixels.
TEST(DecodeTiff, OneStripOfTheWholeImage) {
  constexpr uint32_t kSide = 2400;  // 17 MB of RGB in one strip
  const std::string folder = MakeTempFolder();
  const std::string path = folder + "/one-strip.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
  // Puts the whole height into one strip, which is what makes this file different from the small
  // fixtures.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kSide);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  Tags(PHOTOMETRIC_RGB, 8, 3, COMPRESSION_NONE)(tif);
  std::vector<uint8_t> samples(3 * std::size_t{kSide} * kSide);
  // One row further on, i grows by 7200 and the value by 7200 * 7 + 7200 / 5 = 51840, which is 128
  // modulo 256. Every sample thus differs from the one above it, and a row read in place of its
  // neighbour is caught.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7 + i / 5);
  ASSERT_GT(TIFFWriteEncodedStrip(tif, 0, samples.data(), static_cast<tmsize_t>(samples.size())),
            0);
  // Closing also writes the directory, so this single page needs no separate call for it.
  TIFFClose(tif);
  const Image image = Decode(ReadFileBytes(path));
  // The file goes first, since rmdir removes only an empty folder.
  std::remove(path.c_str());
  rmdir(folder.c_str());
  ASSERT_EQ(image.width, static_cast<int32_t>(kSide));
  for (std::size_t i = 0; i < samples.size() / 3; ++i) {
    const uint8_t* p = image.pixels.get() + 4 * i;
    // Asserted rather than expected, so a broken decoder reports the first bad pixel and not
    // millions of them.
    ASSERT_TRUE(p[2] == samples[3 * i] && p[1] == samples[3 * i + 1] &&
                p[0] == samples[3 * i + 2] && p[3] == 0xFF)
        << "pixel " << i;
  }
}

// EXIF entries as a camera writes them.
ExifEntry Ascii(uint16_t tag, const std::string& text) {
  // The range takes in the terminating NUL, which EXIF counts as part of the text: "Acme" has a
  // count of 5.
  const std::vector<uint8_t> value(text.c_str(), text.c_str() + text.size() + 1);
  return {tag, kExifAscii, static_cast<uint32_t>(value.size()), value};
}
// Adds no terminator, so the count is exactly the number of bytes given.
ExifEntry Bytes(uint16_t tag, uint16_t type, const std::string& bytes) {
  return {tag, type, static_cast<uint32_t>(bytes.size()), {bytes.begin(), bytes.end()}};
}
// Little-endian integers of `size` bytes, or rationals (pairs of LONGs).
ExifEntry Numbers(uint16_t tag, uint16_t type, int size, const std::vector<uint32_t>& numbers) {
  ExifEntry e{tag, type, static_cast<uint32_t>(numbers.size()), {}};
  for (uint32_t n : numbers) {
    for (int i = 0; i < size; ++i) e.value.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  // A rational is two numbers but one value: {1, 250} fills 8 bytes and has a count of 1. `size`
  // must be 4 for this type.
  if (type == kExifRational) e.count /= 2;
  return e;
}

// The entries are in ascending tag order, as TIFF directories require. Tests depend on their
// positions and number: ISO at index 2 of the Exif list, the two entries TIFF cannot hold at 6 and
// 7, and 5, 10 and 4 entries in the three lists.
ExifTags CameraTags() {
  ExifTags tags;
  tags.ifd0 = {Ascii(0x010F, "Acme"), Ascii(0x0110, "Z 9"), Numbers(0x0112, kExifShort, 2, {6}),
               Ascii(0x0132, "2024:05:06 07:08:09"), Ascii(0x8298, "(c) A. Person")};
  tags.exif = {
      Numbers(0x829A, kExifRational, 4, {1, 250}),                         // ExposureTime
      Numbers(0x829D, kExifRational, 4, {56, 10}),                         // FNumber
      Numbers(0x8827, kExifLong, 4, {800}),                                // ISO, as a LONG
      Bytes(0x9000, kExifUndefined, "0232"),                               // ExifVersion
      Ascii(0x9003, "2024:05:06 07:08:09"),                                // DateTimeOriginal
      Bytes(0x9286, kExifUndefined, std::string("ASCII\0\0\0hello", 13)),  // UserComment
      Numbers(0x9999, kExifShort, 2, {1}),                                 // unknown to libtiff
      Numbers(0xA404, kExifRational, 4, {0, 0}),                           // DigitalZoomRatio: 0/0
      Numbers(0xA432, kExifRational, 4, {24, 1, 70, 1, 28, 10, 28, 10}),   // LensSpecification
      Ascii(0xA434, "24-70mm f/2.8"),                                      // LensModel
  };
  // The explicit length keeps the zero bytes. Built from the literal alone, the string would stop
  // at the first NUL and hold 2 of the 4 version bytes. The latitude below is 51 degrees, 30
  // minutes and 1225 / 100 = 12.25 seconds.
  tags.gps = {Bytes(0x0000, kExifByte, std::string("\2\3\0\0", 4)), Ascii(0x0001, "N"),
              Numbers(0x0002, kExifRational, 4, {51, 1, 30, 1, 1225, 100}),
              Numbers(0x0006, kExifRational, 4, {123, 10})};
  return tags;
}

// Returns the first match, or null if there is none. The pointer refers into the vector and is
// valid only as long as that is unchanged.
const ExifEntry* Find(const std::vector<ExifEntry>& entries, uint16_t tag) {
  for (const ExifEntry& e : entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

// That `entries` hold each of `expected`, the same values of the same type
// (rationals as numbers: libtiff keeps them as floating point).
void ExpectHeld(const std::vector<ExifEntry>& entries, const std::vector<ExifEntry>& expected) {
  for (const ExifEntry& e : expected) {
    SCOPED_TRACE(e.tag);
    const ExifEntry* found = Find(entries, e.tag);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->count, e.count);
    double want = 0, got = 0;
    if (e.type == kExifRational) {
      for (uint32_t i = 0; i < e.count; ++i) {
        ASSERT_TRUE(found->Number(i, &got) && e.Number(i, &want));
        // The tolerance is relative to the value. 28/10 kept as a float is off by about 5e-8, well
        // within 2.8e-6, while an expected zero has to match exactly.
        EXPECT_NEAR(got, want, 1e-6 * want);
      }
    } else {
      EXPECT_EQ(found->value, e.value);
    }
  }
}

TEST(TiffExif, CameraTagsWrittenWhereLibtiffAndTheReaderFindThem) {
  Image image = PatternImage(kWidth, kHeight, false);
  image.exif = ExifBlockOf(CameraTags());
  std::vector<std::string> notes;
  const std::vector<uint8_t> file =
      Encoded([&](std::FILE* f) { return notes = EncodeTiff(image, TiffCompression::kLzw, f); });
  // The tag without a known name is reported by number, the other by name, both in a single note.
  EXPECT_EQ(notes, std::vector<std::string>{
                       "EXIF partly dropped: tags TIFF cannot hold (0x9999, DigitalZoomRatio)"});

  // libtiff: IFD0's own tags, and the Exif and GPS IFDs it links to.
  const std::string path = MakeTempFolder() + "/exif.tif";
  WriteFileBytes(path, file);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  char* text = nullptr;
  ASSERT_EQ(TIFFGetField(tif, TIFFTAG_MODEL, &text), 1);
  EXPECT_STREQ(text, "Z 9");
  uint16_t orientation = 0;
  ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation), 1);
  EXPECT_EQ(orientation, 6);
  // TIFFGetField writes through untyped pointers, so the variables must have the type libtiff uses
  // for the tag, here 64-bit offsets. Both are fetched now because reading the Exif directory
  // replaces IFD0 as the current one.
  uint64_t exif_ifd = 0, gps_ifd = 0;
  ASSERT_EQ(TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif_ifd), 1);
  ASSERT_EQ(TIFFGetField(tif, TIFFTAG_GPSIFD, &gps_ifd), 1);
  ASSERT_EQ(TIFFReadEXIFDirectory(tif, exif_ifd), 1);
  float exposure = 0;
  ASSERT_EQ(TIFFGetField(tif, EXIFTAG_EXPOSURETIME, &exposure), 1);
  EXPECT_FLOAT_EQ(exposure, 1.0f / 250);
  uint16_t iso_count = 0;
  uint16_t* iso = nullptr;
  ASSERT_EQ(TIFFGetField(tif, EXIFTAG_ISOSPEEDRATINGS, &iso_count, &iso), 1);
  ASSERT_EQ(iso_count, 1);
  EXPECT_EQ(iso[0], 800);
  // Uses the offset saved earlier, as the Exif directory that is current at this point does not
  // hold the GPS link.
  ASSERT_EQ(TIFFReadGPSDirectory(tif, gps_ifd), 1);
  double* latitude = nullptr;
  ASSERT_EQ(TIFFGetField(tif, GPSTAG_LATITUDE, &latitude), 1);
  EXPECT_DOUBLE_EQ(latitude[2], 12.25);
  TIFFClose(tif);

  // The tool's reader: the same tags in a block for the other formats, ISO
  // now the SHORT that libtiff writes.
  const Image back = Decode(file);
  // What was dropped on writing is not in the file, so reading it has nothing to report.
  EXPECT_TRUE(back.read_notes.empty());
  const ExifTags read = ReadExifTags(back.exif.data(), back.exif.size());
  ExifTags expected = CameraTags();
  // Removes indexes 6 and 7, the unknown tag and the 0/0 rational. Index 2, replaced next, lies
  // before them and does not move.
  expected.exif.erase(expected.exif.begin() + 6, expected.exif.begin() + 8);  // dropped
  expected.exif[2] = Numbers(0x8827, kExifShort, 2, {800});
  ExpectHeld(read.ifd0, expected.ifd0);
  ExpectHeld(read.exif, expected.exif);
  ExpectHeld(read.gps, expected.gps);
  EXPECT_EQ(read.damaged, 0u);
  EXPECT_EQ(ExifOrientation(back.exif.data(), back.exif.size()), 6);
}

TEST(TiffExif, ReadFromEitherByteOrderWithoutTheThumbnail) {
  const std::vector<uint8_t> thumbnail(300, 0xD8);
  for (bool little : {true, false}) {
    const std::vector<uint8_t> block = MakeExif(little, 8, 40, thumbnail);
    const ExifTags tags = ReadExifTags(block.data(), block.size());
    ASSERT_EQ(tags.ifd0.size(), 1u);
    // Values come out little-endian whichever order the block used, so the orientation 8 is {8, 0}
    // in both rounds.
    EXPECT_EQ(tags.ifd0[0].value, (std::vector<uint8_t>{8, 0})) << "little-endian";
    ASSERT_EQ(tags.exif.size(), 1u);
    EXPECT_EQ(tags.exif[0].count, 40u);
    EXPECT_TRUE(tags.gps.empty());
    EXPECT_EQ(tags.damaged, 0u);
    const std::vector<uint8_t> rebuilt = ExifBlockOf(tags);
    // The rebuilt block must shrink by more than the 300 thumbnail bytes.
    EXPECT_LT(rebuilt.size(), block.size() - thumbnail.size());
    EXPECT_EQ(ExifOrientation(rebuilt.data(), rebuilt.size()), 8);
    EXPECT_EQ(ReadExifTags(rebuilt.data(), rebuilt.size()).exif[0].value, tags.exif[0].value);
  }
}

// The offset of the Exif IFD in a little-endian TIFF the tool wrote, and
// where IFD0 gives it.
std::size_t U32At(const std::vector<uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::size_t>(b[at + 3]) << 24;
}
std::size_t ExifLinkField(const std::vector<uint8_t>& tiff) {
  const std::size_t ifd0 = U32At(tiff, 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(tiff[ifd0] | tiff[ifd0 + 1] << 8); ++i) {
    // The directory starts with a 2-byte count, followed by 12-byte entries: tag, type, count,
    // then the value or offset at byte 8. With IFD0 at 8, the third entry starts at 8 + 2 + 24 =
    // 34 and its value field at 42.
    const std::size_t entry = ifd0 + 2 + 12 * i;
    if ((tiff[entry] | tiff[entry + 1] << 8) == 0x8769) return entry + 8;
  }
  // Zero means no link was found. It cannot be mistaken for a field position, because the file
  // header is there.
  return 0;
}

TEST(TiffExif, DamagedExifIfdIsDroppedWithANoteAndTheImageDecodes) {
  Image image = PatternImage(kWidth, kHeight, false);
  image.exif = ExifBlockOf(CameraTags());
  const std::vector<uint8_t> good =
      Encoded([&](std::FILE* f) { return EncodeTiff(image, TiffCompression::kNone, f); });
  const std::size_t link = ExifLinkField(good);
  ASSERT_NE(link, 0u);
  const std::size_t exif_ifd = U32At(good, link);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> damage;
    std::size_t exif_entries;  // of the 8 the file holds
  };
  // Each case changes a byte or two at a known place. Setting the link's top byte moves it beyond
  // 2 GB, and a count of 0xFFFF claims 786420 bytes of entries; both lose the whole directory. The
  // others spoil one entry each: the type of the first, and the top byte of the second's count,
  // which then exceeds a billion values.
  const Case cases[] = {
      {"link past the end", [&](std::vector<uint8_t>* f) { (*f)[link + 3] = 0x7F; }, 0},
      {"entry count past the end",
       [&](std::vector<uint8_t>* f) { (*f)[exif_ifd] = (*f)[exif_ifd + 1] = 0xFF; }, 0},
      {"an unknown type", [&](std::vector<uint8_t>* f) { (*f)[exif_ifd + 2 + 2] = 99; }, 7},
      {"values past the end", [&](std::vector<uint8_t>* f) { (*f)[exif_ifd + 2 + 12 + 7] = 0x40; },
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an undamaged copy, so the damage does not add up.
    std::vector<uint8_t> file = good;
    c.damage(&file);
    const Image back = Decode(file);
    EXPECT_EQ(PixelBytes(back), PixelBytes(image));
    // The note is the same in all four cases: a directory lost as a whole counts as one damaged
    // entry, just like a single bad one.
    EXPECT_EQ(back.read_notes, std::vector<std::string>{"EXIF partly dropped: 1 damaged entry"});
    const ExifTags read = ReadExifTags(back.exif.data(), back.exif.size());
    EXPECT_EQ(read.exif.size(), c.exif_entries);
    // IFD0 and the GPS directory, which has its own link, must come through complete.
    EXPECT_EQ(read.gps.size(), 4u);
    EXPECT_EQ(read.ifd0.size(), 5u);
  }
}

TEST(TiffExif, ATiffsOwnTagsBecomeItsExif) {
  const std::vector<uint8_t> grey(kWidth);
  // Builds a setter for a plain grey page plus one tag, with tag 0 adding none. The value keeps
  // its own type, integer or string pointer, because TIFFSetField takes it as a variable argument.
  const auto with = [](uint32_t tag, auto value) {
    return [=](TIFF* t) {
      Tags(PHOTOMETRIC_MINISBLACK, 8, 1, COMPRESSION_NONE)(t);
      if (tag != 0) TIFFSetField(t, tag, value);
    };
  };
  struct Case {
    std::function<void(TIFF*)> tags;
    int orientation;
    // An empty string means EXIF is present but has no Model entry. An explicit orientation of 1,
    // the default, is expected to yield no EXIF, just like a file without the tag.
    const char* model;  // null: no EXIF at all
  } cases[] = {
      {with(0, 0), 1, nullptr},
      {with(TIFFTAG_ORIENTATION, 1), 1, nullptr},
      {with(TIFFTAG_ORIENTATION, 8), 8, ""},
      {with(TIFFTAG_MODEL, "Scanner"), 1, "Scanner"},
  };
  for (const Case& c : cases) {
    const Image image = Decode(MakeTiff({{c.tags, [&](uint32_t) { return grey; }}}));
    EXPECT_EQ(image.exif.empty(), c.model == nullptr);
    // Also called with an empty block, for which the answer has to be 1, the upright orientation.
    EXPECT_EQ(ExifOrientation(image.exif.data(), image.exif.size()), c.orientation);
    const ExifTags tags = ReadExifTags(image.exif.data(), image.exif.size());
    const ExifEntry* model = Find(tags.ifd0, 0x0110);
    EXPECT_EQ(model != nullptr, c.model != nullptr && *c.model != '\0');
    if (model != nullptr) {
      EXPECT_EQ(model->value, Ascii(0x0110, c.model).value);
    }
  }
}

Image DecodeWebpBytes(const std::vector<uint8_t>& file) {
  return DecodeWebp(file.data(), file.size(), DecodeOptions{});
}

TEST(EncodeWebp, LosslessKeepsEveryByteAndTheMetadata) {
  for (bool alpha : {false, true}) {
    Image image = WithMetadata(alpha);
    // Byte 3 is the alpha of the first pixel. A lossless encoder may normally discard colour that
    // cannot be seen, so this pins down that it is kept.
    if (alpha) image.pixels[3] = 0;  // colour under a transparent pixel is kept too
    const std::vector<uint8_t> file = Encoded([&](std::FILE* f) {
      return EncodeWebp(image, WebpSettings{90, true}, f);
    });
    const Image back = DecodeWebpBytes(file);
    EXPECT_EQ(back.has_alpha, alpha);
    std::vector<uint8_t> expected = PixelBytes(image);
    // Without alpha the fourth byte is not stored, so it is expected back as 0xFF whatever the
    // source held.
    if (!alpha) {
      for (std::size_t i = 3; i < expected.size(); i += 4) expected[i] = 0xFF;
    }
    EXPECT_EQ(PixelBytes(back), expected);
    EXPECT_EQ(back.icc_profile, image.icc_profile);
    EXPECT_EQ(back.exif, image.exif);
    EXPECT_EQ(back.xmp, image.xmp);
  }
}

TEST(EncodeWebp, QualityTradesSizeForLossyOutput) {
  const Image image = PatternImage(256, 256, false);
  // Starting from zero, the first round just requires a non-empty file. Each later one must be
  // strictly larger than the one before.
  std::size_t previous = 0;
  for (int quality : {10, 50, 95}) {
    const std::vector<uint8_t> file = Encoded([&](std::FILE* f) {
      return EncodeWebp(image, WebpSettings{quality, false}, f);
    });
    EXPECT_GT(file.size(), previous) << quality;
    previous = file.size();
    EXPECT_EQ(DecodeWebpBytes(file).width, 256);
  }
}

TEST(DecodeWebp, RefusesDamage) {
  const std::vector<uint8_t> still = Encoded([&](std::FILE* f) {
    return EncodeWebp(PatternImage(64, 64, false), WebpSettings{80, false}, f);
  });
  // The start code of the VP8 frame broken.
  std::vector<uint8_t> damaged = still;
  const uint8_t start_code[] = {0x9D, 0x01, 0x2A};
  const auto at = std::search(damaged.begin(), damaged.end(), start_code, start_code + 3);
  // The position is checked before it is dereferenced. The XOR then turns 0x9D into 0xC8, so the
  // signature no longer matches.
  ASSERT_NE(at, damaged.end());
  *at ^= 0x55;
  // The first 20 bytes are the 12-byte RIFF header and one 8-byte chunk header, with no image
  // data. The second case loses the last third of the file but keeps its headers, and has to fail
  // with a different message.
  const struct {
    std::vector<uint8_t> file;
    const char* message;
  } kCases[] = {
      {std::vector<uint8_t>(still.begin(), still.begin() + 20),
       "cannot decode WebP: file is truncated"},
      {std::vector<uint8_t>(still.begin(), still.end() - still.size() / 3),
       "cannot decode WebP: damaged image data"},
      {damaged, "cannot decode WebP: "},
  };
  for (const auto& c : kCases) {
    try {
      DecodeWebpBytes(c.file);
      ADD_FAILURE() << "decoded: " << c.message;
    } catch (const ImageError& error) {
      // Tests that the message starts with the expected text. The last case gives just the common
      // prefix, so any reason after it is accepted.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
  }
}

}  // namespace
}  // namespace sepia
