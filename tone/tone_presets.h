// The eleven tone presets, their label list and the mixing of one colour.
#ifndef SEPIA_TONE_TONE_PRESETS_H_
#define SEPIA_TONE_TONE_PRESETS_H_

#include <cstddef>
#include <cstdint>

namespace sepia {

constexpr int kPresetCount = 11;

// One preset: a label and a 3x3 matrix. Row 0 gives red, row 1 green,
// row 2 blue; within a row the weights apply to red, green and blue input.
struct TonePreset {
  const char* label;
  double matrix[3][3];
};

inline constexpr TonePreset TonePresets[kPresetCount] = {
    {"Sepia 1", {{0.393, 0.769, 0.189}, {0.349, 0.686, 0.168}, {0.272, 0.534, 0.131}}},
    {"Sepia 2", {{0.3588, 0.7044, 0.1368}, {0.299, 0.587, 0.114}, {0.2392, 0.4696, 0.0912}}},
    {"Sepia 3", {{0.14, 0.45, 0.5}, {0.12, 0.39, 0.4}, {0.08, 0.28, 0.3}}},
    {"Sepia 4", {{0.189, 0.45, 0.393}, {0.168, 0.39, 0.349}, {0.131, 0.28, 0.272}}},
    {"Sepia 5", {{0.393, 0.189, 0.769}, {0.349, 0.168, 0.686}, {0.272, 0.131, 0.534}}},
    {"Sepia 6", {{0.001, 0.389, 0.769}, {0.001, 0.368, 0.686}, {0.001, 0.331, 0.534}}},
    {"Cyanotype 1", {{0.001, 0.001, 0.001}, {0.001, 0.368, 0.686}, {0.272, 0.331, 0.534}}},
    {"Cyanotype 2", {{0.001, 0.001, 0.001}, {0.131, 0.368, 0.331}, {0.272, 0.534, 0.686}}},
    {"Cyanotype 3", {{0.001, 0.001, 0.001}, {0.131, 0.52, 0.684}, {0.272, 0.534, 0.686}}},
    {"Cyanotype 4", {{0.001, 0.001, 0.001}, {0.031, 0.64, 0.284}, {0.072, 0.234, 0.686}}},
    {"Cyanotype 5", {{0.001, 0.001, 0.001}, {0.331, 0.64, 0.284}, {0.372, 0.234, 0.686}}},
};

// The labels in index order joined by '|', with its NUL: copied whole into
// the host's record.
constexpr std::size_t kLabelListBytes = 108;
inline constexpr char PresetLabelList[kLabelListBytes] =
    "Sepia 1|Sepia 2|Sepia 3|Sepia 4|Sepia 5|Sepia 6|"
    "Cyanotype 1|Cyanotype 2|Cyanotype 3|Cyanotype 4|Cyanotype 5";

namespace internal {
// True when `list` is exactly the labels of TonePresets joined by '|' and
// ends in the NUL at its last byte.
constexpr bool IsJoinedLabels(const char* list, std::size_t bytes) {
  std::size_t pos = 0;
  for (int i = 0; i < kPresetCount; ++i) {
    if (i > 0 && list[pos++] != '|') return false;
    for (const char* c = TonePresets[i].label; *c != '\0'; ++c) {
      if (pos >= bytes || list[pos++] != *c) return false;
    }
  }
  return pos == bytes - 1 && list[pos] == '\0';
}
}  // namespace internal

static_assert(internal::IsJoinedLabels(PresetLabelList, kLabelListBytes),
              "PresetLabelList must be the preset labels joined by '|'");

// The three channel sums of one colour, for red, green and blue output.
struct ToneSums {
  double red, green, blue;
};

// Mixes normalised components (0 to 1) with a preset's matrix. Each sum is
// (red term + green term) + blue term, every step rounded to double on its
// own: fixed grouping, no FMA, no wider intermediate.
inline ToneSums MixTone(const TonePreset& preset, float r, float g, float b) {
  const double R = r, G = g, B = b;  // widening is exact
  double sums[3];
  for (int row = 0; row < 3; ++row) {
    const double* w = preset.matrix[row];
    const double red_term = w[0] * R;
    const double green_term = w[1] * G;
    const double blue_term = w[2] * B;
    const double red_green = red_term + green_term;
    sums[row] = red_green + blue_term;
  }
  return {sums[0], sums[1], sums[2]};
}

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_PRESETS_H_
