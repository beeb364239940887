// sepia_tone on arbitrary layouts, sizes, gaps between rows, presets,
// amounts, thread counts and alignments, on every conversion path. A call
// with good arguments gives per pixel the reference path's bytes for the
// colour, blended by the formula, keeps every fourth byte and every byte
// between rows, never writes the source, and touches nothing outside the
// images; a call with bad ones returns an error and touches nothing. With
// SEPIA_FOURTH_FROM_SOURCE, each fourth byte is the source pixel's instead.
//
// Input: layout (uint8: 0-7 modulo 8, 6 and 7 bad; 8 set for
// SEPIA_FOURTH_FROM_SOURCE), preset (int8), amount (int8),
// width and height (int16 each), gaps after each destination and source row
// (uint8 each, modulo 16), threads (uint8, modulo 6, 5 meaning -1), in place
// (uint8, odd), source and destination offset from a 64-byte boundary (one
// byte each, modulo 64), then pixel bytes, repeated to fill the image.
#include <cstdint>
#include <cstring>
#include <vector>

#include "sepia/tone.h"
#include "tests/fuzz/destination_fill.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/tone_paths.h"
#include "tone/apply_tone.h"
#include "tone/tone_presets.h"

namespace sepia {
namespace {

constexpr int32_t kMaxPixels = 1 << 12;

// memcmp, for buffers that may be empty (and null).
bool SameBytes(const uint8_t* a, const uint8_t* b, std::size_t size) {
  return size == 0 || std::memcmp(a, b, size) == 0;
}

struct LayoutBytes {
  int bytes;
  int red, green, blue;  // byte of each channel within a pixel
};
constexpr LayoutBytes kLayouts[] = {{4, 2, 1, 0}, {4, 0, 1, 2}, {4, 2, 1, 0},
                                    {4, 0, 1, 2}, {3, 0, 1, 2}, {3, 2, 1, 0}};

void FuzzSepiaTone(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const uint8_t layout_byte = in.Take<uint8_t>();
  const int layout = layout_byte % 8;
  const bool fourth_from_source = (layout_byte & 8) != 0;
  const int32_t preset = in.Take<int8_t>();
  const int32_t amount = in.Take<int8_t>();
  const int32_t width = FoldImageSide(in.Take<int16_t>(), kMaxPixels);
  const int32_t height = FoldImageSide(in.Take<int16_t>(), kMaxPixels / (width > 0 ? width : 1));
  const std::size_t dst_gap = in.Take<uint8_t>() % 16;
  const std::size_t src_gap = in.Take<uint8_t>() % 16;
  const int threads = in.Take<uint8_t>() % 6;
  const bool in_place = in.Take<uint8_t>() % 2 == 1;
  const std::size_t src_shift = in.Take<uint8_t>() % 64;
  const std::size_t dst_shift = in.Take<uint8_t>() % 64;

  const bool good = layout < 6 && preset >= 0 && preset < kPresetCount && amount >= 0 &&
                    amount <= 100 && width >= 0 && height >= 0 && threads < 5;
  const int bytes = layout < 6 ? kLayouts[layout].bytes : 4;
  const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  const std::size_t h = height > 0 ? static_cast<std::size_t>(height) : 0;
  const std::size_t src_stride = bytes * w + src_gap;
  const std::size_t dst_stride = in_place ? src_stride : bytes * w + dst_gap;

  std::vector<uint8_t> original(src_stride * h);
  in.FillWithRest(original.data(), original.size());
  std::vector<uint8_t> dst_before(dst_stride * h);
  FillDestination(dst_before.data(), dst_before.size());

  // The expected destination: the engine's reference bytes for each colour,
  // blended, in the destination's own bytes.
  std::vector<uint8_t> want = in_place ? original : dst_before;
  if (good && w > 0 && h > 0) {
    const LayoutBytes& lb = kLayouts[layout];
    std::vector<uint8_t> bgrx(4 * w * h), toned(4 * w * h);
    for (std::size_t p = 0; p < w * h; ++p) {
      const uint8_t* px = original.data() + (p / w) * src_stride + (p % w) * bytes;
      bgrx[4 * p] = px[lb.blue];
      bgrx[4 * p + 1] = px[lb.green];
      bgrx[4 * p + 2] = px[lb.red];
    }
    {
      ScopedTonePath reference(AvailableTonePaths()[0]);
      ApplyTone(toned.data(), bgrx.data(), width, height, preset);
    }
    for (std::size_t p = 0; p < w * h; ++p) {
      uint8_t* px = want.data() + (p / w) * dst_stride + (p % w) * bytes;
      const int at[3] = {lb.blue, lb.green, lb.red};
      for (int ch = 0; ch < 3; ++ch) {
        px[at[ch]] = static_cast<uint8_t>(
            (toned[4 * p + ch] * amount + bgrx[4 * p + ch] * (100 - amount) + 50) / 100);
      }
      if (bytes == 4 && fourth_from_source) {
        px[3] = original[(p / w) * src_stride + (p % w) * bytes + 3];
      }
    }
  }

  for (const TonePath& path : AvailableTonePaths()) {
    ScopedTonePath forced(path);
    GuardedBuffer src(original, src_shift);
    GuardedBuffer dst(dst_before, dst_shift);
    uint8_t* out = in_place ? src.data() : dst.data();
    const int status = sepia_tone(
        out, static_cast<ptrdiff_t>(dst_stride), src.data(), static_cast<ptrdiff_t>(src_stride),
        width, height,
        static_cast<sepia_layout>(layout | (fourth_from_source ? SEPIA_FOURTH_FROM_SOURCE : 0)),
        preset, amount, threads == 5 ? -1 : threads);
    SEPIA_FUZZ_CHECK((status == SEPIA_OK) == good, "status");
    SEPIA_FUZZ_CHECK(SameBytes(out, want.data(), want.size()),
                     good ? "destination differs from the reference" : "converted on error");
    if (!in_place) {
      SEPIA_FUZZ_CHECK(SameBytes(src.data(), original.data(), original.size()), "source written");
    }
    SEPIA_FUZZ_CHECK(src.GuardsIntact() && dst.GuardsIntact(), "guard bytes written");
  }
}

}  // namespace
}  // namespace sepia

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  sepia::FuzzSepiaTone(data, size);
  return 0;
}
