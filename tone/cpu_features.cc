#include "tone/cpu_features.h"

#include <atomic>
#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace sepia {
namespace {

// Constant-initialised: no static constructor runs when the module loads.
std::atomic<int> detected{0};
std::atomic<int> feature_mask{-1};

#if defined(__i386__) || defined(__x86_64__)
uint64_t ReadXcr0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

int Detect() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return kCpuInitialized;
  const unsigned leaf1_ecx = ecx, leaf1_edx = edx;
  // xgetbv exists only where the system has enabled it (OSXSAVE).
  const uint64_t xcr0 = (leaf1_ecx & bit_OSXSAVE) ? ReadXcr0() : 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) ebx = ecx = 0;
  return FeaturesFromCpuid(leaf1_ecx, leaf1_edx, ebx, ecx, xcr0);
}
#else
int Detect() { return kCpuInitialized; }
#endif

}  // namespace

#if defined(__i386__) || defined(__x86_64__)
int FeaturesFromCpuid(unsigned leaf1_ecx, unsigned leaf1_edx, unsigned leaf7_ebx,
                      unsigned leaf7_ecx, uint64_t xcr0) {
  int features = kCpuInitialized;
  if (leaf1_edx & bit_SSE2) features |= kCpuHasSSE2;
  // AVX2 needs the instructions and an operating system that saves the
  // upper halves of the vector registers (XCR0 bits 1 and 2); AVX-512 also
  // the opmask registers and the upper ZMM state (bits 5 to 7).
  if (!(leaf1_ecx & bit_OSXSAVE) || !(leaf1_ecx & bit_AVX) || (xcr0 & 0x6) != 0x6) return features;
  if (leaf1_ecx & bit_FMA) features |= kCpuHasFMA;
  if (leaf7_ebx & bit_AVX2) features |= kCpuHasAVX2;
  constexpr unsigned kAvx512 = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
  if ((leaf7_ebx & kAvx512) != kAvx512 || (xcr0 & 0xE6) != 0xE6) return features;
  features |= kCpuHasAVX512;
  if (leaf7_ecx & bit_AVX512VNNI) features |= kCpuHasAVX512VNNI;
  return features;
}
#endif

int CpuFeatures() {
  int features = detected.load(std::memory_order_relaxed);
  if (features == 0) {
    features = Detect();
    detected.store(features, std::memory_order_relaxed);
  }
  return features & feature_mask.load(std::memory_order_relaxed);
}

void MaskCpuFeatures(int mask) { feature_mask.store(mask, std::memory_order_relaxed); }

}  // namespace sepia
