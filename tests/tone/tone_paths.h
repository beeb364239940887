// The conversion paths this processor has, each forced through ApplyTone by
// masking the processor features.
#ifndef SEPIA_TESTS_TONE_TONE_PATHS_H_
#define SEPIA_TESTS_TONE_TONE_PATHS_H_

#include <string>
#include <vector>

#include "tone/cpu_features.h"

namespace sepia {

struct TonePath {
  std::string name;
  int mask;  // features left visible
};

inline std::vector<TonePath> AvailableTonePaths() {
  MaskCpuFeatures(-1);
  std::vector<TonePath> paths = {{"reference", kCpuInitialized}};
  if (TestCpuFlag(kCpuHasSSE2)) paths.push_back({"sse2", kCpuInitialized | kCpuHasSSE2});
  if (TestCpuFlag(kCpuHasAVX2)) paths.push_back({"avx2", -1});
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

#endif  // SEPIA_TESTS_TONE_TONE_PATHS_H_
