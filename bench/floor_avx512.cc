#include <immintrin.h>

#include "bench/floor_loops.h"

namespace sepia {
namespace {

// A bitwise select with one whole store: faster here than a masked byte
// store, in memory and in cache.
struct Avx512 {
  static constexpr std::size_t kBytes = 64;
  static __m512i Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static void Store(uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }
  static void StoreAligned(uint8_t* p, __m512i v) { _mm512_store_si512(p, v); }
  static __m512i Merge(__m512i d, __m512i s) {
    return _mm512_ternarylogic_epi32(_mm512_set1_epi32(0x00FFFFFF), s, d, 0xCA);
  }
};

}  // namespace

SEPIA_FLOOR_FORMS(avx512, Avx512);

}  // namespace sepia
