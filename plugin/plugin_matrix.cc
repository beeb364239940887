#include "plugin/plugin_matrix.h"

#include <cstdint>
#include <cstring>

#include "tone/apply_tone.h"
#include "tone/tone_presets.h"

namespace sepia {

static_assert(kLabelListBytes <= kParameterLabelsBytes, "the label list fits the record");

int32_t PresetIndexOf(double value) {
  // Decoded from the bits, with no floating-point instruction: this runs
  // under the caller's MXCSR, where a conversion would raise the inexact
  // flag (a comparison with a signalling NaN the invalid flag), or trap if
  // the caller has unmasked it.
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  if (exponent < 0) return 0;    // magnitude below 1, zero and subnormals too
  if (exponent > 31) return -1;  // 2^32 or more, infinities and NaN
  const uint64_t significand = (bits & 0xFFFFFFFFFFFFFull) | (uint64_t{1} << 52);
  const int64_t whole = static_cast<int64_t>(significand >> (52 - exponent));
  const int64_t truncated = (bits >> 63) != 0 ? -whole : whole;
  if (truncated < INT32_MIN || truncated > INT32_MAX) return -1;
  return static_cast<int32_t>(truncated);
}

const char* PluginMatrix::GetName() { return kPluginName; }

const char* PluginMatrix::GetDescription() { return "Simulates Sepia and other tones"; }

int32_t PluginMatrix::GetFlagA() { return 1; }
int32_t PluginMatrix::GetFlagB() { return 1; }
int32_t PluginMatrix::GetNumberA() { return 0x483D38; }
int32_t PluginMatrix::GetNumberB() { return 0x828282; }
int32_t PluginMatrix::GetNumberC() { return 70; }
int32_t PluginMatrix::GetFlagC() { return 1; }

int32_t PluginMatrix::GetParameterInfo(ParameterInfo* info) {
  // Field by field: a whole-record assignment would also write bytes
  // 108-255 and the padding past byte 291, which are the host's.
  std::memcpy(info->labels, PresetLabelList, kLabelListBytes);
  info->value = 0.0;
  info->firstIndex = 0.0;
  info->lastIndex = static_cast<double>(kPresetCount - 1);
  info->otherNumber = 0.0;
  info->otherInteger = 3;
  return 1;
}

int32_t PluginMatrix::GetFlagD() { return 0; }

void PluginMatrix::RequestA(void*, void*, int32_t, int32_t, int32_t, int32_t, double) {}

int32_t PluginMatrix::RequestB(void*, int32_t) { return 0; }

void PluginMatrix::RequestC(void*, void*, void*, void*, int32_t, int32_t, int32_t, int32_t, double,
                            double, double) {}

void PluginMatrix::Process(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                           const ParameterInfo* info) {
  // The selection is read first, also for an empty image.
  const int32_t preset = PresetIndexOf(info->value);
  ApplyTone(dst, src, width, height, preset);
}

void PluginMatrix::RequestD(void*, void*, int32_t, int32_t, double) {}

int32_t PluginMatrix::RequestE(void*, void*, int32_t, int32_t, int32_t) { return 0; }

int32_t PluginMatrix::RequestF(void*, void*, int32_t, int32_t, int32_t) { return 0; }

int32_t PluginMatrix::RequestG(void*, void*, int32_t, int32_t, int32_t) { return 1; }

int32_t PluginMatrix::RequestH(void*, int32_t, int32_t) { return 1; }

}  // namespace sepia
