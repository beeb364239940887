// The table of row kernels: every conversion path of this build, with the
// processor features it needs. Dispatch, the tests, the fuzz target and the
// benchmark all read it; a new instruction set is one kernel file and one
// row here.
#ifndef SEPIA_TONE_TONE_KERNELS_H_
#define SEPIA_TONE_TONE_KERNELS_H_

#include "tone/cpu_features.h"
#include "tone/tone_row.h"

namespace sepia {

struct ToneKernel {
  const char* name;
  int features;  // kCpuHas* bits it needs, all of them; 0 for none
  ToneRowFn row;
  ToneBlendRowFn tone_blend;  // the row at a strength below full
  BlendRowFn blend;           // toned bytes with their source bytes
};

// In order of preference, the fastest last. The first is the reference.
inline constexpr ToneKernel kToneKernels[] = {
    {"reference", 0, ToneRow_C, ToneBlendRow_C, BlendRow_C},
#if defined(TONE_HAS_SSE2)
    {"sse2", kCpuHasSSE2, ToneRow_SSE2, ToneBlendRow_SSE2, BlendRow_SSE2},
#endif
#if defined(TONE_HAS_AVX2)
    {"avx2", kCpuHasAVX2, ToneRow_AVX2, ToneBlendRow_AVX2, BlendRow_AVX2},
#endif
#if defined(TONE_HAS_AVX512)
    {"avx512", kCpuHasAVX512, ToneRow_AVX512, ToneBlendRow_AVX512, BlendRow_AVX512},
#endif
};

// Whether the processor has (and CpuFeatures shows) every feature it needs.
inline bool ToneKernelUsable(const ToneKernel& kernel) {
  return (CpuFeatures() & kernel.features) == kernel.features;
}

// The last usable kernel of the table: the one ApplyTone runs.
inline const ToneKernel& BestToneKernel() {
  const ToneKernel* best = &kToneKernels[0];
  for (const ToneKernel& kernel : kToneKernels)
    if (ToneKernelUsable(kernel)) best = &kernel;
  return *best;
}

// The features to leave visible (MaskCpuFeatures) so that `kernel` is the
// best usable one, on a processor that can run it.
inline int MaskForToneKernel(const ToneKernel& kernel) {
  return kCpuInitialized | kernel.features;
}

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_KERNELS_H_
