#include "tone/tone_blend.h"
#include "tone/tone_pixel.h"
#include "tone/tone_row.h"

namespace sepia {

// Converts a row step by step: read all three bytes, normalise, mix,
// quantise. All three bytes are read before any is written: safe in place.
void ToneRow_C(uint8_t* dst, const uint8_t* src, std::size_t count, int preset) {
  const TonePreset& tone = TonePresets[preset];
  for (std::size_t i = 0; i < count; ++i, src += 4, dst += 4) {
    const uint8_t blue = src[0], green = src[1], red = src[2];
    TonePixel(tone, NormaliseByte(red), NormaliseByte(green), NormaliseByte(blue), dst);
  }
}

namespace {
struct NormalisedTable {
  float value[256];
};
constexpr NormalisedTable MakeNormalisedTable() {
  NormalisedTable t{};
  for (int c = 0; c < 256; ++c) t.value[c] = NormaliseByte(static_cast<uint8_t>(c));
  return t;
}
constexpr NormalisedTable kNormalised = MakeNormalisedTable();
}  // namespace

// As ToneRow_C, with the 256 normalised components looked up.
void ToneRow_Table(uint8_t* dst, const uint8_t* src, std::size_t count, int preset) {
  const TonePreset& tone = TonePresets[preset];
  const float* n = kNormalised.value;
  for (std::size_t i = 0; i < count; ++i, src += 4, dst += 4) {
    const uint8_t blue = src[0], green = src[1], red = src[2];
    TonePixel(tone, n[red], n[green], n[blue], dst);
  }
}

namespace {
// Each pixel toned by `kTone` aside, then blended into the destination;
// each source byte is read before the byte it becomes is written: safe in
// place.
template <ToneRowFn kTone>
void ToneBlendRowBy(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                    int amount) {
  for (std::size_t i = 0; i < count; ++i, src += 4, dst += 4) {
    uint8_t toned[4];
    kTone(toned, src, 1, preset);
    for (int c = 0; c < 3; ++c) dst[c] = BlendByte(toned[c], src[c], amount);
  }
}
}  // namespace

void ToneBlendRow_C(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                    int amount) {
  ToneBlendRowBy<ToneRow_C>(dst, src, count, preset, amount);
}

void ToneBlendRow_Table(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                        int amount) {
  ToneBlendRowBy<ToneRow_Table>(dst, src, count, preset, amount);
}

}  // namespace sepia
