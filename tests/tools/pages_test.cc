// Files of several images through the command: every page of a multi-page
// TIFF and every frame of an animated WebP or PNG toned and written back
// with what each carries, damaged APNGs refused, a conversion that would
// keep only the first page or frame refused, and the memory of every page
// counted before a file starts.
#include <tiffio.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/formats/image_files.h"
#include "tools/formats/png/png_codec.h"
#include "tools/metadata/exif_block.h"
#include "tools/metadata/tiff_exif.h"
#include "tools/toner.h"

namespace sepia {
namespace {

constexpr int32_t kPreset = 3;

class Pages : public ToolFolderTest {
 protected:
  Pages() : ToolFolderTest(SEPIA_TOOL_PATH) {}
};

// The pixels of `image` toned by the engine.
std::vector<uint8_t> Toned(Image image) {
  static const std::unique_ptr<Toner> engine = MakeEngineToner();
  ToneImage(*engine, &image, kPreset, 1);
  return PixelBytes(image);
}

Image Copy(const Image& image) {
  Image copy;
  AllocatePixels(&copy, image.width, image.height);
  std::memcpy(copy.pixels.get(), image.pixels.get(), image.byte_count());
  copy.has_alpha = image.has_alpha;
  return copy;
}

// A TIFF page as libtiff writes it: RGB(A) from `image`, with page tags,
// the tags of an EXIF block and an ICC profile.
struct TiffPageFixture {
  Image image;
  const char* name;
  uint16_t number;
  std::vector<uint8_t> exif;
  std::vector<uint8_t> icc;
};

void WriteTiff(const std::string& path, const std::vector<TiffPageFixture>& pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  for (const TiffPageFixture& page : pages) {
    const Image& image = page.image;
    const uint16_t samples = image.has_alpha ? 4 : 3;
    TiffExifWriter exif(page.exif);
    ASSERT_TRUE(exif.WriteDirectories(tif));
    exif.SetImageTags(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (image.has_alpha) {
      const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, page.number, static_cast<uint16_t>(pages.size()));
    TIFFSetField(tif, TIFFTAG_PAGENAME, page.name);
    if (!page.icc.empty()) {
      TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(page.icc.size()),
                   page.icc.data());
    }
    std::vector<uint8_t> row(samples * static_cast<std::size_t>(image.width));
    for (int32_t y = 0; y < image.height; ++y) {
      const uint8_t* in = image.pixels.get() + 4 * static_cast<std::size_t>(image.width) * y;
      for (int32_t x = 0; x < image.width; ++x) {
        for (int c = 0; c < samples; ++c) row[x * samples + c] = in[4 * x + (c < 3 ? 2 - c : 3)];
      }
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
  }
  TIFFClose(tif);
}

TEST_F(Pages, EveryTiffPageIsTonedWithItsOwnSizeAlphaAndTags) {
  std::vector<TiffPageFixture> pages;
  // The back's profile is a grey one, which cannot describe RGB pixels.
  std::vector<uint8_t> grey = TestIccProfile();
  std::memcpy(grey.data() + 16, "GRAY", 4);
  pages.push_back(
      {PatternImage(9, 6, false), "front", 0, MakeExif(true, 1, 12, {}), TestIccProfile()});
  pages.push_back({PatternImage(5, 7, true), "back", 1, MakeExif(false, 1, 30, {}), grey});
  WriteTiff(folder_ + "/in.tif", pages);
  std::string out;
  ASSERT_EQ(Sepia("-p 3 in.tif -o out.tif", &out), 0) << out;
  EXPECT_NE(out.find("out.tif: grey ICC profile dropped"), std::string::npos) << out;
  const Image back = ReadImageFile(folder_ + "/out.tif", std::nullopt);
  ASSERT_EQ(back.later_pages.size(), 1u);
  const std::vector<const Image*> written = back.pages();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i].name);
    const Image& page = *written[i];
    EXPECT_EQ(page.width, pages[i].image.width);
    EXPECT_EQ(page.height, pages[i].image.height);
    EXPECT_EQ(page.has_alpha, pages[i].image.has_alpha);
    EXPECT_EQ(page.tiff_page.page_name, pages[i].name);
    EXPECT_EQ(page.tiff_page.subfile_type, static_cast<uint32_t>(FILETYPE_PAGE));
    ASSERT_TRUE(page.tiff_page.page_number);
    EXPECT_EQ((*page.tiff_page.page_number)[0], pages[i].number);
    EXPECT_EQ((*page.tiff_page.page_number)[1], 2);
    EXPECT_EQ(PixelBytes(page), Toned(Copy(pages[i].image)));
    EXPECT_EQ(page.icc_profile, i == 0 ? TestIccProfile() : std::vector<uint8_t>());
    // Each page's own Exif IFD: a user comment of its own length.
    const ExifTags tags = ReadExifTags(page.exif.data(), page.exif.size());
    ASSERT_EQ(tags.exif.size(), 1u);
    EXPECT_EQ(tags.exif[0].value,
              ReadExifTags(pages[i].exif.data(), pages[i].exif.size()).exif[0].value);
  }
  ASSERT_EQ(std::system(("tiffinfo '" + folder_ + "/out.tif' >/dev/null 2>&1").c_str()), 0);
  // Standard output, which the writer cannot read back to link the second
  // page's directory, gets the same bytes (then the notes, on the same file).
  const std::vector<uint8_t> file = ReadFileBytes(folder_ + "/out.tif");
  ASSERT_EQ(Sepia("-p 3 --format tiff in.tif -o -", &out), 0) << out;
  ASSERT_GE(out.size(), file.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + file.size()), file);
}

