// Every 24-bit colour under every preset: each path gives the reference
// path's bytes, into a separate buffer and in place, in every pixel order,
// and keeps or copies the fourth byte as the order says; below full
// strength, the reference's bytes blended with the source by the formula. A
// pinned digest per preset pins the reference itself, so that two paths
// wrong in the same way still fail.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "host/validate/sepia_promises.h"
#include "tests/support/tone_paths.h"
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

constexpr uint8_t kUntouched = 0xC3;
constexpr std::size_t kGuardBytes = 64;

const char* OrderName(int order) {
  static const char* const kNames[kPixelOrderCount] = {"BGRX keep", "RGBX keep", "BGRX copy",
                                                       "RGBX copy", "BGR",       "RGB"};
  return kNames[order];
}

int OrderPixelBytes(int order) { return order == kBgr || order == kRgb ? 3 : 4; }
bool OrderRedFirst(int order) { return order == kRgbxKeep || order == kRgbxCopy || order == kRgb; }
bool OrderCopiesFourth(int order) { return order == kBgrxCopy || order == kRgbxCopy; }

// Bytes of the all-colours image in `order`, with guard bytes after it.
std::size_t OrderBytes(int order) { return OrderPixelBytes(order) * kColours + kGuardBytes; }

// The engine-order image `bgrx` in `order`, guard bytes after it.
std::vector<uint8_t> InOrder(int order, const uint8_t* bgrx) {
  const int bytes = OrderPixelBytes(order);
  const int red = OrderRedFirst(order) ? 0 : 2;
  std::vector<uint8_t> px(OrderBytes(order), kUntouched);
  for (std::size_t i = 0; i < kColours; ++i) {
    uint8_t* p = px.data() + bytes * i;
    p[2 - red] = bgrx[4 * i];
    p[1] = bgrx[4 * i + 1];
    p[red] = bgrx[4 * i + 2];
    if (bytes == 4) p[3] = bgrx[4 * i + 3];
  }
  return px;
}

// The blend by its definition, in plain integers, for every pair of bytes
// (at 100, the toned byte).
std::vector<uint8_t> BlendTable(int amount) {
  std::vector<uint8_t> table(256 * 256);
  for (int t = 0; t < 256; ++t)
    for (int s = 0; s < 256; ++s)
      table[256 * t + s] = static_cast<uint8_t>((t * amount + s * (100 - amount) + 50) / 100);
  return table;
}

// The first colour whose pixel in `image` (all colours in `order`) is not
// the reference's blended with colour i by `table`, or whose fourth byte is
// not FourthByte(i) where the order copies it or `in_place`, kUntouched
// otherwise; kColours when a guard byte after the image changed; -1 when
// none.
long long FirstOrderDifference(int order, const uint8_t* image,
                               const std::vector<uint8_t>& reference,
                               const std::vector<uint8_t>& table, bool in_place) {
  const int bytes = OrderPixelBytes(order);
  const int red = OrderRedFirst(order) ? 0 : 2;
  const int at[3] = {2 - red, 1, red};  // blue, green, red
  for (std::size_t i = 0; i < kColours; ++i) {
    const uint8_t* got = image + bytes * i;
    for (int c = 0; c < 3; ++c) {
      const uint8_t source = static_cast<uint8_t>(i >> (8 * c));
      if (got[at[c]] != table[256 * reference[4 * i + c] + source])
        return static_cast<long long>(i);
    }
    if (bytes == 4 && got[3] != (OrderCopiesFourth(order) || in_place ? FourthByte(i) : kUntouched))
      return static_cast<long long>(i);
  }
  for (std::size_t g = 0; g < kGuardBytes; ++g) {
    if (image[bytes * kColours + g] != kUntouched) return static_cast<long long>(kColours);
  }
  return -1;
}

static_assert(kSepiaPresets == kPresetCount, "the pinned digests cover every preset");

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
      reference_ = new std::vector<uint8_t>(4 * kColours, kUntouched);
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
  EXPECT_EQ(ColourDigest(reference.data(), kColours), kPresetDigests[preset])
      << std::hex << "0x" << ColourDigest(reference.data(), kColours);
  if (preset >= 6) {
    for (std::size_t i = 0; i < kColours; ++i) ASSERT_EQ(reference[4 * i + 2], 0) << i;
  }

  // The scalar kernel with its table of normalised components, which the
  // vector kernels use for their last pixels.
  const ToneRowFn table[kPixelOrderCount] = {ToneRow_Table<kBgrxKeep>, ToneRow_Table<kRgbxKeep>,
                                             ToneRow_Table<kBgrxCopy>, ToneRow_Table<kRgbxCopy>,
                                             ToneRow_Table<kBgr>,      ToneRow_Table<kRgb>};
  for (int order = 0; order < kPixelOrderCount; ++order) {
    const std::vector<uint8_t> src = InOrder(order, Source());
    std::vector<uint8_t> out(OrderBytes(order), kUntouched);
    table[order](out.data(), src.data(), kColours, preset, kFullAmount);
    EXPECT_EQ(FirstOrderDifference(order, out.data(), reference, BlendTable(kFullAmount), false),
              -1)
        << "table, order " << OrderName(order);
  }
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

