// The calling thread's floating-point control words, and the hostile
// settings a host may leave in them.
#ifndef SEPIA_HOST_FP_STATE_H_
#define SEPIA_HOST_FP_STATE_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <xmmintrin.h>

namespace sepia {

struct FpState {
  uint16_t x87;    // x87 control word
  uint32_t mxcsr;  // SSE control and status register, sticky flags included

  bool operator==(const FpState& o) const { return x87 == o.x87 && mxcsr == o.mxcsr; }
};

inline std::ostream& operator<<(std::ostream& out, const FpState& s) {
  return out << std::hex << "x87 0x" << s.x87 << " MXCSR 0x" << s.mxcsr << std::dec;
}

inline FpState CurrentFpState() {
  FpState s;
  __asm__ volatile("fnstcw %0" : "=m"(s.x87));
  s.mxcsr = _mm_getcsr();
  return s;
}

// Clears the x87 exception flags first: a flag already raised (masked) would
// otherwise trap at the next x87 instruction once its exception is unmasked.
inline void SetFpState(const FpState& s) {
  __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(s.x87));
  _mm_setcsr(s.mxcsr);
}

// Runs `call` under `state`; returns the state `call` left, having put back
// the one from before. Nothing between setting and reading does floating
// point of its own.
template <typename Call>
FpState RunUnderFpState(const FpState& state, Call call) {
  const FpState saved = CurrentFpState();
  SetFpState(state);
  call();
  const FpState after = CurrentFpState();
  SetFpState(saved);
  return after;
}

struct NamedFpState {
  std::string name;
  FpState state;
};

// x87 precision control at 24, 53 and 64 bits, times the four rounding
// modes (the same in both units), with and without flush-to-zero and
// denormals-are-zero; every exception masked, every sticky flag clear, so
// that a flag the module raises shows. Then a runtime that unmasks the
// invalid, divide-by-zero and overflow exceptions in both units, where a
// flag raised would trap.
inline std::vector<NamedFpState> HostileFpStates() {
  const struct {
    const char* name;
    int bits;
  } kPrecision[] = {{"single", 0}, {"double", 2}, {"extended", 3}};
  const char* const kRounding[] = {"nearest", "down", "up", "zero"};
  std::vector<NamedFpState> states;
  for (const auto& precision : kPrecision) {
    for (int rounding = 0; rounding < 4; ++rounding) {
      for (bool ftz_daz : {false, true}) {
        const uint16_t x87 = static_cast<uint16_t>(0x007F | precision.bits << 8 | rounding << 10);
        const uint32_t mxcsr = 0x1F80 | rounding << 13 | (ftz_daz ? 0x8040 : 0);
        states.push_back(
            {std::string(precision.name) + "_" + kRounding[rounding] + (ftz_daz ? "_ftz_daz" : ""),
             {x87, mxcsr}});
      }
    }
  }
  // 0x1332 as a runtime writes it; bit 6, reserved, reads back as set.
  states.push_back({"exceptions_unmasked", {0x1372, 0x1900}});
  return states;
}

}  // namespace sepia

#endif  // SEPIA_HOST_FP_STATE_H_
