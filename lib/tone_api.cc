// The C interface of libsepia: argument checks, then the conversion of each
// band of rows through the engine.
#include "sepia/tone.h"

#include <algorithm>
#include <cstdint>

#include "lib/layouts.h"
#include "tone/apply_tone.h"
#include "tone/parallel_bands.h"
#include "tone/tone_presets.h"

namespace sepia {
namespace {

// One image's place in memory, checked.
struct Span {
  uintptr_t first;  // first byte of the first row
  uintptr_t end;    // one past the last colour byte of the last row
};

// The span of an image whose stride is already at least `row_bytes`, or
// false when it does not fit in the address space.
bool ImageSpan(const uint8_t* start, ptrdiff_t stride, uint64_t row_bytes, int32_t height,
               Span* span) {
  // Counts a full stride for each row but the last, which adds only its own bytes: height 3,
  // stride 100 and 40-byte rows give 2 * 100 + 40 = 240. Padding after the last row is therefore
  // not claimed. Needs height of at least 1 and a stride that is not negative, or the casts to
  // unsigned would give huge values.
  uint64_t rows = 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(height - 1), static_cast<uint64_t>(stride),
                             &rows) ||
      __builtin_add_overflow(rows, row_bytes, &bytes) ||
      bytes > static_cast<uint64_t>(PTRDIFF_MAX)) {
    return false;
  }
  span->first = reinterpret_cast<uintptr_t>(start);
  // Fails when start plus length wraps, so a span that is returned has first below end.
  return !__builtin_add_overflow(span->first, static_cast<uintptr_t>(bytes), &span->end);
}

int CheckArguments(const uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src,
                   ptrdiff_t src_stride, int32_t width, int32_t height, int layout, int32_t preset,
                   int32_t amount, int32_t threads) {
  // These values are checked before the empty-image return, so a zero-width call with a bad preset
  // still gets an error. With several bad arguments, the first test to fail decides the code.
  if (!IsLayout(layout)) return SEPIA_ERROR_LAYOUT;
  if (preset < 0 || preset >= kPresetCount) return SEPIA_ERROR_PRESET;
  if (amount < 0 || amount > 100) return SEPIA_ERROR_AMOUNT;
  if (threads < 0) return SEPIA_ERROR_THREADS;
  if (width < 0 || height < 0) return SEPIA_ERROR_SIZE;
  if (width == 0 || height == 0) return SEPIA_OK;
  if (dst == nullptr || src == nullptr) return SEPIA_ERROR_NULL_POINTER;

  // Widened before multiplying, since a large int32_t width times 4 would overflow 32 bits.
  const uint64_t row_bytes =
      static_cast<uint64_t>(width) * static_cast<uint64_t>(PixelBytesOf(layout));
  // Matters where ptrdiff_t has 32 bits; it keeps the cast below in range.
  if (row_bytes > static_cast<uint64_t>(PTRDIFF_MAX)) return SEPIA_ERROR_SIZE;
  const auto row = static_cast<ptrdiff_t>(row_bytes);
  // The row is at least 3 bytes here, so this also refuses zero and negative strides, as ImageSpan
  // needs.
  if (dst_stride < row || src_stride < row) return SEPIA_ERROR_STRIDE;

  Span d, s;
  if (!ImageSpan(dst, dst_stride, row_bytes, height, &d) ||
      !ImageSpan(src, src_stride, row_bytes, height, &s)) {
    return SEPIA_ERROR_SIZE;
  }
  const bool same_image = dst == src && dst_stride == src_stride;
  // Ends are exclusive, so images that merely touch pass. Whole spans are compared, not rows: with
  // 40-byte rows, stride 80 and height 2, images at offsets 0 and 40 span 0 to 120 and 40 to 160
  // and are refused, though their rows interleave.
  if (!same_image && d.first < s.end && s.first < d.end) return SEPIA_ERROR_OVERLAP;
  return SEPIA_OK;
}

}  // namespace
}  // namespace sepia

extern "C" {

int sepia_tone(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride,
               int32_t width, int32_t height, sepia_layout layout, int32_t preset, int32_t amount,
               int32_t threads) {
  using namespace sepia;
  const int status = CheckArguments(dst, dst_stride, src, src_stride, width, height,
                                    static_cast<int>(layout), preset, amount, threads);
  // An empty image also yields SEPIA_OK, but with its pointers and strides unchecked, so it must
  // stop here.
  if (status != SEPIA_OK || width == 0 || height == 0) return status;

  const PixelOrder order = PixelOrderOf(static_cast<int>(layout));
  // Bands of whole rows, each converted on one thread, each row in one pass.
  RunBands(static_cast<std::size_t>(height), 1, ToneThreadsFor(PixelCount(width, height), threads),
           [&](std::size_t first, std::size_t last) {
             // Widened to pointer size so that the row offsets below are not computed in 32 bits.
             const auto y = static_cast<ptrdiff_t>(first);
             ToneRowsInOrder(dst + y * dst_stride, dst_stride, src + y * src_stride, src_stride,
                             width, static_cast<int32_t>(last - first), order, preset, amount);
           });
  return SEPIA_OK;
}

const char* sepia_status_text(int status) {
  switch (status) {
    case SEPIA_OK:
      return "success";
    case SEPIA_ERROR_NULL_POINTER:
      return "null pixel pointer with a non-empty image";
    case SEPIA_ERROR_SIZE:
      return "negative width or height, or an image larger than the address space";
    case SEPIA_ERROR_STRIDE:
      return "stride smaller than a row's bytes";
    case SEPIA_ERROR_LAYOUT:
      return "unknown pixel layout";
    case SEPIA_ERROR_PRESET:
      return "unknown preset";
    case SEPIA_ERROR_AMOUNT:
      return "amount outside 0 to 100";
    case SEPIA_ERROR_THREADS:
      return "negative thread count";
    case SEPIA_ERROR_OVERLAP:
      return "source and destination overlap without being the same image";
    default:
      return "unknown status code";
  }
}

int32_t sepia_preset_count(void) { return sepia::kPresetCount; }

const char* sepia_preset_label(int32_t preset) {
  // The table is indexed directly, so the range is tested first.
  if (preset < 0 || preset >= sepia::kPresetCount) return nullptr;
  return sepia::TonePresets[preset].label;
}

const char* sepia_label_list(void) { return sepia::PresetLabelList; }

const char* sepia_version(void) { return SEPIA_LIBRARY_VERSION; }

}  // extern "C"
