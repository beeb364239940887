/*
 * Builds the floor's loop forms on 16-byte SSE2 vectors, four to each 64-byte line.
 */
#include <emmintrin.h>

#include "bench/floor_loops.h"

namespace sepia {
namespace {

struct Sse2 {
  static constexpr std::size_t kBytes = 16;
  static __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  // Faults unless p is a multiple of 16; FloorLoop's scalar head sees to that.
  static void StoreAligned(uint8_t* p, __m128i v) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
  }
  static __m128i Merge(__m128i d, __m128i s) {
    // SSE2 has no byte blend, so masks select: s 0x11223344 with d 0xAABBCCDD gives 0xAA223344.
    const __m128i fourth = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
    return _mm_or_si128(_mm_andnot_si128(fourth, s), _mm_and_si128(fourth, d));
  }
};

}  // namespace

SEPIA_FLOOR_FORMS(sse2, Sse2);

}  // namespace sepia
