// Writes to standard output the engine's conversion of every 24-bit colour
// with one preset: 4096 x 4096 pixels of blue, green, red and a zero byte,
// pixel c holding colour c (blue in the low byte). The oracle of the Python
// tests.
//   engine_bytes PRESET
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tone/apply_tone.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine_bytes PRESET\n");
    return 2;
  }
  constexpr uint32_t kColours = 1u << 24;
  std::vector<uint8_t> src(4 * std::size_t{kColours});
  for (uint32_t c = 0; c < kColours; ++c) std::memcpy(&src[4 * std::size_t{c}], &c, 4);
  std::vector<uint8_t> dst(src.size());
  sepia::ApplyTone(dst.data(), src.data(), 4096, 4096, std::atoi(argv[1]));
  return std::fwrite(dst.data(), 1, dst.size(), stdout) == dst.size() ? 0 : 1;
}
