// The conversion paths of the kernel table, each forced through ApplyTone by
// masking the processor features.
#ifndef SEPIA_TESTS_SUPPORT_TONE_PATHS_H_
#define SEPIA_TESTS_SUPPORT_TONE_PATHS_H_

#include <ostream>
#include <string>
#include <vector>

#include "tone/cpu_features.h"
#include "tone/tone_kernels.h"

namespace sepia {

struct TonePath {
  std::string name;
  int mask;     // features left visible
  bool usable;  // this processor has what the kernel needs
};

// Test parameters print as the kernel's name.
inline void PrintTo(const TonePath& path, std::ostream* out) { *out << path.name; }

// Every kernel of the table, reference first, usable or not (tests skip the
// others by name).
inline std::vector<TonePath> AllTonePaths() {
  MaskCpuFeatures(-1);
  std::vector<TonePath> paths;
  for (const ToneKernel& kernel : kToneKernels)
    paths.push_back({kernel.name, MaskForToneKernel(kernel), ToneKernelUsable(kernel)});
  return paths;
}

// The kernels this processor can run, reference first.
inline std::vector<TonePath> AvailableTonePaths() {
  std::vector<TonePath> paths;
  for (const TonePath& path : AllTonePaths())
    if (path.usable) paths.push_back(path);
  return paths;
}

// Forces one path for its lifetime.
class ScopedTonePath {
 public:
  explicit ScopedTonePath(const TonePath& path) { MaskCpuFeatures(path.mask); }
  ~ScopedTonePath() { MaskCpuFeatures(-1); }
  ScopedTonePath(const ScopedTonePath&) = delete;
  ScopedTonePath& operator=(const ScopedTonePath&) = delete;
};

}  // namespace sepia

#endif  // SEPIA_TESTS_SUPPORT_TONE_PATHS_H_
