// The SSE control and status register, for running code under a caller's
// hostile floating-point settings.
#ifndef SEPIA_TESTS_FUZZ_MXCSR_H_
#define SEPIA_TESTS_FUZZ_MXCSR_H_

#include <cstdint>

#include <xmmintrin.h>

namespace sepia {

constexpr uint32_t kMxcsrDefault = 0x1F80;     // round to nearest, all masked
constexpr uint32_t kMxcsrRounding = 0x6000;    // 00 nearest, 01 down, 10 up, 11 zero
constexpr uint32_t kMxcsrFlushToZero = 0x8000;
constexpr uint32_t kMxcsrDenormalsAreZero = 0x0040;
constexpr uint32_t kMxcsrStickyFlags = 0x003F;

// An MXCSR with every exception masked and whatever `bits` say about
// rounding, flush-to-zero, denormals-are-zero and the sticky flags.
inline uint32_t HostileMxcsr(uint32_t bits) {
  return kMxcsrDefault | (bits & (kMxcsrRounding | kMxcsrFlushToZero |
                                  kMxcsrDenormalsAreZero | kMxcsrStickyFlags));
}

// Runs `call` with MXCSR set to `mxcsr`; returns MXCSR as `call` left it,
// having put back the one from before.
template <typename Call>
uint32_t RunUnderMxcsr(uint32_t mxcsr, Call call) {
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(mxcsr);
  call();
  const uint32_t after = _mm_getcsr();
  _mm_setcsr(saved);
  return after;
}

}  // namespace sepia

#endif  // SEPIA_TESTS_FUZZ_MXCSR_H_
