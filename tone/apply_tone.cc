#include "tone/apply_tone.h"

#include <algorithm>

#include "tone/parallel_bands.h"
#include "tone/tone_kernels.h"
#include "tone/tone_presets.h"
#include "tone/tone_row.h"

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace sepia {
namespace {

// Sets round-to-nearest with all exceptions masked and no flush-to-zero for
// its lifetime, then restores the caller's MXCSR exactly, sticky flags
// included. The x87 unit is never used (all floating point is SSE2).
class RoundToNearestScope {
 public:
#if defined(__i386__) || defined(__x86_64__)
  RoundToNearestScope() : saved_(_mm_getcsr()) { _mm_setcsr(kDefaultMxcsr); }
  ~RoundToNearestScope() { _mm_setcsr(saved_); }

 private:
  static constexpr unsigned kDefaultMxcsr = 0x1F80;
  unsigned saved_;
#endif
};

// A thread pays for its start and join from about kMinPixelsPerThread
// pixels, and the memory rate stops rising at kMaxThreads (wall time of a
// 6000x4000 image). Measured on a 16-core Xeon: natively, and for the
// Windows build under Wine, whose thread starts take 1 ms or more each.
#if defined(_WIN32)
constexpr std::size_t kMinPixelsPerThread = std::size_t{1} << 21;
constexpr int kMaxThreads = 4;
#else
constexpr std::size_t kMinPixelsPerThread = std::size_t{1} << 19;
constexpr int kMaxThreads = 8;
#endif

struct ToneJob {
  uint8_t* dst;
  const uint8_t* src;
  ToneRowFn row;
  int32_t preset;
  int amount;
};

// Each thread, the caller's included, sets round-to-nearest for itself.
void ToneBand(void* context, std::size_t begin, std::size_t end) {
  const ToneJob& job = *static_cast<const ToneJob*>(context);
  RoundToNearestScope round_to_nearest;
  job.row(job.dst + 4 * begin, job.src + 4 * begin, end - begin, job.preset, job.amount);
}

}  // namespace

int ToneThreads(std::size_t pixels) { return ToneThreadsUpTo(pixels, kMaxThreads); }

int ToneThreadsUpTo(std::size_t pixels, int cap) {
  return BandThreads(pixels, kMinPixelsPerThread, cap);
}

int ToneThreadsFor(std::size_t pixels, int threads) {
  if (threads <= 0) return ToneThreads(pixels);
  // One thread asks for no look at the processors (a system call on Linux).
  return threads == 1 ? 1 : std::min(threads, UsableCores());
}

void ApplyToneAmount(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                     int32_t preset, int amount, int threads) {
  if (width < 1 || height < 1 || preset < 0 || preset >= kPresetCount || amount < 0 ||
      amount > kFullAmount) {
    return;
  }
  // Rows have no gap: the image is one row of width * height pixels.
  const std::size_t count = PixelCount(width, height);
  ToneJob job{dst, src, BestToneKernel().functions->tone[kBgrxKeep], preset, amount};
  RunBands(count, kToneBandGranule, ToneThreadsFor(count, threads), ToneBand, &job);
}

void ToneRowsInOrder(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride,
                     int32_t width, int32_t rows, PixelOrder order, int32_t preset, int amount) {
  RoundToNearestScope round_to_nearest;
  const ToneRowFn row = BestToneKernel().functions->tone[order];
  const auto count = static_cast<std::size_t>(width);
  for (int32_t y = 0; y < rows; ++y) {
    row(dst + y * dst_stride, src + y * src_stride, count, preset, amount);
  }
}

void ApplyToneThreads(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                      int32_t preset, int threads) {
  ApplyToneAmount(dst, src, width, height, preset, kFullAmount, threads);
}

void ApplyTone(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int32_t preset) {
  ApplyToneThreads(dst, src, width, height, preset, 0);
}

}  // namespace sepia
