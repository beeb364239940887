#include "tone/tone_blend.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sepia {
namespace {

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

#if defined(__SSE2__)
// Sixteen bytes per step: 16-bit products t * a and s * (100 - a) (at most
// 25500 each, their sum with 50 at most kMaxBlendSum), then the division.
void BlendRowSse2(uint8_t* toned, const uint8_t* src, std::size_t count, int amount) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weight_t = _mm_set1_epi16(static_cast<int16_t>(amount));
  const __m128i weight_s = _mm_set1_epi16(static_cast<int16_t>(100 - amount));
  const __m128i half = _mm_set1_epi16(50);
  const __m128i multiplier = _mm_set1_epi16(static_cast<int16_t>(kDiv100Multiplier));
  auto blend = [&](__m128i t, __m128i s) {
    const __m128i sum = _mm_add_epi16(
        _mm_add_epi16(_mm_mullo_epi16(t, weight_t), _mm_mullo_epi16(s, weight_s)), half);
    return _mm_srli_epi16(_mm_mulhi_epu16(sum, multiplier), kDiv100Shift - 16);
  };
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(toned + i));
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i lo = blend(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(s, zero));
    const __m128i hi = blend(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(s, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(toned + i), _mm_packus_epi16(lo, hi));
  }
  for (; i < count; ++i) toned[i] = BlendByte(toned[i], src[i], amount);
}
#endif  // __SSE2__

}  // namespace

void BlendRow(uint8_t* toned, const uint8_t* src, std::size_t count, int amount) {
#if defined(__SSE2__)
  BlendRowSse2(toned, src, count, amount);
#else
  for (std::size_t i = 0; i < count; ++i) toned[i] = BlendByte(toned[i], src[i], amount);
#endif
}

}  // namespace sepia