// An animation of opaque `frames` shown for `durations` milliseconds each,
// `loops` times, losslessly encoded.
std::vector<uint8_t> MakeAnimatedWebp(const std::vector<Image>& frames,
                                      const std::vector<int>& durations, int loops) {
  WebPAnimEncoderOptions options;
  EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
  options.anim_params.loop_count = loops;
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(frames[0].width, frames[0].height, &options);
  WebPConfig config;
  EXPECT_TRUE(WebPConfigInit(&config));
  config.lossless = 1;
  int timestamp = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    picture.width = frames[i].width;
    picture.height = frames[i].height;
    EXPECT_TRUE(WebPPictureImportBGRX(&picture, frames[i].pixels.get(), 4 * frames[i].width));
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config));
    WebPPictureFree(&picture);
    timestamp += durations[i];
  }
  EXPECT_TRUE(WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr));
  WebPData data;
  WebPDataInit(&data);
  EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
  std::vector<uint8_t> file(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return file;
}

// An animated WebP as libwebp's own decoder shows it.
struct WebpAnimation {
  uint32_t loops = 0;
  std::vector<int> end_times;
  std::vector<std::vector<uint8_t>> canvases;
};

WebpAnimation DecodeAnimatedWebp(const std::vector<uint8_t>& file) {
  WebpAnimation animation;
  const WebPData data = {file.data(), file.size()};
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_BGRA;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (decoder == nullptr) return animation;
  WebPAnimInfo info;
  WebPAnimDecoderGetInfo(decoder, &info);
  animation.loops = info.loop_count;
  while (WebPAnimDecoderHasMoreFrames(decoder)) {
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder, &canvas, &timestamp)) break;
    animation.end_times.push_back(timestamp);
    animation.canvases.emplace_back(canvas, canvas + 4 * info.canvas_width * info.canvas_height);
  }
  WebPAnimDecoderDelete(decoder);
  return animation;
}

std::vector<Image> Frames() {
  std::vector<Image> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(PatternImage(12, 10, false));
  // Frames that differ, so that none is merged into the one before.
  for (std::size_t i = 0; i < frames[1].byte_count(); i += 4) frames[1].pixels[i] ^= 0x5A;
  for (std::size_t i = 0; i < frames[2].byte_count(); i += 8) frames[2].pixels[i + 1] ^= 0xC3;
  return frames;
}

