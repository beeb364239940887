// What the blend loops share: the division by 100 and the AVX2 loop.
#ifndef SEPIA_TONE_TONE_BLEND_INTERNAL_H_
#define SEPIA_TONE_TONE_BLEND_INTERNAL_H_

#include <cstddef>
#include <cstdint>

namespace sepia {

// x / 100 rounded down as (x * 41944) >> 22, for every x up to the largest
// blend sum 255 * 100 + 50: the high half of a 16-bit product, shifted by 6.
constexpr uint32_t kDiv100Multiplier = 41944;
constexpr int kDiv100Shift = 22;
constexpr uint32_t kMaxBlendSum = 255 * 100 + 50;

constexpr bool MultiplyShiftDividesBy100() {
  for (uint32_t x = 0; x <= kMaxBlendSum; ++x) {
    if ((x * kDiv100Multiplier) >> kDiv100Shift != x / 100) return false;
  }
  return true;
}
static_assert(MultiplyShiftDividesBy100(), "the multiply-shift must equal x / 100");

#if defined(__i386__) || defined(__x86_64__)
#define TONE_HAS_BLEND_AVX2
// Blends the first bytes of `count` in steps of 32 and returns how many.
std::size_t BlendRow_AVX2(uint8_t* toned, const uint8_t* src, std::size_t count, int amount);
#endif

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_BLEND_INTERNAL_H_
