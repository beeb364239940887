// The Sepia plug-in object.
#ifndef SEPIA_PLUGIN_PLUGIN_MATRIX_H_
#define SEPIA_PLUGIN_PLUGIN_MATRIX_H_

#include <cstdint>

#include "sepia/plugin_api.h"

namespace sepia {

// Text of GetName and GetPluginName.
inline constexpr char kPluginName[] = "Sepia";

// The preset index that a record's value selects: truncated toward zero.
// NaN and values whose truncation does not fit in int32_t give -1, which
// selects nothing.
int32_t PresetIndexOf(double value);

// Implements every operation of IPlugin. Holds nothing but its table
// pointer, and no operation reads or changes the object.
class PluginMatrix final : public IPlugin {
 public:
  const char* GetName() override;
  const char* GetDescription() override;
  int32_t GetFlagA() override;
  int32_t GetFlagB() override;
  int32_t GetNumberA() override;
  int32_t GetNumberB() override;
  int32_t GetNumberC() override;
  int32_t GetFlagC() override;
  int32_t GetParameterInfo(ParameterInfo* info) override;
  int32_t GetFlagD() override;
  void RequestA(void* a, void* b, int32_t c, int32_t d, int32_t e, int32_t f, double g) override;
  int32_t RequestB(void* a, int32_t b) override;
  void RequestC(void* a, void* b, void* c, void* d, int32_t e, int32_t f, int32_t g, int32_t h,
                double i, double j, double k) override;
  void Process(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
               const ParameterInfo* info) override;
  void RequestD(void* a, void* b, int32_t c, int32_t d, double e) override;
  int32_t RequestE(void* a, void* b, int32_t c, int32_t d, int32_t e) override;
  int32_t RequestF(void* a, void* b, int32_t c, int32_t d, int32_t e) override;
  int32_t RequestG(void* a, void* b, int32_t c, int32_t d, int32_t e) override;
  int32_t RequestH(void* a, int32_t b, int32_t c) override;
};

static_assert(sizeof(PluginMatrix) == sizeof(void*), "an object is its table pointer");

}  // namespace sepia

#endif  // SEPIA_PLUGIN_PLUGIN_MATRIX_H_
