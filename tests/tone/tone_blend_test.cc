// BlendRow against the formula for every pair of bytes at every amount, at
// every start and length the vector loops and their tails can meet, with
// each kernel of the table; and the kernels' toning at a strength below
// full, on rows of every length their vector loops and tails meet.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tone_paths.h"
#include "tone/apply_tone.h"
#include "tone/tone_blend.h"
#include "tone/tone_row.h"

namespace sepia {
namespace {

// The definition, in plain integers.
int Formula(int t, int s, int amount) { return (t * amount + s * (100 - amount) + 50) / 100; }

class ToneBlend : public ::testing::TestWithParam<TonePath> {
 protected:
  void SetUp() override {
    if (!GetParam().usable) GTEST_SKIP() << GetParam().name << ": this processor lacks it";
    MaskCpuFeatures(GetParam().mask);
  }
  void TearDown() override { MaskCpuFeatures(-1); }
};
INSTANTIATE_TEST_SUITE_P(Kernels, ToneBlend, ::testing::ValuesIn(AllTonePaths()),
                         [](const auto& info) { return info.param.name; });

TEST_P(ToneBlend, EveryPairOfBytesAtEveryAmount) {
  // Byte i of the buffers is the pair (t, s) = (i >> 8, i & 255).
  std::vector<uint8_t> source(1 << 16);
  std::vector<uint8_t> toned(1 << 16);
  for (int amount = 0; amount <= 100; ++amount) {
    for (int i = 0; i < 1 << 16; ++i) {
      toned[i] = static_cast<uint8_t>(i >> 8);
      source[i] = static_cast<uint8_t>(i);
    }
    BlendRow(toned.data(), source.data(), toned.size(), amount);
    for (int i = 0; i < 1 << 16; ++i) {
      ASSERT_EQ(toned[i], Formula(i >> 8, i & 255, amount))
          << "t=" << (i >> 8) << " s=" << (i & 255) << " amount=" << amount;
    }
  }
}

TEST_P(ToneBlend, EdgesAndInPlace) {
  constexpr uint8_t kGuard = 0xA5;
  auto toned_at = [](std::size_t i) { return static_cast<uint8_t>(255 - 7 * i); };
  auto source_at = [](std::size_t i) { return static_cast<uint8_t>(13 * i); };
  for (int amount : {0, 1, 50, 99, 100}) {
    for (std::size_t start = 0; start < 32; ++start) {
      for (std::size_t count = 0; count <= 72; ++count) {
        std::vector<uint8_t> toned(start + count + 16, kGuard);
        std::vector<uint8_t> source(toned.size());
        for (std::size_t i = 0; i < count; ++i) {
          toned[start + i] = toned_at(i);
          source[start + i] = source_at(i);
        }
        BlendRow(toned.data() + start, source.data() + start, count, amount);
        for (std::size_t i = 0; i < toned.size(); ++i) {
          const bool inside = i >= start && i < start + count;
          const int expected =
              inside ? Formula(toned_at(i - start), source_at(i - start), amount) : kGuard;
          ASSERT_EQ(toned[i], expected)
              << "amount " << amount << " start " << start << " count " << count << " byte " << i;
        }
        // Toned and source the same bytes: every byte is a fixed point.
        std::vector<uint8_t> same(source);
        BlendRow(same.data() + start, same.data() + start, count, amount);
        ASSERT_EQ(same, source);
      }
    }
  }
}

TEST_P(ToneBlend, TonedRowsOfEveryLengthInPlaceOrNot) {
  std::mt19937 random(12);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int32_t n = 1; n <= 80; ++n) {
    std::vector<uint8_t> source(4 * static_cast<std::size_t>(n));
    for (uint8_t& b : source) b = static_cast<uint8_t>(byte(random));
    const int preset = n % 11;
    std::vector<uint8_t> toned(source.size());
    ToneRow_C(toned.data(), source.data(), static_cast<std::size_t>(n), preset);
    for (int amount : {0, 1, 50, 99}) {
      std::vector<uint8_t> out(source.size(), 0x6B);
      ApplyToneAmount(out.data(), source.data(), n, 1, preset, amount, 1);
      std::vector<uint8_t> in_place(source);
      ApplyToneAmount(in_place.data(), in_place.data(), n, 1, preset, amount, 1);
      for (std::size_t i = 0; i < source.size(); ++i) {
        const bool fourth = i % 4 == 3;
        const int want = Formula(toned[i], source[i], amount);
        ASSERT_EQ(out[i], fourth ? 0x6B : want)
            << "length " << n << " amount " << amount << " byte " << i;
        ASSERT_EQ(in_place[i], fourth ? source[i] : want)
            << "in place: length " << n << " amount " << amount << " byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace sepia
