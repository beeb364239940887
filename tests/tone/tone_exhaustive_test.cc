// Every 24-bit colour under every preset: each path gives the reference
// path's bytes, into a separate buffer and in place, and keeps the fourth
// byte. A pinned digest per preset pins the reference itself, so that two
// paths wrong in the same way still fail.
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tone/tone_paths.h"
#include "tone/apply_tone.h"
#include "tone/tone_presets.h"
#include "tone/tone_row.h"

namespace sepia {
namespace {

constexpr std::size_t kColours = std::size_t{1} << 24;
constexpr int32_t kSide = 4096;  // kSide * kSide == kColours

// FNV-1a over the three colour bytes of every pixel.
uint64_t ColourDigest(const uint8_t* px, std::size_t count) {
  uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < 4 * count; ++i) {
    if (i % 4 == 3) continue;
    h = (h ^ px[i]) * 1099511628211ull;
  }
  return h;
}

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

const uint64_t kReferenceDigest[kPresetCount] = {
    0xe5c9fb94debe888eull, 0xc2e05023294c49f5ull, 0x426abd800f57e363ull, 0x5e8d8042a5d03506ull,
    0x53ad1eda241bd89aull, 0x5f4eec707cefa8e4ull, 0xced7aa60b4b59d6aull, 0x6194cf5c84736325ull,
    0xdf989442b6f15a05ull, 0xc572b251cc8b69edull, 0x352083f7e40e48f7ull,
};

// The reference bytes of one preset, kept while the tests of that preset run.
class ToneExhaustive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new std::vector<uint8_t>(4 * (kColours + 1));
    FillAllColours(source_->data());
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
    delete reference_;
    reference_ = nullptr;
  }

  static const uint8_t* Source() { return source_->data(); }

  // Computed through the reference path into a destination whose fourth
  // bytes must survive.
  static const std::vector<uint8_t>& Reference(int preset) {
    if (reference_ == nullptr || reference_preset_ != preset) {
      delete reference_;
      reference_ = new std::vector<uint8_t>(4 * kColours, 0xC3);
      ScopedTonePath ref(AllTonePaths()[0]);
      ApplyTone(reference_->data(), Source(), kSide, kSide, preset);
      reference_preset_ = preset;
    }
    return *reference_;
  }

 private:
  static std::vector<uint8_t>* source_;
  static std::vector<uint8_t>* reference_;
  static int reference_preset_;
};
std::vector<uint8_t>* ToneExhaustive::source_ = nullptr;
std::vector<uint8_t>* ToneExhaustive::reference_ = nullptr;
int ToneExhaustive::reference_preset_ = -1;

class ToneExhaustiveReference : public ToneExhaustive, public ::testing::WithParamInterface<int> {};

TEST_P(ToneExhaustiveReference, PinnedAndMatchedByTheTable) {
  const int preset = GetParam();
  const std::vector<uint8_t>& reference = Reference(preset);
  for (std::size_t i = 0; i < kColours; ++i) ASSERT_EQ(reference[4 * i + 3], 0xC3) << i;
  EXPECT_EQ(ColourDigest(reference.data(), kColours), kReferenceDigest[preset])
      << std::hex << "0x" << ColourDigest(reference.data(), kColours);
  if (preset >= 6) {
    for (std::size_t i = 0; i < kColours; ++i) ASSERT_EQ(reference[4 * i + 2], 0) << i;
  }

  // The scalar kernel with its table of normalised components.
  std::vector<uint8_t> out(4 * kColours, 0xC3);
  ToneRow_Table(out.data(), Source(), kColours, preset);
  EXPECT_EQ(FirstDifference(reference.data(), out.data(), kColours), -1) << "table";
}

INSTANTIATE_TEST_SUITE_P(AllPresets, ToneExhaustiveReference, ::testing::Range(0, kPresetCount),
                         [](const auto& info) { return std::to_string(info.param); });

// Every kernel of the table (the reference too, for in place), each preset.
class ToneExhaustiveKernel : public ToneExhaustive,
                             public ::testing::WithParamInterface<std::tuple<int, TonePath>> {};

TEST_P(ToneExhaustiveKernel, MatchesTheReference) {
  const auto& [preset, path] = GetParam();
  if (!path.usable) GTEST_SKIP() << path.name << " kernel skipped: this processor lacks it";
  const uint8_t* src = Source();
  const std::vector<uint8_t>& reference = Reference(preset);
  ScopedTonePath forced(path);

  std::vector<uint8_t> out(4 * kColours, 0xC3);
  ApplyTone(out.data(), src, kSide, kSide, preset);
  EXPECT_EQ(FirstDifference(reference.data(), out.data(), kColours), -1);

  // The in-place image starts one pixel past the allocation: off alignment.
  std::vector<uint8_t> in_place(4 * (kColours + 1));
  uint8_t* image = in_place.data() + 4;
  std::memcpy(image, src, 4 * kColours);
  ApplyTone(image, image, static_cast<int32_t>(kColours), 1, preset);
  for (std::size_t i = 0; i < kColours; ++i) {
    const uint8_t* got = image + 4 * i;
    const uint8_t* want = &reference[4 * i];
    if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || got[3] != FourthByte(i)) {
      ADD_FAILURE() << "in place: first difference at colour " << i;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPresets, ToneExhaustiveKernel,
                         ::testing::Combine(::testing::Range(0, kPresetCount),
                                            ::testing::ValuesIn(AllTonePaths())),
                         [](const auto& info) {
                           return std::get<1>(info.param).name + "_" +
                                  std::to_string(std::get<0>(info.param));
                         });

}  // namespace
}  // namespace sepia
