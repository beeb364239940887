// Every 24-bit colour under every preset: each path gives the reference
// path's bytes, into a separate buffer and in place, and keeps the fourth
// byte. A pinned digest per preset pins the reference itself, so that two
// paths wrong in the same way still fail.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "host/validate/sepia_promises.h"
#include "tests/tone/tone_paths.h"
#include "tone/apply_tone.h"
#include "tone/tone_presets.h"
#include "tone/tone_row.h"

namespace sepia {
namespace {

constexpr std::size_t kColours = kAllColours;
constexpr int32_t kSide = kAllColoursSide;

uint8_t FourthByte(std::size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 11)); }

// Pixel i holds colour i (blue in the low byte) and a varying fourth byte.
void FillAllColours(uint8_t* px) {
  for (std::size_t i = 0; i < kColours; ++i) {
    px[4 * i + 0] = static_cast<uint8_t>(i);
    px[4 * i + 1] = static_cast<uint8_t>(i >> 8);
    px[4 * i + 2] = static_cast<uint8_t>(i >> 16);
    px[4 * i + 3] = FourthByte(i);
  }
}

// The first differing pixel, or -1.
long long FirstDifference(const uint8_t* a, const uint8_t* b, std::size_t count) {
  if (std::memcmp(a, b, 4 * count) == 0) return -1;
  for (std::size_t i = 0; i < count; ++i)
    if (std::memcmp(a + 4 * i, b + 4 * i, 4) != 0) return static_cast<long long>(i);
  return -1;
}

static_assert(kSepiaPresets == kPresetCount, "the pinned digests cover every preset");

class ToneExhaustive : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    source_ = new std::vector<uint8_t>(4 * (kColours + 1));
    FillAllColours(source_->data());
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  static std::vector<uint8_t>* source_;
};
std::vector<uint8_t>* ToneExhaustive::source_ = nullptr;

TEST_P(ToneExhaustive, EveryPathMatchesTheReference) {
  const int preset = GetParam();
  const uint8_t* src = source_->data();
  const std::vector<TonePath> paths = AvailableTonePaths();

  // Reference, into a destination whose fourth bytes must survive.
  std::vector<uint8_t> reference(4 * kColours, 0xC3);
  {
    ScopedTonePath ref(paths[0]);
    ApplyTone(reference.data(), src, kSide, kSide, preset);
  }
  for (std::size_t i = 0; i < kColours; ++i) ASSERT_EQ(reference[4 * i + 3], 0xC3) << i;
  EXPECT_EQ(ColourDigest(reference.data(), kColours), kPresetDigests[preset])
      << std::hex << "0x" << ColourDigest(reference.data(), kColours);
  if (preset >= 6) {
    for (std::size_t i = 0; i < kColours; ++i) ASSERT_EQ(reference[4 * i + 2], 0) << i;
  }

  // The scalar kernel with its table of normalised components.
  std::vector<uint8_t> out(4 * kColours, 0xC3);
  ToneRow_Table(out.data(), src, kColours, preset);
  EXPECT_EQ(FirstDifference(reference.data(), out.data(), kColours), -1) << "table";

  // The in-place image starts one pixel past the allocation: off alignment.
  std::vector<uint8_t> in_place(4 * (kColours + 1));
  uint8_t* image = in_place.data() + 4;
  for (const TonePath& path : paths) {
    ScopedTonePath forced(path);
    std::memset(out.data(), 0xC3, out.size());
    ApplyTone(out.data(), src, kSide, kSide, preset);
    EXPECT_EQ(FirstDifference(reference.data(), out.data(), kColours), -1) << path.name;

    std::memcpy(image, src, 4 * kColours);
    ApplyTone(image, image, static_cast<int32_t>(kColours), 1, preset);
    for (std::size_t i = 0; i < kColours; ++i) {
      const uint8_t* got = image + 4 * i;
      const uint8_t* want = &reference[4 * i];
      if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || got[3] != FourthByte(i)) {
        ADD_FAILURE() << path.name << " in place: first difference at colour " << i;
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPresets, ToneExhaustive, ::testing::Range(0, kPresetCount),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace sepia
