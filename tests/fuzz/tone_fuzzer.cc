// ApplyTone on arbitrary sizes, presets, pixels, buffer alignments and MXCSR
// settings. Every conversion path gives the reference path's colour bytes,
// into a separate buffer and in place, keeps every fourth byte, never writes
// the source, touches nothing outside the two images (nothing at all when
// there is nothing to convert), and leaves MXCSR exactly as it found it.
//
// Input: preset (int32), width (int32), height (int32), source and
// destination offset from a 64-byte boundary (one byte each, modulo 64),
// MXCSR bits (uint32), then pixel bytes, repeated to fill the image.
#include <cstdint>
#include <cstring>
#include <vector>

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

// The colour bytes of `got` equal those of `want`, and its fourth bytes
// those of `fourth`.
bool SamePixels(const uint8_t* got, const uint8_t* want, const uint8_t* fourth, std::size_t count) {
  for (std::size_t i = 0; i < 4 * count; i += 4) {
    if (std::memcmp(got + i, want + i, 3) != 0 || got[i + 3] != fourth[i + 3]) return false;
  }
  return true;
}

// A call that must convert nothing: buffers of no bytes, guards all round.
void CheckConvertsNothing(int32_t width, int32_t height, int32_t preset, const FpState& fp,
                          std::size_t src_shift, std::size_t dst_shift) {
  for (const TonePath& path : AvailableTonePaths()) {
    ScopedTonePath forced(path);
    GuardedBuffer src(0, src_shift);
    GuardedBuffer dst(0, dst_shift);
    const FpState after =
        RunUnderFpState(fp, [&] { ApplyTone(dst.data(), src.data(), width, height, preset); });
    SEPIA_FUZZ_CHECK(after == fp, "floating-point state changed");
    SEPIA_FUZZ_CHECK(src.GuardsIntact() && dst.GuardsIntact(), "touched an empty image");
  }
}

void FuzzApplyTone(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const int32_t preset = in.Take<int32_t>();
  const int32_t width = FoldImageSide(in.Take<int32_t>(), kMaxPixels);
  const int32_t height = FoldImageSide(in.Take<int32_t>(), kMaxPixels / (width > 0 ? width : 1));
  const std::size_t src_shift = in.Take<uint8_t>() % 64;
  const std::size_t dst_shift = in.Take<uint8_t>() % 64;
  const FpState fp = HostileFpState(in.Take<uint32_t>());

  if (width < 1 || height < 1 || preset < 0 || preset >= kPresetCount) {
    CheckConvertsNothing(width, height, preset, fp, src_shift, dst_shift);
    return;
  }

  const std::size_t count = PixelCount(width, height);
  std::vector<uint8_t> original(4 * count);
  in.FillWithRest(original.data(), original.size());

  // The oracle: the reference path under the default MXCSR.
  std::vector<uint8_t> reference(4 * count);
  FillDestination(reference.data(), reference.size());
  {
    ScopedTonePath forced(AvailableTonePaths()[0]);
    RunUnderFpState(kDefaultFpState,
                    [&] { ApplyTone(reference.data(), original.data(), width, height, preset); });
  }

  for (const TonePath& path : AvailableTonePaths()) {
    ScopedTonePath forced(path);

    GuardedBuffer src(original, src_shift);
    GuardedBuffer dst(4 * count, dst_shift);
    FillDestination(dst.data(), dst.size());
    FpState after =
        RunUnderFpState(fp, [&] { ApplyTone(dst.data(), src.data(), width, height, preset); });
    SEPIA_FUZZ_CHECK(after == fp, "floating-point state changed");
    SEPIA_FUZZ_CHECK(SamePixels(dst.data(), reference.data(), reference.data(), count),
                     "separate destination differs from the reference");
    SEPIA_FUZZ_CHECK(std::memcmp(src.data(), original.data(), original.size()) == 0,
                     "source written");
    SEPIA_FUZZ_CHECK(src.GuardsIntact() && dst.GuardsIntact(), "guard bytes written");

    GuardedBuffer image(original, src_shift);
    after =
        RunUnderFpState(fp, [&] { ApplyTone(image.data(), image.data(), width, height, preset); });
    SEPIA_FUZZ_CHECK(after == fp, "floating-point state changed in place");
    SEPIA_FUZZ_CHECK(SamePixels(image.data(), reference.data(), original.data(), count),
                     "in place differs from the reference");
    SEPIA_FUZZ_CHECK(image.GuardsIntact(), "guard bytes written in place");
  }
}

}  // namespace
}  // namespace sepia

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  sepia::FuzzApplyTone(data, size);
  return 0;
}
