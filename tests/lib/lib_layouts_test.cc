// sepia_tone on every 24-bit colour under every preset, in every layout: the
// colour bytes are the engine's (blended at amounts below 100 by the
// formula), the fourth byte keeps its value (or becomes the source's, with
// SEPIA_FOURTH_FROM_SOURCE) and the bytes between rows keep theirs, into
// another image and in place.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sepia/tone.h"
#include "tone/apply_tone.h"
#include "tone/parallel_bands.h"
#include "tone/tone_presets.h"

namespace sepia {
namespace {

constexpr int32_t kSide = 4096;  // kSide * kSide: every colour once; c >> 12 is its row
constexpr uint8_t kPoison = 0x5A;

struct LayoutCase {
  int layout;
  const char* name;
  int bytes;
  int red, green, blue;  // byte of each channel within a pixel
};

constexpr int kFromSource = SEPIA_FOURTH_FROM_SOURCE;
const LayoutCase kLayouts[] = {
    {SEPIA_BGRX, "BGRX", 4, 2, 1, 0},
    {SEPIA_RGBX, "RGBX", 4, 0, 1, 2},
    {SEPIA_BGRA, "BGRA", 4, 2, 1, 0},
    {SEPIA_RGBA, "RGBA", 4, 0, 1, 2},
    {SEPIA_RGB, "RGB", 3, 0, 1, 2},
    {SEPIA_BGR, "BGR", 3, 2, 1, 0},
    {SEPIA_BGRA | kFromSource, "BGRA, fourth byte from the source", 4, 2, 1, 0},
    {SEPIA_RGBX | kFromSource, "RGBX, fourth byte from the source", 4, 0, 1, 2},
    {SEPIA_RGB | kFromSource, "RGB, with the flag it ignores", 3, 0, 1, 2},
};

// One call: the amount, in place or not, and the gap after each row.
struct Conversion {
  int32_t amount;
  bool in_place;
  int32_t gap;
};

uint8_t FourthByte(uint32_t colour) {
  return static_cast<uint8_t>((colour * 131) ^ (colour >> 11));
}

class LibLayouts : public ::testing::TestWithParam<int> {
 protected:
  // The engine's bytes for colour c (blue in the low byte) at pixel c.
  static void SetUpTestSuite() {
    colours_ = new std::vector<uint8_t>(4 * std::size_t{kSide} * kSide);
    for (uint32_t c = 0; c < kSide * kSide; ++c) {
      std::memcpy(colours_->data() + 4 * std::size_t{c}, &c, 4);  // b, g, r, then 0
    }
  }
  static void TearDownTestSuite() {
    delete colours_;
    colours_ = nullptr;
  }
  static std::vector<uint8_t>* colours_;
};
std::vector<uint8_t>* LibLayouts::colours_ = nullptr;

TEST_P(LibLayouts, EveryColourInEveryLayout) {
  const int32_t preset = GetParam();
  std::vector<uint8_t> engine(colours_->size());
  ApplyTone(engine.data(), colours_->data(), kSide, kSide, preset);

  // Amounts below 100 take turns by preset so that each meets every layout.
  const int32_t kAmounts[] = {0, 1, 37, 50, 99};
  const int32_t amount = kAmounts[preset % 5];
  const Conversion runs[] = {
      {100, false, 0}, {100, true, 5}, {amount, false, 3}, {amount, true, 0}};

  for (const LayoutCase& lc : kLayouts) {
    for (const Conversion& run : runs) {
      SCOPED_TRACE(std::string(lc.name) + " amount " + std::to_string(run.amount) +
                   (run.in_place ? " in place" : "") + " gap " + std::to_string(run.gap));
      const std::size_t stride = std::size_t{kSide} * lc.bytes + run.gap;
      std::vector<uint8_t> src(stride * kSide, kPoison);
      for (uint32_t c = 0; c < kSide * kSide; ++c) {
        uint8_t* px = src.data() + (c >> 12) * stride + (c & (kSide - 1)) * lc.bytes;
        px[lc.blue] = static_cast<uint8_t>(c);
        px[lc.green] = static_cast<uint8_t>(c >> 8);
        px[lc.red] = static_cast<uint8_t>(c >> 16);
        if (lc.bytes == 4) px[3] = FourthByte(c);
      }
      // What the destination must hold: its own bytes but for the colours.
      std::vector<uint8_t> want = run.in_place ? src : std::vector<uint8_t>(src.size(), kPoison);
      for (uint32_t c = 0; c < kSide * kSide; ++c) {
        uint8_t* px = want.data() + (c >> 12) * stride + (c & (kSide - 1)) * lc.bytes;
        const uint8_t* toned = engine.data() + 4 * std::size_t{c};
        const int source[3] = {static_cast<int>(c & 255), static_cast<int>((c >> 8) & 255),
                               static_cast<int>(c >> 16)};
        const int at[3] = {lc.blue, lc.green, lc.red};
        for (int ch = 0; ch < 3; ++ch) {
          px[at[ch]] = static_cast<uint8_t>(
              (toned[ch] * run.amount + source[ch] * (100 - run.amount) + 50) / 100);
        }
        if (lc.bytes == 4 && (lc.layout & kFromSource)) px[3] = FourthByte(c);
      }

      std::vector<uint8_t> dst_image;
      if (!run.in_place) dst_image.assign(src.size(), kPoison);
      std::vector<uint8_t>& dst = run.in_place ? src : dst_image;
      const auto step = static_cast<ptrdiff_t>(stride);
      ASSERT_EQ(sepia_tone(dst.data(), step, src.data(), step, kSide, kSide,
                           static_cast<sepia_layout>(lc.layout), preset, run.amount, 0),
                SEPIA_OK);
      if (dst != want) {
        std::size_t i = 0;
        while (dst[i] == want[i]) ++i;
        const std::size_t row = i / stride, byte = i % stride;
        FAIL() << "row " << row << " byte " << byte << " (pixel " << byte / lc.bytes
               << "): " << int{dst[i]} << " for " << int{want[i]};
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPreset, LibLayouts, ::testing::Range(0, kPresetCount));

// The split into bands and their threads never changes a byte.
TEST(LibThreads, BytesDoNotDependOnTheThreadCount) {
  const int32_t width = 4001, height = 777;  // odd sizes: uneven bands, up to 11
  std::vector<uint8_t> src(3 * std::size_t{width} * height);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  std::vector<uint8_t> one(src.size());
  ASSERT_EQ(
      sepia_tone(one.data(), 3 * width, src.data(), 3 * width, width, height, SEPIA_RGB, 3, 70, 1),
      SEPIA_OK);
  for (int32_t threads : {0, 2, 3, 7, 64, 5000}) {
    std::vector<uint8_t> many(src.size());
    ASSERT_EQ(sepia_tone(many.data(), 3 * width, src.data(), 3 * width, width, height, SEPIA_RGB, 3,
                         70, threads),
              SEPIA_OK);
    EXPECT_EQ(many, one) << threads << " threads";
  }
}

// One thread asked for: the whole conversion runs on the calling thread,
// whatever the layout, gaps or amount, and however large the image.
TEST(LibThreads, OneThreadStartsNone) {
  const int32_t width = 3000, height = 2000;
  std::vector<uint8_t> image(4 * std::size_t{width} * height + 64, 0x77);
  for (const sepia_layout layout : {SEPIA_BGRA, SEPIA_RGBA, SEPIA_RGB}) {
    for (const ptrdiff_t gap : {0, 8}) {
      for (const int32_t amount : {100, 40}) {
        const ptrdiff_t stride = (layout == SEPIA_RGB ? 3 : 4) * width + gap;
        const long before = BandThreadsStartedForTesting();
        ASSERT_EQ(
            sepia_tone(image.data(), stride, image.data(), stride, width,
                       static_cast<int32_t>((image.size() - 64) / stride), layout, 0, amount, 1),
            SEPIA_OK);
        EXPECT_EQ(BandThreadsStartedForTesting(), before)
            << "layout " << layout << " gap " << gap << " amount " << amount;
      }
    }
  }
}

}  // namespace
}  // namespace sepia
