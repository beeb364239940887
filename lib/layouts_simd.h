// Vector conversions between the caller's layouts and the engine's order.
// Each converts the first pixels of `count` that it can (a multiple of 8)
// and returns how many; the caller converts the rest. Only for processors
// with the engine's AVX2 feature.
#ifndef SEPIA_LIB_LAYOUTS_SIMD_H_
#define SEPIA_LIB_LAYOUTS_SIMD_H_

#include <cstdint>

namespace sepia {

#if defined(__x86_64__) || defined(__i386__)
#define LAYOUTS_HAVE_AVX2
// `bytes`-byte pixels into blue, green, red, fourth byte (anything).
int32_t ToEngineOrder_AVX2(uint8_t* bgrx, const uint8_t* px, int32_t count, int bytes,
                           bool red_first);
// The colour bytes of engine-order pixels into `bytes`-byte pixels; nothing
// but the colour bytes of a 3-byte row is written, and a 4-byte pixel's
// fourth byte keeps its value.
int32_t FromEngineOrder_AVX2(uint8_t* px, const uint8_t* bgrx, int32_t count, int bytes,
                             bool red_first);
#endif

}  // namespace sepia

#endif  // SEPIA_LIB_LAYOUTS_SIMD_H_
