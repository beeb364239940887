// Process of a PluginMatrix object on arbitrary records (any bit pattern in
// every byte, `value` included), sizes, pixels, buffer alignments and MXCSR
// settings, and GetParameterInfo on the same arbitrary record. Process
// converts with the preset that `value` truncates to, exactly as the
// reference path does, or changes nothing when that is no preset; reads no
// byte of the record but `value`; writes nothing outside the destination.
// GetParameterInfo writes bytes 0-107 and 256-291 of the record and no
// other. Both leave MXCSR as they found it.
//
// Input: the record's bytes, width (int32), height (int32), source and
// destination offset from a 64-byte boundary (one byte each, modulo 64),
// MXCSR bits (uint32), then pixel bytes, repeated to fill the image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sepia/plugin_api.h"
#include "tests/fuzz/destination_fill.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/tone_paths.h"
#include "tone/apply_tone.h"

namespace sepia {
namespace {

constexpr int32_t kMaxPixels = 1 << 12;
constexpr std::size_t kRecordBytes = sizeof(ParameterInfo);
constexpr std::size_t kValueAt = offsetof(ParameterInfo, value);
constexpr std::size_t kUsedRecordBytes = 292;
constexpr char kLabels[] =
    "Sepia 1|Sepia 2|Sepia 3|Sepia 4|Sepia 5|Sepia 6|"
    "Cyanotype 1|Cyanotype 2|Cyanotype 3|Cyanotype 4|Cyanotype 5";
static_assert(sizeof(kLabels) == 108, "107 characters and the NUL");

// The preset a record's value selects, or -1: truncation toward zero gives 0
// to 10 exactly for values strictly between -1 and 11; NaN is no preset.
int32_t SelectedPreset(double value) {
  if (!(value > -1.0 && value < 11.0)) return -1;
  return static_cast<int32_t>(value);
}

double ReadDouble(const uint8_t* p) {
  double d;
  std::memcpy(&d, p, sizeof(d));
  return d;
}

// Calls Process with every byte of the record poisoned but `value`.
FpState ProcessUnderFpState(IPlugin* plugin, GuardedBuffer& record, uint8_t* dst,
                            const uint8_t* src, int32_t width, int32_t height, const FpState& fp) {
  record.Poison(0, kValueAt);
  record.Poison(kValueAt + 8, kRecordBytes - kValueAt - 8);
  const auto* info = reinterpret_cast<const ParameterInfo*>(record.data());
  const FpState after =
      RunUnderFpState(fp, [&] { plugin->Process(dst, src, width, height, info); });
  record.Unpoison();
  return after;
}

// GetParameterInfo on an arbitrary record, the bytes it must not write
// poisoned.
void CheckParameterInfo(IPlugin* plugin, GuardedBuffer& record, const FpState& fp) {
  const std::vector<uint8_t> before(record.data(), record.data() + kRecordBytes);
  record.Poison(sizeof(kLabels), 256 - sizeof(kLabels));
  record.Poison(kUsedRecordBytes, kRecordBytes - kUsedRecordBytes);
  auto* info = reinterpret_cast<ParameterInfo*>(record.data());
  int32_t result = 0;
  const FpState after = RunUnderFpState(fp, [&] { result = plugin->GetParameterInfo(info); });
  record.Unpoison();

  const uint8_t* bytes = record.data();
  SEPIA_FUZZ_CHECK(result == 1, "GetParameterInfo result");
  SEPIA_FUZZ_CHECK(after == fp, "floating-point state changed by GetParameterInfo");
  SEPIA_FUZZ_CHECK(std::memcmp(bytes, kLabels, sizeof(kLabels)) == 0, "labels");
  SEPIA_FUZZ_CHECK(std::memcmp(bytes + sizeof(kLabels), before.data() + sizeof(kLabels),
                               256 - sizeof(kLabels)) == 0,
                   "bytes 108-255 written");
  const double numbers[] = {0.0, 0.0, 10.0, 0.0};
  for (int i = 0; i < 4; ++i) {
    const double got = ReadDouble(bytes + 256 + 8 * i);
    SEPIA_FUZZ_CHECK(std::memcmp(&got, &numbers[i], 8) == 0, "numbers");
  }
  int32_t other_integer;
  std::memcpy(&other_integer, bytes + 288, 4);
  SEPIA_FUZZ_CHECK(other_integer == 3, "otherInteger");
  SEPIA_FUZZ_CHECK(std::memcmp(bytes + kUsedRecordBytes, before.data() + kUsedRecordBytes,
                               kRecordBytes - kUsedRecordBytes) == 0,
                   "bytes past 291 written");
  SEPIA_FUZZ_CHECK(record.GuardsIntact(), "guard bytes around the record written");
}

void FuzzProcess(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  GuardedBuffer record(kRecordBytes, 0);
  in.TakeBytes(record.data(), kRecordBytes);
  const std::vector<uint8_t> record_before(record.data(), record.data() + kRecordBytes);
  const int32_t width = FoldImageSide(in.Take<int32_t>(), kMaxPixels);
  const int32_t height = FoldImageSide(in.Take<int32_t>(), kMaxPixels / (width > 0 ? width : 1));
  const std::size_t src_shift = in.Take<uint8_t>() % 64;
  const std::size_t dst_shift = in.Take<uint8_t>() % 64;
  const FpState fp = HostileFpState(in.Take<uint32_t>());

  // Nothing to convert: buffers of no bytes, so any access hits a guard.
  const int32_t preset = SelectedPreset(ReadDouble(record.data() + kValueAt));
  const std::size_t count =
      width >= 1 && height >= 1 && preset >= 0 ? PixelCount(width, height) : 0;

  std::vector<uint8_t> original(4 * count);
  in.FillWithRest(original.data(), original.size());
  std::vector<uint8_t> expected(4 * count);
  FillDestination(expected.data(), expected.size());
  if (count > 0) {
    ScopedTonePath forced(AvailableTonePaths()[0]);
    ApplyTone(expected.data(), original.data(), width, height, preset);
  }
  // In place: the same colours, the source's own fourth bytes.
  std::vector<uint8_t> expected_in_place = expected;
  for (std::size_t i = 3; i < original.size(); i += 4) expected_in_place[i] = original[i];

  IPlugin* plugin = Create_Plugin();
  SEPIA_FUZZ_CHECK(plugin != nullptr, "Create_Plugin");
  for (const TonePath& path : AvailableTonePaths()) {
    ScopedTonePath forced(path);

    GuardedBuffer src(original, src_shift);
    GuardedBuffer dst(4 * count, dst_shift);
    FillDestination(dst.data(), dst.size());
    FpState after = ProcessUnderFpState(plugin, record, dst.data(), src.data(), width, height, fp);
    SEPIA_FUZZ_CHECK(after == fp, "floating-point state changed by Process");
    SEPIA_FUZZ_CHECK(std::equal(expected.begin(), expected.end(), dst.data()),
                     "separate destination differs from the reference");
    SEPIA_FUZZ_CHECK(std::equal(original.begin(), original.end(), src.data()), "source written");
    SEPIA_FUZZ_CHECK(src.GuardsIntact() && dst.GuardsIntact(), "guard bytes written");

    GuardedBuffer image(original, src_shift);
    after = ProcessUnderFpState(plugin, record, image.data(), image.data(), width, height, fp);
    SEPIA_FUZZ_CHECK(after == fp, "floating-point state changed by Process in place");
    SEPIA_FUZZ_CHECK(std::equal(expected_in_place.begin(), expected_in_place.end(), image.data()),
                     "in place differs from the reference");
    SEPIA_FUZZ_CHECK(image.GuardsIntact(), "guard bytes written in place");
  }
  SEPIA_FUZZ_CHECK(std::memcmp(record.data(), record_before.data(), kRecordBytes) == 0,
                   "Process wrote the record");
  SEPIA_FUZZ_CHECK(record.GuardsIntact(), "guard bytes around the record written");

  CheckParameterInfo(plugin, record, fp);
  Release_Plugin(plugin);
}

}  // namespace
}  // namespace sepia

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  sepia::FuzzProcess(data, size);
  return 0;
}
