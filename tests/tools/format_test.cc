// TIFF and WebP: what libtiff and libwebp write, read back as the tool
// holds it; refusals; and the tool's own files, metadata included.
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/image_files.h"
#include "tools/tiff_codec.h"
#include "tools/webp_codec.h"

namespace sepia {
namespace {

constexpr uint32_t kWidth = 37;  // not a whole number of tiles
constexpr uint32_t kHeight = 21;

// One TIFF page as libtiff writes it: tags set by `tags`, each row from
// `row` (the samples of row y).
struct TiffPage {
  std::function<void(TIFF*)> tags;
  std::function<std::vector<uint8_t>(uint32_t y)> row;
  bool tiled = false;
};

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
      const std::size_t pixel = static_cast<std::size_t>(tile_bytes) / 256;
      for (uint32_t ty = 0; ty < kHeight; ty += 16) {
        for (uint32_t tx = 0; tx < kWidth; tx += 16) {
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
        std::vector<uint8_t> row = page.row(y);
        TIFFWriteScanline(tif, row.data(), y, 0);
      }
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return ReadFileBytes(path);
}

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
        const uint16_t v = static_cast<uint16_t>(Value(x, y, c) << 8 | (x & 0x7F));
        row.insert(row.end(), reinterpret_cast<const uint8_t*>(&v),
                   reinterpret_cast<const uint8_t*>(&v) + 2);
      }
    }
  }
  return row;
}

std::function<void(TIFF*)> Tags(uint16_t photometric, uint16_t bits, uint16_t samples,
                                uint16_t compression, int extra = -1) {
  return [=](TIFF* tif) {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    if (extra >= 0) {
      const uint16_t kind = static_cast<uint16_t>(extra);
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
  };
}

Image Decode(const std::vector<uint8_t>& file) {
  return DecodeTiff(file.data(), file.size(), DecodeOptions{});
}

// 16-bit v reduced as libpng does.
uint8_t Scaled(uint8_t high, uint8_t low) {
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
  for (const auto& c : kCases) {
    const int channels = c.channels, bits = c.bits;
    const TiffPage page{Tags(c.photometric, static_cast<uint16_t>(bits),
                             static_cast<uint16_t>(channels), c.compression, c.extra),
                        [=](uint32_t y) { return Row(y, channels, bits); }, c.tiled};
    const bool associated = c.extra == EXTRASAMPLE_ASSOCALPHA;
    const Image image = Decode(MakeTiff({page}));
    ASSERT_EQ(image.width, static_cast<int32_t>(kWidth)) << c.name;
    ASSERT_EQ(image.height, static_cast<int32_t>(kHeight)) << c.name;
    EXPECT_EQ(image.has_alpha, c.channels == 4) << c.name;
    EXPECT_EQ(image.associated_alpha, associated) << c.name;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const uint8_t* p = image.pixels.get() + 4 * (y * kWidth + x);
        auto expected = [&](int c_index) {
          const int cc = c.channels == 1 ? 0 : c_index;
          return c.bits == 8 ? Value(x, y, cc) : Scaled(Value(x, y, cc), x & 0x7F);
        };
        const uint8_t want[4] = {expected(2), expected(1), expected(0),
                                 c.channels == 4 ? Value(x, y, 3) : uint8_t{0xFF}};
        ASSERT_EQ(std::memcmp(p, want, 4), 0) << c.name << " at " << x << ", " << y;
      }
    }
  }
}

TEST(DecodeTiff, PaletteThroughTheRgbaReader) {
  std::vector<uint16_t> red(256), green(256), blue(256);
  for (int i = 0; i < 256; ++i) {
    red[i] = static_cast<uint16_t>(i * 257);
    green[i] = static_cast<uint16_t>((255 - i) * 257);
    blue[i] = static_cast<uint16_t>((i * 3 & 0xFF) * 257);
  }
  TiffPage page{[&](TIFF* tif) {
                  Tags(PHOTOMETRIC_PALETTE, 8, 1, COMPRESSION_LZW)(tif);
                  TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
                },
                [](uint32_t y) { return Row(y, 1, 8); }};
  const Image image = Decode(MakeTiff({page}));
  const uint8_t* p = image.pixels.get() + 4 * (3 * kWidth + 5);
  const uint8_t i = Value(5, 3, 0);
  EXPECT_EQ(p[2], i);
  EXPECT_EQ(p[1], 255 - i);
  EXPECT_EQ(p[0], i * 3 & 0xFF);
  EXPECT_EQ(p[3], 0xFF);
}

