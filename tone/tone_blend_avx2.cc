// BlendRow's AVX2 loop: compiled for AVX2, run only when cpuid says so.
#include <immintrin.h>

#include "tone/tone_blend_internal.h"

namespace sepia {

std::size_t BlendRow_AVX2(uint8_t* toned, const uint8_t* src, std::size_t count, int amount) {
  // Bytes t and s interleaved, each pair times (amount, 100 - amount) and
  // summed by one multiply-add into a 16-bit t * a + s * (100 - a) (at most
  // 25500: no saturation), then the division as in the SSE2 loop.
  const __m256i weights = _mm256_set1_epi16(static_cast<int16_t>((100 - amount) << 8 | amount));
  const __m256i half = _mm256_set1_epi16(50);
  const __m256i multiplier = _mm256_set1_epi16(static_cast<int16_t>(kDiv100Multiplier));
  auto blend = [&](__m256i pairs) {
    const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(pairs, weights), half);
    return _mm256_srli_epi16(_mm256_mulhi_epu16(sum, multiplier), kDiv100Shift - 16);
  };
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(toned + i));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    // Unpacking and packing work within 128-bit lanes, so the bytes come
    // back in their order.
    const __m256i lo = blend(_mm256_unpacklo_epi8(t, s));
    const __m256i hi = blend(_mm256_unpackhi_epi8(t, s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(toned + i), _mm256_packus_epi16(lo, hi));
  }
  return i;
}

}  // namespace sepia