// The first colour whose bytes at `image` are not the reference's blended
// by `table`, or whose fourth byte is not fourth(i); -1 when none.
template <class Fourth>
long long FirstBlendDifference(const uint8_t* image, const uint8_t* src,
                               const std::vector<uint8_t>& reference,
                               const std::vector<uint8_t>& table, Fourth fourth) {
  for (std::size_t i = 0; i < kColours; ++i) {
    const uint8_t* got = image + 4 * i;
    for (int c = 0; c < 3; ++c) {
      if (got[c] != table[256 * reference[4 * i + c] + src[4 * i + c]])
        return static_cast<long long>(i);
    }
    if (got[3] != fourth(i)) return static_cast<long long>(i);
  }
  return -1;
}

TEST_P(ToneExhaustiveKernel, BlendsAtAmountsBelowFull) {
  const auto& [preset, path] = GetParam();
  if (!path.usable) GTEST_SKIP() << path.name << " kernel skipped: this processor lacks it";
  const uint8_t* src = Source();
  const std::vector<uint8_t>& reference = Reference(preset);
  ScopedTonePath forced(path);

  std::vector<uint8_t> out(4 * kColours);
  for (int amount : {0, 50, 99}) {
    std::fill(out.begin(), out.end(), 0xC3);
    ApplyToneAmount(out.data(), src, kSide, kSide, preset, amount, 0);
    EXPECT_EQ(FirstBlendDifference(out.data(), src, reference, BlendTable(amount),
                                   [](std::size_t) { return 0xC3; }),
              -1)
        << "amount " << amount;
  }

  // In place, one pixel off alignment, as for the full strength.
  constexpr int kAmount = 37;
  std::vector<uint8_t> in_place(4 * (kColours + 1));
  uint8_t* image = in_place.data() + 4;
  std::memcpy(image, src, 4 * kColours);
  ApplyToneAmount(image, image, static_cast<int32_t>(kColours), 1, preset, kAmount, 0);
  EXPECT_EQ(FirstBlendDifference(image, src, reference, BlendTable(kAmount), FourthByte), -1)
      << "in place, amount " << kAmount;
}

// Each row kernel of the path, every order, through the engine's entry for
// rows in an order: at full strength and below, into another image and in
// place (one pixel off alignment).
TEST_P(ToneExhaustiveKernel, MatchesTheReferenceInEveryOrder) {
  const auto& [preset, path] = GetParam();
  if (!path.usable) GTEST_SKIP() << path.name << " kernel skipped: this processor lacks it";
  const std::vector<uint8_t>& reference = Reference(preset);
  ScopedTonePath forced(path);
  const auto width = static_cast<int32_t>(kColours);
  for (int order = 0; order < kPixelOrderCount; ++order) {
    const std::vector<uint8_t> src = InOrder(order, Source());
    const auto pixel_order = static_cast<PixelOrder>(order);
    for (int amount : {kFullAmount, 0, 50, 99}) {
      std::vector<uint8_t> out(OrderBytes(order), kUntouched);
      ToneRowsInOrder(out.data(), 0, src.data(), 0, width, 1, pixel_order, preset, amount);
      EXPECT_EQ(FirstOrderDifference(order, out.data(), reference, BlendTable(amount), false), -1)
          << OrderName(order) << ", amount " << amount;
    }
    for (int amount : {kFullAmount, 37, 0}) {
      const int bytes = OrderPixelBytes(order);
      std::vector<uint8_t> in_place(OrderBytes(order) + bytes);
      uint8_t* image = in_place.data() + bytes;
      std::copy(src.begin(), src.end(), image);
      ToneRowsInOrder(image, 0, image, 0, width, 1, pixel_order, preset, amount);
      EXPECT_EQ(FirstOrderDifference(order, image, reference, BlendTable(amount), true), -1)
          << OrderName(order) << " in place, amount " << amount;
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
