// Independently known bytes, through every conversion path, in every place
// of rows of awkward lengths read from a source one pixel off alignment; and
// every pixel order against the reference at every destination offset
// within a cache line.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "tests/support/tone_paths.h"
#include "tone/apply_tone.h"
#include "tone/tone_presets.h"
#include "tone/tone_row.h"

namespace sepia {
namespace {

struct Rgb {
  int r, g, b;
};
struct KnownCase {
  int preset;
  Rgb in, out;
};

const KnownCase kKnown[] = {
    // White and grey 128 under each preset.
    {0, {255, 255, 255}, {255, 255, 238}},
    {0, {128, 128, 128}, {172, 153, 119}},
    {1, {255, 255, 255}, {255, 255, 204}},
    {1, {128, 128, 128}, {153, 128, 102}},
    {2, {255, 255, 255}, {255, 232, 168}},
    {2, {128, 128, 128}, {139, 116, 84}},
    {3, {255, 255, 255}, {255, 231, 174}},
    {3, {128, 128, 128}, {132, 116, 87}},
    {4, {255, 255, 255}, {255, 255, 238}},
    {4, {128, 128, 128}, {172, 153, 119}},
    {5, {255, 255, 255}, {255, 255, 220}},
    {5, {128, 128, 128}, {148, 135, 110}},
    {6, {255, 255, 255}, {0, 255, 255}},
    {6, {128, 128, 128}, {0, 135, 145}},
    {7, {255, 255, 255}, {0, 211, 255}},
    {7, {128, 128, 128}, {0, 106, 190}},
    {8, {255, 255, 255}, {0, 255, 255}},
    {8, {128, 128, 128}, {0, 170, 190}},
    {9, {255, 255, 255}, {0, 243, 252}},
    {9, {128, 128, 128}, {0, 122, 126}},
    {10, {255, 255, 255}, {0, 255, 255}},
    {10, {128, 128, 128}, {0, 160, 165}},
    // Other colours.
    {0, {192, 128, 64}, {185, 165, 128}},
    {0, {255, 0, 0}, {100, 88, 69}},
    {0, {1, 1, 1}, {1, 1, 0}},
    {6, {192, 128, 64}, {0, 91, 128}},
    {6, {255, 0, 0}, {0, 0, 69}},
    // Sums that are whole numbers in decimal: the exact steps decide.
    {0, {0, 40, 160}, {61, 54, 42}},
    {0, {234, 1, 111}, {113, 101, 78}},
    {6, {0, 62, 44}, {0, 53, 44}},
    {0, {0, 7, 2}, {5, 5, 4}},
    // Black.
    {0, {0, 0, 0}, {0, 0, 0}},
    {5, {0, 0, 0}, {0, 0, 0}},
    {10, {0, 0, 0}, {0, 0, 0}},
};

void PutPixel(uint8_t* px, Rgb c, uint8_t fourth) {
  px[0] = static_cast<uint8_t>(c.b);
  px[1] = static_cast<uint8_t>(c.g);
  px[2] = static_cast<uint8_t>(c.r);
  px[3] = fourth;
}

Rgb GetPixel(const uint8_t* px) { return {px[2], px[1], px[0]}; }

::testing::AssertionResult SameRgb(Rgb want, Rgb got) {
  if (want.r == got.r && want.g == got.g && want.b == got.b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "want (" << want.r << ", " << want.g << ", " << want.b << ") got (" << got.r << ", "
         << got.g << ", " << got.b << ")";
}

class ToneKnownBytes : public ::testing::TestWithParam<TonePath> {
 protected:
  void SetUp() override {
    if (!GetParam().usable)
      GTEST_SKIP() << GetParam().name << " kernel skipped: this processor lacks it";
  }
  ScopedTonePath path_{GetParam()};
};

TEST_P(ToneKnownBytes, EveryCaseInEveryPlaceOfOddRows) {
  // Short rows, and rows long enough that the middle and the last vectors of
  // the pipelined vector loop are reached before the scalar tail.
  const int kLengths[] = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 47, 48, 49, 65, 100};
  for (const KnownCase& k : kKnown) {
    for (int n : kLengths) {
      for (int at : {0, n / 2, n - 1}) {
        // One pixel past a 32-byte boundary; the rest of the row is black.
        std::vector<uint8_t> src_store(4 * (n + 9)), dst(4 * n, 0xA5);
        uint8_t* src =
            src_store.data() + (32 - reinterpret_cast<uintptr_t>(src_store.data()) % 32) % 32 + 4;
        for (int i = 0; i < n; ++i) PutPixel(src + 4 * i, {0, 0, 0}, static_cast<uint8_t>(i));
        PutPixel(src + 4 * at, k.in, 0x5C);
        ApplyTone(dst.data(), src, n, 1, k.preset);
        for (int i = 0; i < n; ++i) {
          const Rgb want = i == at ? k.out : Rgb{0, 0, 0};
          ASSERT_TRUE(SameRgb(want, GetPixel(&dst[4 * i])))
              << "preset " << k.preset << " length " << n << " pixel " << i;
          ASSERT_EQ(dst[4 * i + 3], 0xA5) << "fourth byte written";
        }
      }
    }
  }
}

TEST_P(ToneKnownBytes, InPlaceKeepsTheFourthByte) {
  std::vector<uint8_t> img(4 * std::size(kKnown));
  for (std::size_t preset = 0; preset < kPresetCount; ++preset) {
    for (std::size_t i = 0; i < std::size(kKnown); ++i)
      PutPixel(&img[4 * i], kKnown[i].in, static_cast<uint8_t>(0x80 + i));
    ApplyTone(img.data(), img.data(), static_cast<int32_t>(std::size(kKnown)), 1,
              static_cast<int32_t>(preset));
    for (std::size_t i = 0; i < std::size(kKnown); ++i) {
      if (kKnown[i].preset == static_cast<int>(preset)) {
        EXPECT_TRUE(SameRgb(kKnown[i].out, GetPixel(&img[4 * i]))) << i;
      }
      EXPECT_EQ(img[4 * i + 3], 0x80 + i);
    }
  }
}

TEST_P(ToneKnownBytes, Sepia2KeepsEveryGreyLevelInGreen) {
  std::vector<uint8_t> src(4 * 256), dst(4 * 256);
  for (int k = 0; k < 256; ++k) PutPixel(&src[4 * k], {k, k, k}, 0);
  ApplyTone(dst.data(), src.data(), 16, 16, 1);
  for (int k = 0; k < 256; ++k) EXPECT_EQ(dst[4 * k + 1], k) << "grey " << k;
}

TEST_P(ToneKnownBytes, LayoutOfAThreeByTwoImage) {
  std::vector<uint8_t> src(24, 0), dst(24, 0xA5);
  PutPixel(&src[16], {255, 255, 255}, 0);
  ApplyTone(dst.data(), src.data(), 3, 2, 0);
  for (int i = 0; i < 24; ++i) {
    const int want = i == 16 ? 238 : (i == 17 || i == 18) ? 255 : i % 4 == 3 ? 0xA5 : 0;
    EXPECT_EQ(dst[i], want) << "byte " << i;
  }
}

TEST_P(ToneKnownBytes, NothingIsTouchedWithoutPixelsOrPreset) {
  // Null buffers: any read or write would crash.
  const int32_t kSizes[][2] = {{0, 5}, {5, 0}, {0, 0}, {-1, 5}, {5, -1}, {INT32_MIN, INT32_MIN}};
  for (const auto& s : kSizes) ApplyTone(nullptr, nullptr, s[0], s[1], 0);
  for (int32_t preset : {-1, 11, INT32_MIN, INT32_MAX}) ApplyTone(nullptr, nullptr, 4, 4, preset);
}

// Whatever MXCSR the caller runs with, the bytes are those of
// round-to-nearest, and MXCSR comes back exactly, sticky flags included.
TEST_P(ToneKnownBytes, HostileRoundingModesAndRestoredMxcsr) {
  std::vector<uint8_t> src(4 * std::size(kKnown)), dst(src.size());
  for (std::size_t i = 0; i < std::size(kKnown); ++i) PutPixel(&src[4 * i], kKnown[i].in, 0);
  const unsigned kRounding[] = {0x0000, 0x2000, 0x4000, 0x6000};
  const unsigned kExtras[] = {0x0000, 0x8040 /* FTZ and DAZ */, 0x003F /* sticky flags */,
                              0x1F80 /* all exceptions masked */};
  for (unsigned rounding : kRounding) {
    for (unsigned extra : kExtras) {
      const unsigned mxcsr = 0x1F80 | rounding | extra;
      for (int preset = 0; preset < kPresetCount; ++preset) {
        _mm_setcsr(mxcsr);
        ApplyTone(dst.data(), src.data(), static_cast<int32_t>(std::size(kKnown)), 1, preset);
        const unsigned after = _mm_getcsr();
        _mm_setcsr(0x1F80);
        ASSERT_EQ(after, mxcsr);
        for (std::size_t i = 0; i < std::size(kKnown); ++i) {
          if (kKnown[i].preset != preset) continue;
          EXPECT_TRUE(SameRgb(kKnown[i].out, GetPixel(&dst[4 * i])))
              << "mxcsr " << std::hex << mxcsr << std::dec << " case " << i;
        }
      }
    }
  }
}

// The vector loops start where the destination meets a cache line: rows
// shorter and longer than the head before it, at every byte offset, in every
// order, at full strength and below, with the bytes around the row intact.
TEST_P(ToneKnownBytes, EveryOrderAtEveryDestinationOffset) {
  constexpr std::size_t kLine = 64, kGuard = 8;
  const std::size_t kLengths[] = {1, 3, 11, 12, 13, 16, 17, 40, 77};
  std::mt19937 random(5);
  std::vector<uint8_t> src(4 * 77);
  for (uint8_t& b : src) b = static_cast<uint8_t>(random());
  std::vector<uint8_t> got_store(4 * 77 + 3 * kLine + 2 * kGuard), want_store(got_store.size());
  auto line_start = [](std::vector<uint8_t>& v) {
    return v.data() + (kLine - reinterpret_cast<uintptr_t>(v.data()) % kLine) % kLine;
  };
  for (int order = 0; order < kPixelOrderCount; ++order) {
    for (std::size_t offset = 0; offset < kLine; ++offset) {
      for (std::size_t n : kLengths) {
        for (int amount : {kFullAmount, 37}) {
          const int preset = static_cast<int>(offset % kPresetCount);
          for (std::vector<uint8_t>* v : {&got_store, &want_store})
            for (std::size_t i = 0; i < 4 * 77 + 2 * kLine + 2 * kGuard; ++i)
              line_start(*v)[i] = static_cast<uint8_t>(i * 7);
          uint8_t* got = line_start(got_store) + offset;
          uint8_t* want = line_start(want_store) + offset;
          ToneRowsInOrder(got + kGuard, 0, src.data(), 0, static_cast<int32_t>(n), 1,
                          static_cast<PixelOrder>(order), preset, amount);
          kReferenceFunctions.tone[order](want + kGuard, src.data(), n, preset, amount);
          const std::size_t bytes = (order == kBgr || order == kRgb ? 3 : 4) * n + 2 * kGuard;
          for (std::size_t i = 0; i < bytes; ++i) {
            ASSERT_EQ(got[i], want[i]) << "order " << order << " offset " << offset << " length "
                                       << n << " amount " << amount << " byte " << i;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, ToneKnownBytes, ::testing::ValuesIn(AllTonePaths()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sepia
