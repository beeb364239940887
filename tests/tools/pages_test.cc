// Files of several images through the command: every page of a multi-page
// TIFF and every frame of an animated WebP toned and written back with what
// each carries, an animated PNG refused rather than flattened, a conversion
// that would keep only the first page or frame refused, and the memory of
// every page counted before a file starts.
#include <sys/wait.h>
#include <tiffio.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/formats/image_files.h"
#include "tools/toner.h"

namespace sepia {
namespace {

constexpr int32_t kPreset = 3;

class Pages : public testing::Test {
 protected:
  void SetUp() override { folder_ = MakeTempFolder(); }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Runs the tool with `arguments` (shell words) in the folder; its messages
  // go to `out`.
  int Sepia(const std::string& arguments, std::string* out) const {
    const std::string line =
        "cd '" + folder_ + "' && '" SEPIA_TOOL_PATH "' " + arguments + " >output.txt 2>&1";
    const int status = std::system(line.c_str());
    const std::vector<uint8_t> bytes = ReadFileBytes(folder_ + "/output.txt");
    out->assign(bytes.begin(), bytes.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string folder_;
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

// A TIFF page as libtiff writes it: RGB(A) from `image`, with page tags.
struct TiffPageFixture {
  Image image;
  const char* name;
  uint16_t number;
};

void WriteTiff(const std::string& path, const std::vector<TiffPageFixture>& pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  for (const TiffPageFixture& page : pages) {
    const Image& image = page.image;
    const uint16_t samples = image.has_alpha ? 4 : 3;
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
  pages.push_back({PatternImage(9, 6, false), "front", 0});
  pages.push_back({PatternImage(5, 7, true), "back", 1});
  WriteTiff(folder_ + "/in.tif", pages);
  std::string out;
  ASSERT_EQ(Sepia("-p 3 in.tif -o out.tif", &out), 0) << out;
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
  }
  ASSERT_EQ(std::system(("tiffinfo '" + folder_ + "/out.tif' >/dev/null 2>&1").c_str()), 0);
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
struct Animation {
  uint32_t loops = 0;
  std::vector<int> end_times;
  std::vector<std::vector<uint8_t>> canvases;
};

Animation DecodeAnimatedWebp(const std::vector<uint8_t>& file) {
  Animation animation;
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
  const Animation back = DecodeAnimatedWebp(ReadFileBytes(folder_ + "/out.webp"));
  EXPECT_EQ(back.loops, 3u);
  EXPECT_EQ(back.end_times, (std::vector<int>{100, 350, 390}));
  const std::vector<Image> frames = Frames();
  ASSERT_EQ(back.canvases.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(back.canvases[i], Toned(Copy(frames[i]))) << "frame " << i;
  }
}

// `png` with an animation control chunk (acTL) of `frames` frames after IHDR.
std::vector<uint8_t> WithAnimationControl(std::vector<uint8_t> png, uint8_t frames) {
  std::vector<uint8_t> chunk = {0, 0, 0, 8, 'a', 'c', 'T', 'L', 0, 0, 0, frames, 0, 0, 0, 0};
  const uLong crc = crc32(0, chunk.data() + 4, 12);
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<uint8_t>(crc >> shift));
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after the signature and IHDR
  return png;
}

TEST_F(Pages, WhatWouldKeepOnlyTheFirstPageOrFrameIsRefused) {
  std::vector<TiffPageFixture> pages;
  pages.push_back({PatternImage(4, 4, false), "one", 0});
  pages.push_back({PatternImage(4, 4, false), "two", 1});
  WriteTiff(folder_ + "/pages.tif", pages);
  WriteFileBytes(folder_ + "/frames.webp", MakeAnimatedWebp(Frames(), {100, 100, 100}, 0));
  PngFixture fixture;
  fixture.width = 2;
  fixture.height = 1;
  fixture.color_type = 2;  // RGB
  fixture.rows = {10, 20, 30, 40, 50, 60};
  WriteFileBytes(folder_ + "/frames.png", WithAnimationControl(MakePng(fixture), 2));
  const struct {
    const char* arguments;
    const char* message;
  } kCases[] = {
      {"pages.tif -o out.jpg",
       "pages.tif: 2 pages, which JPEG does not hold: write TIFF to keep every page"},
      {"pages.tif -o out.webp",
       "pages.tif: 2 pages, which WebP does not hold: write TIFF to keep every page"},
      {"frames.webp -o out.png",
       "frames.webp: an animation of 3 frames, which PNG does not hold: write WebP to keep "
       "every frame"},
      {"frames.webp -o out.tif",
       "frames.webp: an animation of 3 frames, which TIFF does not hold: write WebP to keep "
       "every frame"},
      {"frames.png -o out.png",
       "frames.png: animated PNG (APNG) of 2 frames is not supported: only its first frame "
       "would be kept"},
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
  // Pages of 1.4 MiB of pixels each: a limit that one fits and two pass.
  std::vector<TiffPageFixture> pages;
  for (uint16_t i = 0; i < 2; ++i) {
    Image page;
    AllocatePixels(&page, 600, 600);
    std::memset(page.pixels.get(), 0x80, page.byte_count());
    pages.push_back({std::move(page), "page", i});
  }
  WriteTiff(folder_ + "/two.tif", pages);
  pages.pop_back();
  WriteTiff(folder_ + "/one.tif", pages);
  std::string out;
  EXPECT_EQ(Sepia("--memory-limit 4M one.tif -o out.tif", &out), 0) << out;
  EXPECT_EQ(Sepia("--memory-limit 4M two.tif -o out.tif", &out), 1);
  EXPECT_EQ(out.rfind("sepia: two.tif: needs ", 0), 0u) << out;
  EXPECT_NE(out.find(" MiB to convert, more than the memory limit of 4 MiB"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace sepia
