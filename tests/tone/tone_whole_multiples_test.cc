// The fact the vector kernels rest on: wherever a channel's integer sum
// S = kr * r + kg * g + kb * b (the weights times 10000) is a whole multiple
// 10000 q, the literal steps give exactly min(q, 255), never q - 1, so that
// every byte is min(floor(S / 10000), 255). Scanned over every colour of
// every preset; a preset changed so that this fails is named with the colour.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tone_paths.h"
#include "tone/apply_tone.h"
#include "tone/tone_presets.h"
#include "tone/tone_weights.h"

namespace sepia {
namespace {

struct WholeMultiple {
  uint32_t colour;  // 0xRRGGBB
  int channel;      // byte index: 0 blue, 1 green, 2 red
  int32_t quotient;
};

class ToneWholeMultiples : public ::testing::TestWithParam<int> {};

TEST_P(ToneWholeMultiples, TheLiteralStepsGiveTheQuotient) {
  const int preset = GetParam();
  const auto& k = kToneWeightsTimes10000.w[preset];
  std::vector<WholeMultiple> multiples;
  std::vector<uint8_t> pixels;
  for (uint32_t colour = 0; colour < (1u << 24); ++colour) {
    const int32_t r = colour >> 16, g = colour >> 8 & 0xFF, b = colour & 0xFF;
    bool any = false;
    for (int row = 0; row < 3; ++row) {
      const int32_t sum = k[row][0] * r + k[row][1] * g + k[row][2] * b;
      if (sum % 10000 != 0) continue;
      multiples.push_back({colour, 2 - row, sum / 10000});
      any = true;
    }
    if (any) {
      pixels.insert(pixels.end(),
                    {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r), 0});
    }
  }

  const int32_t count = static_cast<int32_t>(pixels.size() / 4);
  std::vector<uint8_t> out(pixels.size());
  {
    ScopedTonePath reference(AllTonePaths()[0]);
    ApplyTone(out.data(), pixels.data(), count, 1, preset);
  }
  std::size_t at = 0;  // pixel of the current colour
  int failures = 0;
  for (std::size_t m = 0; m < multiples.size(); ++m) {
    if (m > 0 && multiples[m].colour != multiples[m - 1].colour) ++at;
    const WholeMultiple& w = multiples[m];
    const int want = w.quotient < 255 ? w.quotient : 255;
    const int got = out[4 * at + w.channel];
    if (got == want) continue;
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06X", static_cast<unsigned>(w.colour));
    ADD_FAILURE() << TonePresets[preset].label << ", colour #" << colour << ", "
                  << "bgr"[w.channel] << " channel: S = 10000 * " << w.quotient << " gives " << got
                  << " instead of " << want;
    if (++failures == 10) break;
  }
}

INSTANTIATE_TEST_SUITE_P(AllPresets, ToneWholeMultiples, ::testing::Range(0, kPresetCount),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace sepia
