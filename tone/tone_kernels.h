// The table of row kernels: every conversion path of this build, with the
// processor features it needs. Dispatch, the tests, the fuzz targets and the
// benchmark all read it; its vector rows come from tone_kernel_list.h, so a
// new instruction set is one kernel file and one row there.
#ifndef SEPIA_TONE_TONE_KERNELS_H_
#define SEPIA_TONE_TONE_KERNELS_H_

#include "tone/cpu_features.h"
#include "tone/tone_row.h"

namespace sepia {

struct ToneKernel {
  const char* name;
  int features;  // kCpuHas* bits it needs, all of them; 0 for none
  const ToneKernelFunctions* functions;
};

#define SEPIA_TONE_KERNEL(name, features, flags) \
  extern const ToneKernelFunctions kToneKernel_##name;
#include "tone/tone_kernel_list.h"
#undef SEPIA_TONE_KERNEL

// In order of preference, the fastest last. The first is the reference.
inline constexpr ToneKernel kToneKernels[] = {
    {"reference", 0, &kReferenceFunctions},
#define SEPIA_TONE_KERNEL(name, features, flags) {#name, features, &kToneKernel_##name},
#include "tone/tone_kernel_list.h"
#undef SEPIA_TONE_KERNEL
};

// Whether the processor has (and CpuFeatures shows) every feature it needs.
inline bool ToneKernelUsable(const ToneKernel& kernel) {
  return (CpuFeatures() & kernel.features) == kernel.features;
}

// The last usable kernel of the table: the one the engine runs.
inline const ToneKernel& BestToneKernel() {
  const ToneKernel* best = &kToneKernels[0];
  for (const ToneKernel& kernel : kToneKernels)
    if (ToneKernelUsable(kernel)) best = &kernel;
  return *best;
}

// The features to leave visible (MaskCpuFeatures) so that `kernel` is the
// best usable one, on a processor that can run it.
inline int MaskForToneKernel(const ToneKernel& kernel) { return kCpuInitialized | kernel.features; }

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_KERNELS_H_
