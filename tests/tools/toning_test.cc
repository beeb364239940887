// Toning as the tool does it: split into bands, through the loaded module,
// and on the contact sheet; always the engine's bytes.
#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tone/apply_tone.h"
#include "tone/tone_presets.h"
#include "tone/worker_pool.h"
#include "tools/contact_sheet.h"
#include "tools/toner.h"

namespace sepia {
namespace {

// The engine in one call over the whole image.
std::vector<uint8_t> Reference(const Image& image, int32_t preset) {
  std::vector<uint8_t> bytes = PixelBytes(image);
  ApplyTone(bytes.data(), bytes.data(), image.width, image.height, preset);
  return bytes;
}

TEST(ToneImage, BandsGiveTheEngineBytes) {
  const std::unique_ptr<Toner> engine = MakeEngineToner();
  // Large enough for eight bands; heights that do not divide evenly.
  for (const auto& [width, height] : {std::pair{2048, 1031}, std::pair{3, 1}, std::pair{1, 777}}) {
    const Image source = PatternImage(width, height, true);
    for (int threads : {1, 2, 3, 8, 64}) {
      const int32_t preset = threads % kPresetCount;
      Image image = PatternImage(width, height, true);
      ToneImage(*engine, &image, preset, threads);
      ASSERT_EQ(PixelBytes(image), Reference(source, preset))
          << width << " x " << height << ", " << threads << " threads";
    }
  }
}

// A large image that is a single row is split as any other of its size.
TEST(ToneImage, OneLongRowIsSplitToo) {
  if (UsableCores() < 2) GTEST_SKIP() << "one processor: no threads to start";
  const std::unique_ptr<Toner> engine = MakeEngineToner();
  const int32_t width = 1 << 22;
  const Image source = PatternImage(width, 1, true);
  Image image = PatternImage(width, 1, true);
  const long started = BandThreadsStartedForTesting();
  ToneImage(*engine, &image, 4, 4);
  EXPECT_GT(BandThreadsStartedForTesting(), started);
  EXPECT_EQ(PixelBytes(image), Reference(source, 4));
}

// Through the module, at full strength and blended below it.
TEST(ToneImage, ModuleGivesTheEngineBytes) {
  const std::unique_ptr<Toner> module = MakeModuleToner(SEPIA_MODULE_PATH);
  const Image source = PatternImage(1024, 700, true);
  for (int amount : {kFullAmount, 37, 0}) {
    for (int32_t preset = 0; preset < kPresetCount; ++preset) {
      Image image = PatternImage(1024, 700, true);
      ToneImage(*module, &image, preset, 4, {}, amount);
      std::vector<uint8_t> expected = PixelBytes(source);
      ApplyToneAmount(expected.data(), expected.data(), source.width, source.height, preset, amount,
                      1);
      ASSERT_EQ(PixelBytes(image), expected) << "preset " << preset << ", amount " << amount;
    }
  }
}

TEST(MakeModuleToner, NamesTheModuleItCannotLoad) {
  try {
    MakeModuleToner("/nonexistent/Sepia.so");
    FAIL();
  } catch (const ImageError& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent/Sepia.so"), std::string::npos);
  }
}

// The bytes of one tile of `sheet`, as an image of its own.
std::vector<uint8_t> TileBytes(const Image& sheet, const SheetLayout& layout, int tile) {
  std::vector<uint8_t> bytes;
  for (int y = 0; y < layout.tile_height; ++y) {
    const uint8_t* row =
        sheet.pixels.get() +
        4 * (static_cast<std::size_t>(layout.TileY(tile) + y) * sheet.width + layout.TileX(tile));
    bytes.insert(bytes.end(), row, row + 4 * layout.tile_width);
  }
  return bytes;
}

// Checks that tile k + 1 of `sheet` is tile 0 under preset k, byte for byte.
void ExpectTonedTiles(const Image& sheet, const SheetLayout& layout) {
  const std::vector<uint8_t> original = TileBytes(sheet, layout, 0);
  for (int32_t preset = 0; preset < kPresetCount; ++preset) {
    std::vector<uint8_t> expected = original;
    ApplyTone(expected.data(), expected.data(), layout.tile_width, layout.tile_height, preset);
    const std::vector<uint8_t> tile = TileBytes(sheet, layout, preset + 1);
    for (std::size_t i = 0; i < tile.size(); ++i) {
      if (i % 4 == 3) continue;  // unused in the sheet
      ASSERT_EQ(tile[i], expected[i]) << "preset " << preset << ", byte " << i;
    }
  }
}

TEST(ContactSheet, EachTileIsTheOriginalTileToned) {
  const std::unique_ptr<Toner> engine = MakeEngineToner();
  // Stored landscape; the EXIF orientation 6 shows it as portrait.
  for (const bool turned : {false, true}) {
    SCOPED_TRACE(turned ? "orientation 6" : "no EXIF");
    Image photo = PatternImage(500, 260, false);
    if (turned) photo.exif = TestExif();
    const Image sheet = MakeContactSheet(photo, *engine);
    const SheetLayout layout = turned ? LayoutForPhoto(260, 500) : LayoutForPhoto(500, 260);
    EXPECT_EQ(layout.tile_width, turned ? 166 : 320);
    EXPECT_EQ(layout.tile_height, turned ? 320 : 166);
    ASSERT_EQ(sheet.width, layout.sheet_width);
    ASSERT_EQ(sheet.height, layout.sheet_height);
    EXPECT_FALSE(sheet.has_alpha);
    ExpectTonedTiles(sheet, layout);
  }
}

TEST(ContactSheet, TilesShowThePhotoUprightByItsExifOrientation) {
  const std::unique_ptr<Toner> engine = MakeEngineToner();
  // Small enough not to be scaled, so tile 0 holds the photo's own bytes.
  Image photo = PatternImage(40, 30, false);
  photo.exif = TestExif();  // orientation 6: turn 90 degrees clockwise
  const Image sheet = MakeContactSheet(photo, *engine);
  const SheetLayout layout = LayoutForPhoto(30, 40);
  ASSERT_EQ(layout.tile_width, 30);
  ASSERT_EQ(layout.tile_height, 40);
  ASSERT_EQ(sheet.width, layout.sheet_width);
  ASSERT_EQ(sheet.height, layout.sheet_height);

  // Turned clockwise, the stored left column, read upwards, is the top row.
  const std::vector<uint8_t> tile = TileBytes(sheet, layout, 0);
  for (int y = 0; y < layout.tile_height; ++y) {
    for (int x = 0; x < layout.tile_width; ++x) {
      const uint8_t* shown = &tile[4 * (static_cast<std::size_t>(y) * layout.tile_width + x)];
      const uint8_t* stored =
          photo.pixels.get() +
          4 * (static_cast<std::size_t>(photo.height - 1 - x) * photo.width + y);
      ASSERT_EQ(std::memcmp(shown, stored, 3), 0) << "shown pixel " << x << ", " << y;
    }
  }
  ExpectTonedTiles(sheet, layout);
}

TEST(ContactSheet, EveryTileHasALabel) {
  const std::unique_ptr<Toner> engine = MakeEngineToner();
  const Image photo = PatternImage(90, 60, false);
  const Image sheet = MakeContactSheet(photo, *engine);
  const SheetLayout layout = LayoutForPhoto(photo.width, photo.height);
  const uint8_t* background = sheet.pixels.get();  // the top-left corner
  for (int tile = 0; tile <= kPresetCount; ++tile) {
    int drawn = 0;  // pixels of the strip below the tile that are not background
    for (int y = layout.TileY(tile) + layout.tile_height;
         y < layout.TileY(tile) + layout.tile_height + 20; ++y) {
      for (int x = layout.TileX(tile); x < layout.TileX(tile) + layout.tile_width; ++x) {
        drawn +=
            std::memcmp(sheet.pixels.get() + 4 * (static_cast<std::size_t>(y) * sheet.width + x),
                        background, 3) != 0;
      }
    }
    EXPECT_GT(drawn, 20) << "tile " << tile;
  }
}

TEST(ContactSheet, SmallPhotosAreNotEnlarged) {
  const SheetLayout layout = LayoutForPhoto(40, 30);
  EXPECT_EQ(layout.tile_width, 40);
  EXPECT_EQ(layout.tile_height, 30);
}

}  // namespace
}  // namespace sepia
