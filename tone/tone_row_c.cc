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

// One pixel of `kOrder` at a time: its colour bytes into the engine's order,
// toned by `kTone` (the literal steps or the table), blended, and written
// back in `kOrder`, with the source's fourth byte where the order copies it.
// Each pixel is read whole before any of its bytes is written: safe in
// place.
template <int kOrder, bool kTable>
void ToneRowInOrder(uint8_t* dst, const uint8_t* src, std::size_t count, int preset, int amount) {
  constexpr int kBytes = kPixelBytes<kOrder>;
  constexpr int kRed = kRedFirst<kOrder> ? 0 : 2, kBlue = 2 - kRed;
  const TonePreset& tone = TonePresets[preset];
  for (std::size_t i = 0; i < count; ++i, src += kBytes, dst += kBytes) {
    const uint8_t source[3] = {src[kBlue], src[1], src[kRed]};  // blue, green, red
    const uint8_t fourth = kCopiesFourth<kOrder> ? src[3] : 0;
    uint8_t toned[3];
    if constexpr (kTable) {
      const float* n = kNormalised.value;
      TonePixel(tone, n[source[2]], n[source[1]], n[source[0]], toned);
    } else {
      TonePixel(tone, NormaliseByte(source[2]), NormaliseByte(source[1]), NormaliseByte(source[0]),
                toned);
    }
    if (amount != kFullAmount) {
      for (int c = 0; c < 3; ++c) toned[c] = BlendByte(toned[c], source[c], amount);
    }
    dst[kBlue] = toned[0];
    dst[1] = toned[1];
    dst[kRed] = toned[2];
    if constexpr (kCopiesFourth<kOrder>) dst[3] = fourth;
  }
}

// The engine's order at full strength is ToneRow_C itself.
void ReferenceBgrxKeep(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                       int amount) {
  if (amount == kFullAmount) {
    ToneRow_C(dst, src, count, preset);
  } else {
    ToneRowInOrder<kBgrxKeep, false>(dst, src, count, preset, amount);
  }
}

}  // namespace

const ToneKernelFunctions kReferenceFunctions = {
    {ReferenceBgrxKeep, ToneRowInOrder<kRgbxKeep, false>, ToneRowInOrder<kBgrxCopy, false>,
     ToneRowInOrder<kRgbxCopy, false>, ToneRowInOrder<kBgr, false>, ToneRowInOrder<kRgb, false>},
    BlendRow_C,
};

template <int kOrder>
void ToneRow_Table(uint8_t* dst, const uint8_t* src, std::size_t count, int preset, int amount) {
  ToneRowInOrder<kOrder, true>(dst, src, count, preset, amount);
}
template void ToneRow_Table<kBgrxKeep>(uint8_t*, const uint8_t*, std::size_t, int, int);
template void ToneRow_Table<kRgbxKeep>(uint8_t*, const uint8_t*, std::size_t, int, int);
template void ToneRow_Table<kBgrxCopy>(uint8_t*, const uint8_t*, std::size_t, int, int);
template void ToneRow_Table<kRgbxCopy>(uint8_t*, const uint8_t*, std::size_t, int, int);
template void ToneRow_Table<kBgr>(uint8_t*, const uint8_t*, std::size_t, int, int);
template void ToneRow_Table<kRgb>(uint8_t*, const uint8_t*, std::size_t, int, int);

}  // namespace sepia
