// BlendRow against the formula for every pair of bytes at every amount, at
// every start and length the vector loop and its tail can meet.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tone/tone_blend.h"

namespace sepia {
namespace {

// The definition, in plain integers.
int Formula(int t, int s, int amount) { return (t * amount + s * (100 - amount) + 50) / 100; }

TEST(ToneBlend, EveryPairOfBytesAtEveryAmount) {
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

TEST(ToneBlend, EdgesAndInPlace) {
  constexpr uint8_t kGuard = 0xA5;
  auto toned_at = [](std::size_t i) { return static_cast<uint8_t>(255 - 7 * i); };
  auto source_at = [](std::size_t i) { return static_cast<uint8_t>(13 * i); };
  for (int amount : {0, 1, 50, 99, 100}) {
    for (std::size_t start = 0; start < 16; ++start) {
      for (std::size_t count = 0; count <= 40; ++count) {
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
          ASSERT_EQ(toned[i], expected) << "amount " << amount << " start " << start
                                        << " count " << count << " byte " << i;
        }
        // Toned and source the same bytes: every byte is a fixed point.
        std::vector<uint8_t> same(source);
        BlendRow(same.data() + start, same.data() + start, count, amount);
        ASSERT_EQ(same, source);
      }
    }
  }
}

}  // namespace
}  // namespace sepia
