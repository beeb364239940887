/*
 * Builds the floor's loop forms on 32-byte AVX2 vectors, two to each 64-byte line.
 */
#include <immintrin.h>

#include "bench/floor_loops.h"

namespace sepia {
namespace {

struct Avx2 {
  static constexpr std::size_t kBytes = 32;
  static __m256i Load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void Store(uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  static void StoreAligned(uint8_t* p, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
  }
  static __m256i Merge(__m256i d, __m256i s) {
    // The blend takes d where a mask byte's top bit is set, here byte 3 of each pixel, and s
    // elsewhere.
    return _mm256_blendv_epi8(s, d, _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u)));
  }
};

}  // namespace

SEPIA_FLOOR_FORMS(avx2, Avx2);

}  // namespace sepia
