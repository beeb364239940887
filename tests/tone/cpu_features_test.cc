// Which kernels the cpuid and XCR0 bits allow: a wide kernel only where the
// processor has its instructions and the system saves its register state.
#include <cpuid.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "tone/cpu_features.h"

namespace sepia {
namespace {

// Bits of leaf 1 ECX. OSXSAVE says the system has enabled xgetbv; without it XCR0 cannot be relied
// on, whatever value a row gives.
constexpr unsigned kAvx = bit_OSXSAVE | bit_AVX | bit_FMA;
// Bits of leaf 7 EBX. AVX2 is included, so a row that loses AVX-512 still expects kAvx2.
constexpr unsigned kAvx512 = bit_AVX2 | bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
constexpr uint64_t kYmmState = 0x7;         // x87, SSE, AVX
// 0xE7 in all; clearing 0x20 leaves 0xC7, with the YMM bits whole, so AVX2 must survive.
constexpr uint64_t kZmmState = 0x7 | 0xE0;  // and opmask, ZMM 0-15 upper halves, ZMM 16-31
// Part of every expected value, since the test compares the whole mask.
constexpr int kSse2 = kCpuInitialized | kCpuHasSSE2;

constexpr int kAvx2 = kSse2 | kCpuHasAVX2 | kCpuHasFMA;
constexpr int kAvx512Features = kAvx2 | kCpuHasAVX512;

struct Case {
  const char* what;
  unsigned leaf1_ecx, leaf7_ebx;
  uint64_t xcr0;
  int features;
  // Last and defaulted, so that only the VNNI rows need to give it.
  unsigned leaf7_ecx = 0;
};

// Most rows take one bit or state away from a passing row, so a failure points at one condition.
const Case kCases[] = {
    {"no AVX", 0, 0, 0, kSse2},
    {"AVX2", kAvx, bit_AVX2, kYmmState, kAvx2},
    {"AVX2 without FMA", bit_OSXSAVE | bit_AVX, bit_AVX2, kYmmState, kSse2 | kCpuHasAVX2},
    {"AVX2, YMM state not saved", kAvx, bit_AVX2, 0x3, kSse2},
    {"AVX2, xgetbv not enabled", bit_AVX | bit_FMA, bit_AVX2, kYmmState, kSse2},
    {"AVX-512", kAvx, kAvx512, kZmmState, kAvx512Features},
    {"AVX-512, only YMM state saved", kAvx, kAvx512, kYmmState, kAvx2},
    {"AVX-512, opmask not saved", kAvx, kAvx512, kZmmState & ~uint64_t{0x20}, kAvx2},
    {"AVX-512, upper ZMM 16-31 not saved", kAvx, kAvx512, kZmmState & ~uint64_t{0x80}, kAvx2},
    {"AVX-512 without VL", kAvx, kAvx512 & ~bit_AVX512VL, kZmmState, kAvx2},
    {"AVX-512 without BW", kAvx, kAvx512 & ~bit_AVX512BW, kZmmState, kAvx2},
    {"AVX-512 VNNI", kAvx, kAvx512, kZmmState, kAvx512Features | kCpuHasAVX512VNNI, bit_AVX512VNNI},
    {"AVX-512 VNNI, only YMM state saved", kAvx, kAvx512, kYmmState, kAvx2, bit_AVX512VNNI},
    {"VNNI without AVX-512 BW", kAvx, kAvx512 & ~bit_AVX512BW, kZmmState, kAvx2, bit_AVX512VNNI},
};

TEST(CpuFeatures, WideKernelsNeedTheInstructionsAndTheSavedState) {
  for (const Case& c : kCases) {
    // SSE2 is passed for every row, and EXPECT lets later rows run after a mismatch.
    EXPECT_EQ(FeaturesFromCpuid(c.leaf1_ecx, bit_SSE2, c.leaf7_ebx, c.leaf7_ecx, c.xcr0),
              c.features)
        << c.what;
  }
}

}  // namespace
}  // namespace sepia
