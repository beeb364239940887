// The Sepia module's preset labels and the exact bytes of every preset,
// pinned as one digest per preset over all 2^24 colours. The validator's
// --expect sepia (sepia_checks.cc, which holds the module's other answers)
// and the tone tests read them from here.
#ifndef SEPIA_HOST_VALIDATE_SEPIA_PROMISES_H_
#define SEPIA_HOST_VALIDATE_SEPIA_PROMISES_H_

#include <cstddef>
#include <cstdint>

namespace sepia {

constexpr int kSepiaPresets = 11;

inline constexpr const char* kSepiaPresetLabels[kSepiaPresets] = {
    "Sepia 1",     "Sepia 2",     "Sepia 3",     "Sepia 4",     "Sepia 5",    "Sepia 6",
    "Cyanotype 1", "Cyanotype 2", "Cyanotype 3", "Cyanotype 4", "Cyanotype 5"};

// Every colour once: 4096 x 4096 pixels, pixel i holding colour i (blue in
// the low byte).
constexpr std::size_t kAllColours = std::size_t{1} << 24;
constexpr int32_t kAllColoursSide = 4096;

// FNV-1a over the three colour bytes of each of `count` pixels; the fourth
// byte does not count.
inline uint64_t ColourDigest(const uint8_t* px, std::size_t count) {
  uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < count; ++i, px += 4) {
    h = (h ^ px[0]) * 1099511628211ull;
    h = (h ^ px[1]) * 1099511628211ull;
    h = (h ^ px[2]) * 1099511628211ull;
  }
  return h;
}

// ColourDigest of every colour converted with each preset.
inline constexpr uint64_t kPresetDigests[kSepiaPresets] = {
    0xe5c9fb94debe888eull, 0xc2e05023294c49f5ull, 0x426abd800f57e363ull, 0x5e8d8042a5d03506ull,
    0x53ad1eda241bd89aull, 0x5f4eec707cefa8e4ull, 0xced7aa60b4b59d6aull, 0x6194cf5c84736325ull,
    0xdf989442b6f15a05ull, 0xc572b251cc8b69edull, 0x352083f7e40e48f7ull,
};

}  // namespace sepia

#endif  // SEPIA_HOST_VALIDATE_SEPIA_PROMISES_H_
