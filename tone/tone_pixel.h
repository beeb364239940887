// The per-pixel steps shared by the reference kernel and the table kernel.
#ifndef SEPIA_TONE_TONE_PIXEL_H_
#define SEPIA_TONE_TONE_PIXEL_H_

#include <cstdint>

#include "tone/tone_presets.h"

namespace sepia {

// Normalises a colour byte: a true division by 255 in double, then rounded
// to single.
constexpr float NormaliseByte(uint8_t c) {
  return static_cast<float>(static_cast<double>(c) / 255.0);
}

// Turns a channel sum into a byte: round to single (v), widen and scale by
// 255 (p, exact: 24 x 8 bits), clamp above at 255, truncate toward zero.
inline uint8_t QuantiseSum(double sum) {
  const float v = static_cast<float>(sum);
  double p = static_cast<double>(v) * 255.0;
  if (p > 255.0) p = 255.0;
  return static_cast<uint8_t>(static_cast<int32_t>(p));
}

// Tones one pixel given its normalised components; writes bytes 0-2 of
// `dst` (blue, green, red) and leaves byte 3.
inline void TonePixel(const TonePreset& preset, float r, float g, float b, uint8_t* dst) {
  const ToneSums sums = MixTone(preset, r, g, b);
  dst[2] = QuantiseSum(sums.red);
  dst[1] = QuantiseSum(sums.green);
  dst[0] = QuantiseSum(sums.blue);
}

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_PIXEL_H_
