// The preset weights times 10000, as exact integers, for the vector kernels.
#ifndef SEPIA_TONE_TONE_WEIGHTS_H_
#define SEPIA_TONE_TONE_WEIGHTS_H_

#include <cstdint>

#include "tone/tone_presets.h"

namespace sepia {

struct ToneWeightsTimes10000 {
  int32_t w[kPresetCount][3][3];
};

constexpr ToneWeightsTimes10000 MakeWeightsTimes10000() {
  ToneWeightsTimes10000 t{};
  for (int p = 0; p < kPresetCount; ++p)
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col)
        t.w[p][row][col] = static_cast<int32_t>(TonePresets[p].matrix[row][col] * 10000.0 + 0.5);
  return t;
}

inline constexpr ToneWeightsTimes10000 kToneWeightsTimes10000 = MakeWeightsTimes10000();

// Every weight is a decimal of at most four places: the double nearest to
// k / 10000 for the integer k above. This is what lets the vector kernels
// decide bytes in exact integer arithmetic.
constexpr bool WeightsAreFourPlaceDecimals() {
  for (int p = 0; p < kPresetCount; ++p)
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col)
        if (TonePresets[p].matrix[row][col] !=
            static_cast<double>(kToneWeightsTimes10000.w[p][row][col]) / 10000.0)
          return false;
  return true;
}
static_assert(WeightsAreFourPlaceDecimals(), "weights must have at most four decimal places");

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_WEIGHTS_H_
