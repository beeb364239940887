#include "tone/apply_tone.h"

#include "tone/tone_kernels.h"
#include "tone/tone_presets.h"
#include "tone/tone_row.h"

#if defined(TONE_HAS_SSE2)
#include <xmmintrin.h>
#endif

namespace sepia {
namespace {

// Sets round-to-nearest with all exceptions masked and no flush-to-zero for
// its lifetime, then restores the caller's MXCSR exactly, sticky flags
// included. The x87 unit is never used (all floating point is SSE2).
class RoundToNearestScope {
 public:
#if defined(TONE_HAS_SSE2)
  RoundToNearestScope() : saved_(_mm_getcsr()) { _mm_setcsr(kDefaultMxcsr); }
  ~RoundToNearestScope() { _mm_setcsr(saved_); }

 private:
  static constexpr unsigned kDefaultMxcsr = 0x1F80;
  unsigned saved_;
#endif
};

}  // namespace

void ApplyTone(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
               int32_t preset) {
  if (width < 1 || height < 1 || preset < 0 || preset >= kPresetCount) return;
  // Rows have no gap: the image is one row of width * height pixels.
  const std::size_t count = PixelCount(width, height);
  const ToneRowFn row = BestToneKernel().row;
  RoundToNearestScope round_to_nearest;
  row(dst, src, count, preset);
}

}  // namespace sepia
