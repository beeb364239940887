// Processor features for choosing a kernel: read once with cpuid and
// xgetbv, cached, and maskable so that tests can force each path.
#ifndef SEPIA_TONE_CPU_FEATURES_H_
#define SEPIA_TONE_CPU_FEATURES_H_

#include <cstdint>

namespace sepia {

constexpr int kCpuInitialized = 0x1;
constexpr int kCpuHasSSE2 = 0x2;
constexpr int kCpuHasAVX2 = 0x4;
// AVX-512 F, BW and VL, with the opmask and ZMM state saved by the system.
constexpr int kCpuHasAVX512 = 0x8;
// AVX-512 VNNI besides kCpuHasAVX512.
constexpr int kCpuHasAVX512VNNI = 0x10;
// The fused multiply-adds of AVX (FMA3), with the YMM state saved.
constexpr int kCpuHasFMA = 0x20;

// Features of this processor (and operating system, for AVX state) that are
// not masked. Detected on first use; no code runs at load.
int CpuFeatures();

// Hides the features not in `mask` from CpuFeatures; -1 shows all again.
// For the tests and the benchmark, to force each kernel.
void MaskCpuFeatures(int mask);

#if defined(__i386__) || defined(__x86_64__)
// The features shown by cpuid leaf 1 (ecx, edx), leaf 7 subleaf 0 (ebx,
// ecx) and XCR0 (0 where xgetbv is not enabled). CpuFeatures reads them
// from this processor; tests give their own.
int FeaturesFromCpuid(unsigned leaf1_ecx, unsigned leaf1_edx, unsigned leaf7_ebx,
                      unsigned leaf7_ecx, uint64_t xcr0);
#endif

inline bool TestCpuFlag(int flag) { return (CpuFeatures() & flag) != 0; }

}  // namespace sepia

#endif  // SEPIA_TONE_CPU_FEATURES_H_