TEST(DecodeTiff, RefusesWhatItCannotToneWithAReason) {
  const auto grey = [](uint32_t y) { return Row(y, 1, 8); };
  const TiffPage plain{Tags(PHOTOMETRIC_MINISBLACK, 8, 1, COMPRESSION_NONE), grey};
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
      {{plain, plain, plain},
       "multi-page TIFF (3 pages) is not supported; split it into one file per page"},
  };
  for (const auto& c : kCases) {
    const std::vector<uint8_t> file = MakeTiff(c.pages);
    try {
      Decode(file);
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
  image.density = PixelDensity{PixelDensity::Unit::kPerInch, 300, 150};
  return image;
}

TEST(EncodeTiff, EveryCompressionGivesTheBytesAndMetadataBack) {
  for (TiffCompression compression :
       {TiffCompression::kNone, TiffCompression::kLzw, TiffCompression::kDeflate}) {
    for (bool associated : {false, true}) {
      Image image = WithMetadata(true);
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
      EXPECT_EQ(back.tiff_orientation, std::optional<uint16_t>(6));
      ASSERT_TRUE(back.density.has_value());
      EXPECT_EQ(back.density->unit, PixelDensity::Unit::kPerInch);
      EXPECT_EQ(back.density->x, 300u);
      EXPECT_EQ(back.density->y, 150u);
      EXPECT_EQ(notes, std::vector<std::string>{
                           "TIFF output keeps no EXIF block; the orientation is kept as its tag"});
    }
  }
}

Image DecodeWebpBytes(const std::vector<uint8_t>& file) {
  return DecodeWebp(file.data(), file.size(), DecodeOptions{});
}

TEST(EncodeWebp, LosslessKeepsEveryByteAndTheMetadata) {
  for (bool alpha : {false, true}) {
    Image image = WithMetadata(alpha);
    if (alpha) image.pixels[3] = 0;  // colour under a transparent pixel is kept too
    const std::vector<uint8_t> file = Encoded([&](std::FILE* f) {
      return EncodeWebp(image, WebpSettings{90, true}, f);
    });
    const Image back = DecodeWebpBytes(file);
    EXPECT_EQ(back.has_alpha, alpha);
    std::vector<uint8_t> expected = PixelBytes(image);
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

TEST(DecodeWebp, RefusesAnimationAndDamage) {
  // Two frames through the animation encoder.
  WebPAnimEncoderOptions options;
  ASSERT_TRUE(WebPAnimEncoderOptionsInit(&options));
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(16, 16, &options);
  WebPConfig config;
  ASSERT_TRUE(WebPConfigInit(&config));
  for (int frame = 0; frame < 2; ++frame) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = picture.height = 16;
    picture.use_argb = 1;
    WebPPictureAlloc(&picture);
    for (int i = 0; i < 256; ++i)
      picture.argb[i] = 0xFF000000u | (frame ? 0xFF : 0xFF00) << (i % 3);
    ASSERT_TRUE(WebPAnimEncoderAdd(encoder, &picture, frame * 100, &config));
    WebPPictureFree(&picture);
  }
  WebPAnimEncoderAdd(encoder, nullptr, 200, nullptr);
  WebPData animation;
  WebPDataInit(&animation);
  ASSERT_TRUE(WebPAnimEncoderAssemble(encoder, &animation));
  const std::vector<uint8_t> animated(animation.bytes, animation.bytes + animation.size);
  WebPDataClear(&animation);
  WebPAnimEncoderDelete(encoder);

  const std::vector<uint8_t> still = Encoded([&](std::FILE* f) {
    return EncodeWebp(PatternImage(64, 64, false), WebpSettings{80, false}, f);
  });
  // The start code of the VP8 frame broken.
  std::vector<uint8_t> damaged = still;
  const uint8_t start_code[] = {0x9D, 0x01, 0x2A};
  const auto at = std::search(damaged.begin(), damaged.end(), start_code, start_code + 3);
  ASSERT_NE(at, damaged.end());
  *at ^= 0x55;
  const struct {
    std::vector<uint8_t> file;
    const char* message;
  } kCases[] = {
      {animated, "animated WebP is not supported"},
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
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
  }
}

}  // namespace
}  // namespace sepia