TEST_F(Pages, EveryWebpFrameIsTonedWithItsTimingAndTheLoopCount) {
  WriteFileBytes(folder_ + "/in.webp", MakeAnimatedWebp(Frames(), {100, 250, 40}, 3));
  std::string out;
  ASSERT_EQ(Sepia("-p 3 --lossless in.webp -o out.webp", &out), 0) << out;
  const WebpAnimation back = DecodeAnimatedWebp(ReadFileBytes(folder_ + "/out.webp"));
  EXPECT_EQ(back.loops, 3u);
  EXPECT_EQ(back.end_times, (std::vector<int>{100, 350, 390}));
  const std::vector<Image> frames = Frames();
  ASSERT_EQ(back.canvases.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(back.canvases[i], Toned(Copy(frames[i]))) << "frame " << i;
  }
}

// A PNG chunk: length, type, data, CRC.
void PutChunk(const char* type, const std::vector<uint8_t>& data, std::vector<uint8_t>* png) {
  const auto put32 = [png](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) png->push_back(static_cast<uint8_t>(v >> shift));
  };
  put32(static_cast<uint32_t>(data.size()));
  const std::size_t start = png->size();
  png->insert(png->end(), type, type + 4);
  png->insert(png->end(), data.begin(), data.end());
  put32(static_cast<uint32_t>(crc32(0, png->data() + start, static_cast<uInt>(data.size() + 4))));
}

std::vector<uint8_t> Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// One frame of an APNG fixture: its place, timing, kind and RGBA pixels.
struct ApngFixtureFrame {
  uint32_t width, height, x, y;
  uint16_t delay_num, delay_den;
  uint8_t dispose, blend;
  std::vector<uint8_t> rgba;
};

// An 8-bit RGBA APNG of `frames` on a `width` x `height` canvas, the first
// frame in IDAT, played `plays` times; sequence numbers as written.
std::vector<uint8_t> MakeApng(uint32_t width, uint32_t height,
                              const std::vector<ApngFixtureFrame>& frames, uint32_t plays) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr = Be32(width);
  for (uint8_t b : Be32(height)) ihdr.push_back(b);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  PutChunk("IHDR", ihdr, &png);
  std::vector<uint8_t> actl = Be32(static_cast<uint32_t>(frames.size()));
  for (uint8_t b : Be32(plays)) actl.push_back(b);
  PutChunk("acTL", actl, &png);
  uint32_t sequence = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const ApngFixtureFrame& f = frames[i];
    std::vector<uint8_t> fctl = Be32(sequence++);
    for (uint32_t v : {f.width, f.height, f.x, f.y}) {
      for (uint8_t b : Be32(v)) fctl.push_back(b);
    }
    fctl.insert(fctl.end(),
                {static_cast<uint8_t>(f.delay_num >> 8), static_cast<uint8_t>(f.delay_num),
                 static_cast<uint8_t>(f.delay_den >> 8), static_cast<uint8_t>(f.delay_den),
                 f.dispose, f.blend});
    PutChunk("fcTL", fctl, &png);
    std::vector<uint8_t> raw;  // each row after filter type 0
    for (uint32_t y = 0; y < f.height; ++y) {
      raw.push_back(0);
      raw.insert(raw.end(), f.rgba.begin() + 4 * f.width * y,
                 f.rgba.begin() + 4 * f.width * (y + 1));
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> data(size);
    compress(data.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    data.resize(size);
    if (i == 0) {
      PutChunk("IDAT", data, &png);
    } else {
      std::vector<uint8_t> fdat = Be32(sequence++);
      fdat.insert(fdat.end(), data.begin(), data.end());
      PutChunk("fdAT", fdat, &png);
    }
  }
  PutChunk("IEND", {}, &png);
  return png;
}

// Three frames on a 2 x 1 canvas: the whole canvas, then a pixel over its
// right half and cleared after, then one on the left half that is undone.
std::vector<ApngFixtureFrame> ApngFrames() {
  return {{2, 1, 0, 0, 1, 10, 0, 0, {10, 20, 30, 255, 40, 50, 60, 255}},
          {1, 1, 1, 0, 50, 1000, 1, 1, {200, 100, 0, 128}},
          {1, 1, 0, 0, 3, 0, 2, 0, {1, 2, 3, 4}}};
}

