// Processor features for choosing a kernel: read once with cpuid and
// xgetbv, cached, and maskable so that tests can force each path.
#ifndef SEPIA_TONE_CPU_FEATURES_H_
#define SEPIA_TONE_CPU_FEATURES_H_

namespace sepia {

constexpr int kCpuInitialized = 0x1;
constexpr int kCpuHasSSE2 = 0x2;
constexpr int kCpuHasAVX2 = 0x4;
// AVX-512 F, BW and VL, with the opmask and ZMM state saved by the system.
constexpr int kCpuHasAVX512 = 0x8;

// Features of this processor (and operating system, for AVX state) that are
// not masked. Detected on first use; no code runs at load.
int CpuFeatures();

// Hides the features not in `mask` from CpuFeatures; -1 shows all again.
// For tests, the benchmark and the command line's kernel choice.
void MaskCpuFeatures(int mask);

inline bool TestCpuFlag(int flag) { return (CpuFeatures() & flag) != 0; }

}  // namespace sepia

#endif  // SEPIA_TONE_CPU_FEATURES_H_
