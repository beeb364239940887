#include "tone/tone_blend.h"

#include "tone/cpu_features.h"
#include "tone/tone_blend_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sepia {
namespace {

#if defined(__SSE2__)
// Sixteen bytes per step from byte i: 16-bit products t * a and
// s * (100 - a) (at most 25500 each, their sum with 50 at most
// kMaxBlendSum), then the division.
void BlendRowSse2(uint8_t* toned, const uint8_t* src, std::size_t count, int amount,
                  std::size_t i) {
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
  std::size_t i = 0;
#if defined(TONE_HAS_BLEND_AVX2)
  if (TestCpuFlag(kCpuHasAVX2)) i = BlendRow_AVX2(toned, src, count, amount);
#endif
#if defined(__SSE2__)
  BlendRowSse2(toned, src, count, amount, i);
#else
  for (; i < count; ++i) toned[i] = BlendByte(toned[i], src[i], amount);
#endif
}

}  // namespace sepia