// The canvases a player shows for ApngFrames(): blue, green, red, alpha.
const std::vector<std::vector<uint8_t>> kApngCanvases = {
    {30, 20, 10, 255, 60, 50, 40, 255},
    // (200, 100, 0) at 128/255 over (40, 50, 60): 120.3, 75.1, 29.9.
    {30, 20, 10, 255, 30, 75, 120, 255},
    {3, 2, 1, 4, 0, 0, 0, 0}};

TEST_F(Pages, ApngFramesAreShownAsAPlayerShowsThemAndWrittenBack) {
  WriteFileBytes(folder_ + "/in.png", MakeApng(2, 1, ApngFrames(), 2));
  std::string out;
  ASSERT_EQ(Sepia("--no-tone in.png -o out.png", &out), 0) << out;
  ASSERT_EQ(std::system(("pngcheck '" + folder_ + "/out.png' >/dev/null 2>&1").c_str()), 0);
  for (const char* name : {"/in.png", "/out.png"}) {
    SCOPED_TRACE(name);
    const Image image = ReadImageFile(folder_ + name, std::nullopt);
    ASSERT_TRUE(image.animation);
    EXPECT_EQ(image.animation->loops, 2u);
    const std::vector<const Image*> frames = image.pages();
    ASSERT_EQ(frames.size(), kApngCanvases.size());
    const uint32_t durations[] = {100, 50, 30};
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(frames[i]->has_alpha);
      EXPECT_EQ(PixelBytes(*frames[i]), kApngCanvases[i]) << "frame " << i;
      EXPECT_EQ(frames[i]->duration_ms, durations[i]) << "frame " << i;
    }
  }
  // Toned, and into WebP: the frames and their timing go along.
  ASSERT_EQ(Sepia("-p 3 --lossless in.png -o out.webp", &out), 0) << out;
  const WebpAnimation webp = DecodeAnimatedWebp(ReadFileBytes(folder_ + "/out.webp"));
  EXPECT_EQ(webp.loops, 2u);
  EXPECT_EQ(webp.end_times, (std::vector<int>{100, 150, 180}));
  ASSERT_EQ(webp.canvases.size(), 3u);
  Image first;
  AllocatePixels(&first, 2, 1);
  std::memcpy(first.pixels.get(), kApngCanvases[0].data(), 8);
  EXPECT_EQ(webp.canvases[0], Toned(std::move(first)));
}

