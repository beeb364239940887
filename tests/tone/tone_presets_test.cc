/*
 * Checks the preset table, its joined label list, the double-precision mixing step and the pixel
 * count. The label list is split again and matched against the table, so the two have to change
 * together. MixTone runs on black and on white for every preset, where the result is known to the
 * last bit and can be compared exactly.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tone/apply_tone.h"
#include "tone/tone_presets.h"

namespace sepia {
namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  // Starting with one empty part gives one part more than there are separators: "a||b" makes
  // three, an empty string makes one.
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == sep)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

TEST(TonePresets, LabelListSplitsIntoThePresetLabels) {
  EXPECT_EQ(std::strlen(PresetLabelList), 107u);
  EXPECT_EQ(PresetLabelList[107], '\0');
  const std::vector<std::string> labels = Split(PresetLabelList, '|');
  ASSERT_EQ(labels.size(), 11u);
  for (int i = 0; i < kPresetCount; ++i) EXPECT_EQ(labels[i], TonePresets[i].label) << i;
  EXPECT_EQ(labels[0], "Sepia 1");
  EXPECT_EQ(labels[6], "Cyanotype 1");
  EXPECT_EQ(labels[10], "Cyanotype 5");
}

TEST(TonePresets, WeightsAreNonNegativeAndBelowOne) {
  for (const TonePreset& p : TonePresets)
    for (const auto& row : p.matrix)
      for (double w : row) EXPECT_TRUE(w >= 0.0 && w < 1.0) << p.label;
}

TEST(MixTone, BlackGivesExactZeros) {
  for (const TonePreset& p : TonePresets) {
    const ToneSums s = MixTone(p, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(s.red, 0.0);
    EXPECT_EQ(s.green, 0.0);
    EXPECT_EQ(s.blue, 0.0);
  }
}

TEST(MixTone, WhiteGivesTheRowSumsInTheirGrouping) {
  for (const TonePreset& p : TonePresets) {
    const ToneSums s = MixTone(p, 1.0f, 1.0f, 1.0f);
    const double* sums[3] = {&s.red, &s.green, &s.blue};
    for (int row = 0; row < 3; ++row) {
      // Double addition is not associative, so this exact comparison holds only for (red + green)
      // + blue.
      const double* w = p.matrix[row];
      volatile double red_green = w[0] + w[1];  // keeps the grouping visible
      EXPECT_EQ(*sums[row], red_green + w[2]) << p.label << " row " << row;
    }
  }
  // 1 - 2^-53 is the largest double below 1, so this fails if the sum moves by a single rounding
  // step.
  EXPECT_EQ(MixTone(TonePresets[1], 1.0f, 1.0f, 1.0f).green, 1.0 - std::ldexp(1.0, -53));
  EXPECT_EQ(MixTone(TonePresets[0], 1.0f, 1.0f, 1.0f).red, 1.351);
}

TEST(PixelCount, DoesNotOverflowForLargeImages) {
  if (sizeof(std::size_t) < 8) GTEST_SKIP() << "32-bit address space";
  // 70000 * 70000 is 4,900,000,000, more than the 4,294,967,295 that 32 bits can hold.
  EXPECT_EQ(static_cast<unsigned long long>(PixelCount(70000, 70000)), 4900000000ull);
  EXPECT_EQ(static_cast<unsigned long long>(PixelCount(INT32_MAX, INT32_MAX)),
            4611686014132420609ull);
}

}  // namespace
}  // namespace sepia
