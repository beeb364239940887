// A small module of the plug-in interface with Sepia's answers, converting
// through the tone engine. Built once as it is, which must pass every check,
// and once per fault: each SEPIA_FAULT_* switch breaks one promise, to prove
// that sepia-validate catches it and names the right check.
#include <xmmintrin.h>

#include <cstring>
#include <new>

#include "sepia/plugin_api.h"
#include "tone/apply_tone.h"
#include "tone/tone_presets.h"

namespace {

using sepia::IPlugin;
using sepia::ParameterInfo;

class TestPlugin final : public IPlugin {
 public:
  const char* GetName() override { return "Sepia"; }
  const char* GetDescription() override { return "Simulates Sepia and other tones"; }
  int32_t GetFlagA() override { return 1; }
  int32_t GetFlagB() override { return 1; }
  int32_t GetNumberA() override { return 0x483D38; }
  int32_t GetNumberB() override { return 0x828282; }
  int32_t GetNumberC() override { return 70; }
  int32_t GetFlagC() override { return 1; }
  int32_t GetParameterInfo(ParameterInfo* info) override {
#if defined(SEPIA_FAULT_WHOLE_RECORD)
    std::memset(info, 0, sizeof(*info));
#endif
    std::memcpy(info->labels, sepia::PresetLabelList, sizeof(sepia::PresetLabelList));
    info->value = 0.0;
    info->firstIndex = 0.0;
#if defined(SEPIA_FAULT_LABELS)
    info->lastIndex = 11.0;
#else
    info->lastIndex = 10.0;
#endif
    info->otherNumber = 0.0;
    info->otherInteger = 3;
    return 1;
  }
  int32_t GetFlagD() override { return 0; }
  void RequestA(void*, void*, int32_t, int32_t, int32_t, int32_t, double) override {}
  int32_t RequestB(void*, int32_t) override { return 0; }
  void RequestC(void*, void*, void*, void*, int32_t, int32_t, int32_t, int32_t, double, double,
                double) override {}
  void Process(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
               const ParameterInfo* info) override;
  void RequestD(void*, void*, int32_t, int32_t, double) override {}
  int32_t RequestE(void*, void*, int32_t, int32_t, int32_t) override { return 0; }
  int32_t RequestF(void*, void*, int32_t, int32_t, int32_t) override { return 0; }
  int32_t RequestG(void*, void*, int32_t, int32_t, int32_t) override { return 1; }
  int32_t RequestH(void*, int32_t, int32_t) override { return 1; }
};

void TestPlugin::Process(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                         const ParameterInfo* info) {
  const double value = info->value;
  const int32_t preset = value > -1.0 && value < 11.0 ? static_cast<int32_t>(value) : -1;
#if defined(SEPIA_FAULT_HANG)
  while (width < 0) {
    static volatile int spin = 0;
    spin = spin + 1;
  }
#endif
#if defined(SEPIA_FAULT_XMM6)
  __asm__ volatile("pxor %xmm6, %xmm6");  // a callee-saved register, not saved
#endif
#if defined(SEPIA_FAULT_MXCSR)
  _mm_setcsr(_mm_getcsr() | 0x8000);  // flush-to-zero, left set
#endif
  sepia::ApplyTone(dst, src, width, height, preset);
  if (width < 1 || height < 1 || preset < 0) return;
  const std::size_t bytes = 4 * sepia::PixelCount(width, height);
  (void)bytes;
#if defined(SEPIA_FAULT_FOURTH_BYTE)
  for (std::size_t i = 3; i < bytes; i += 4) dst[i] = 0xFF;
#endif
#if defined(SEPIA_FAULT_PAST_IMAGE)
  dst[bytes] = dst[0];
#endif
#if defined(SEPIA_FAULT_READ_PAST)
  volatile const uint8_t* past = src + bytes;
  if (*past == 0x17) dst[0] = 0x17;
#endif
#if defined(SEPIA_FAULT_IN_PLACE)
  if (dst == src) sepia::ApplyTone(dst, dst, 1, 1, preset);  // the first pixel toned twice
#endif
}

#if defined(SEPIA_FAULT_POP)
// RequestH as a thiscall function that pops 8 of its 12 argument bytes.
extern "C" int32_t PopsEight() __asm__("sepia_test_pops_eight");
__asm__(
    ".text\n"
    "sepia_test_pops_eight:\n"
    "  movl $1, %eax\n"
    "  ret $8\n");

// The object's operation table with RequestH (place 19) replaced.
void** TableWithWrongPop(IPlugin* plugin) {
  static void** table = [plugin] {
    static void* copy[19];
    std::memcpy(copy, *reinterpret_cast<void***>(plugin), sizeof(copy));
    copy[18] = reinterpret_cast<void*>(&PopsEight);
    return copy;
  }();
  return table;
}
#endif

}  // namespace

extern "C" {

SEPIA_EXPORT IPlugin* SEPIA_CDECL Create_Plugin(void) {
  IPlugin* plugin = new (std::nothrow) TestPlugin;
#if defined(SEPIA_FAULT_POP)
  if (plugin != nullptr) *reinterpret_cast<void***>(plugin) = TableWithWrongPop(plugin);
#endif
  return plugin;
}

SEPIA_EXPORT void SEPIA_CDECL Release_Plugin(IPlugin* plugin) {
#if defined(SEPIA_FAULT_LEAK)
  (void)plugin;
#else
  delete static_cast<TestPlugin*>(plugin);
#endif
}

SEPIA_EXPORT const char* SEPIA_CDECL GetPluginName(void) { return "Sepia"; }

SEPIA_EXPORT const char* SEPIA_CDECL GetPluginID(void) { return "com.toning.sepia"; }

#if !defined(SEPIA_FAULT_MISSING_EXPORT)
SEPIA_EXPORT int32_t SEPIA_CDECL GetCategory(void) { return 0; }
#endif

}  // extern "C"