TEST(Apng, DamageIsRefusedWithAReason) {
  const std::vector<uint8_t> good = MakeApng(2, 1, ApngFrames(), 0);
  const auto at = [&good](const char* type) {
    return static_cast<std::size_t>(std::search(good.begin(), good.end(), type, type + 4) -
                                    good.begin());
  };
  std::vector<ApngFixtureFrame> wide = ApngFrames();
  wide[1].x = 2;
  std::vector<uint8_t> crc = good;
  crc[at("fdAT") + 8] ^= 1;
  std::vector<uint8_t> order = good;  // the first fdAT's number, with its CRC made good
  const std::size_t fdat = at("fdAT");
  order[fdat + 7] = 7;
  const uint32_t length = static_cast<uint32_t>(order[fdat - 1]);
  const uLong sum = crc32(0, order.data() + fdat, length + 4);
  for (int k = 0; k < 4; ++k)
    order[fdat + 4 + length + k] = static_cast<uint8_t>(sum >> (24 - 8 * k));
  const struct {
    std::vector<uint8_t> file;
    const char* message;
  } kCases[] = {
      {MakeApng(2, 1, wide, 0), "cannot decode APNG: a frame outside the canvas"},
      {crc, "cannot decode APNG: a damaged frame chunk"},
      {order, "cannot decode APNG: frame chunks out of order"},
      {std::vector<uint8_t>(good.begin(), good.end() - 20),
       "cannot decode APNG: file is truncated"},
  };
  for (const auto& c : kCases) {
    try {
      DecodePngWith(c.file.data(), c.file.size(), DecodeOptions{});
      ADD_FAILURE() << "decoded: " << c.message;
    } catch (const ImageError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST_F(Pages, WhatWouldKeepOnlyTheFirstPageOrFrameIsRefused) {
  std::vector<TiffPageFixture> pages;
  pages.push_back({PatternImage(4, 4, false), "one", 0, {}, {}});
  pages.push_back({PatternImage(4, 4, false), "two", 1, {}, {}});
  WriteTiff(folder_ + "/pages.tif", pages);
  WriteFileBytes(folder_ + "/frames.webp", MakeAnimatedWebp(Frames(), {100, 100, 100}, 0));
  WriteFileBytes(folder_ + "/frames.png", MakeApng(2, 1, ApngFrames(), 0));
  const struct {
    const char* arguments;
    const char* message;
  } kCases[] = {
      {"pages.tif -o out.jpg",
       "pages.tif: 2 pages, which JPEG does not hold: write TIFF to keep every page"},
      {"pages.tif -o out.webp",
       "pages.tif: 2 pages, which WebP does not hold: write TIFF to keep every page"},
      {"frames.webp -o out.jpg",
       "frames.webp: an animation of 3 frames, which JPEG does not hold: write PNG or WebP to "
       "keep every frame"},
      {"frames.png -o out.tif",
       "frames.png: an animation of 3 frames, which TIFF does not hold: write PNG or WebP to "
       "keep every frame"},
  };
  for (const auto& c : kCases) {
    std::string out;
    EXPECT_EQ(Sepia(c.arguments, &out), 1) << c.arguments;
    EXPECT_NE(out.find(std::string(c.message) + "\n"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/out.jpg") ||
                 std::filesystem::exists(folder_ + "/out.png") ||
                 std::filesystem::exists(folder_ + "/out.webp") ||
                 std::filesystem::exists(folder_ + "/out.tif"))
        << c.arguments;
  }
}

TEST_F(Pages, TheMemoryOfEveryPageIsCountedBeforeTheFileStarts) {
  // Pages of 5.5 MiB of pixels each, held at once (a single page may be
  // read a strip at a time: two and three pages are compared). What a file
  // needs depends on the processors that would compress it, so the tool is
  // asked first; then a limit between the two lets two pages through and
  // stops three.
  std::vector<TiffPageFixture> pages;
  for (uint16_t i = 0; i < 3; ++i) {
    Image page;
    AllocatePixels(&page, 1200, 1200);
    std::memset(page.pixels.get(), 0x80, page.byte_count());
    pages.push_back({std::move(page), "page", i, {}, {}});
  }
  WriteTiff(folder_ + "/three.tif", pages);
  pages.pop_back();
  WriteTiff(folder_ + "/two.tif", pages);
  pages.pop_back();
  WriteTiff(folder_ + "/one.tif", pages);
  // Only a single page is read a strip at a time.
  for (const auto& [file, in_order] :
       {std::pair("one.tif", true), std::pair("two.tif", false), std::pair("three.tif", false)}) {
    EXPECT_EQ(ImageReader(folder_ + "/" + file, std::nullopt, UINT64_MAX).InOrder(), in_order)
        << file;
  }
  std::string out;
  auto needed_mib = [&](const char* file) {
    EXPECT_EQ(Sepia(std::string("--memory-limit 1M ") + file + " -o out.tif", &out), 1);
    const std::size_t at = out.find(": needs ");
    return at == std::string::npos ? 0L : std::stol(out.substr(at + 8));
  };
  const long two = needed_mib("two.tif"), three = needed_mib("three.tif");
  ASSERT_GE(three, two + 5) << "the third page's pixels are not counted";
  const std::string limit = "--memory-limit " + std::to_string((two + three) / 2) + "M ";
  EXPECT_EQ(Sepia(limit + "two.tif -o out.tif", &out), 0) << out;
  EXPECT_EQ(Sepia(limit + "three.tif -o out.tif", &out), 1);
  EXPECT_EQ(out.rfind("sepia: three.tif: needs ", 0), 0u) << out;
}

}  // namespace
}  // namespace sepia
