// A small module of the plug-in interface with Sepia's answers (another
// maker's identifier), converting
// through the tone engine. Built once as it is, which must pass every check,
// and once per fault: each SEPIA_FAULT_* switch breaks one promise, to prove
// that sepia-validate catches it and names the right check.
#include <xmmintrin.h>

#include <cstring>
#include <new>

#include "sepia/plugin_api.h"
#include "tone/apply_tone.h"
#include "tone/tone_presets.h"

#if defined(SEPIA_FAULT_FOREIGN_IMPORT) || defined(SEPIA_FAULT_MISSING_DEPENDENCY)
// From a library of the tests' own, which no host has.
extern "C" int ValidateTestDependency(void);
#endif

namespace {

using sepia::IPlugin;
using sepia::ParameterInfo;

class TestPlugin final : public IPlugin {
 public:
  const char* GetName() override { return "Sepia"; }
  const char* GetDescription() override { return "Simulates Sepia and other tones"; }
  int32_t GetFlagA() override {
#if defined(SEPIA_FAULT_FOREIGN_IMPORT) || defined(SEPIA_FAULT_MISSING_DEPENDENCY)
    return ValidateTestDependency();
#else
    return 1;
#endif
  }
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
  void RequestA(void* a, void*, int32_t, int32_t, int32_t, int32_t, double) override {
#if defined(SEPIA_FAULT_REQUEST_WRITES)
    *static_cast<volatile uint8_t*>(a) = 0;  // a host-defined pointer, stored through
#else
    (void)a;
#endif
  }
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
#if defined(SEPIA_FAULT_EMPTY_CRASH)
  if (width < 1 || height < 1) *static_cast<volatile uint8_t*>(dst) = 0;  // dst may be null
#endif
#if defined(SEPIA_FAULT_UNCHECKED_INDEX)
  // The index straight from the value: outside 0 to 10 it reads past the
  // table, or wraps into it under 32-bit arithmetic.
  if (width > 0 && height > 0) {
    const sepia::TonePreset& tone = sepia::TonePresets[static_cast<int32_t>(value)];
    for (std::size_t i = 0; i < sepia::PixelCount(width, height); ++i) {
      const sepia::ToneSums sums = sepia::MixTone(tone, src[4 * i + 2] / 255.0f,
                                                  src[4 * i + 1] / 255.0f, src[4 * i] / 255.0f);
      const double bytes[3] = {sums.blue, sums.green, sums.red};
      for (int c = 0; c < 3; ++c) {
        const double v = bytes[c] * 255.0;
        dst[4 * i + c] = static_cast<uint8_t>(v > 0 && v < 255 ? v : v >= 255 ? 255 : 0);
      }
    }
  }
  return;
#endif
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

// Faults below the language: an operation replaced, in a copy of the
// object's table, by a few instructions.
#if defined(SEPIA_FAULT_POP)
// RequestH as a thiscall function that pops 8 of its 12 argument bytes.
constexpr int kReplacedPlace = 19;
#define SEPIA_TEST_BODY "movl $1, %eax\n  ret $8\n"
#elif defined(SEPIA_FAULT_X87_LEFT)
// GetFlagA leaving a value on the x87 register stack.
constexpr int kReplacedPlace = 3;
#define SEPIA_TEST_BODY "fld1\n  movl $1, %eax\n  ret\n"
#elif defined(SEPIA_FAULT_DIRECTION)
// GetFlagA returning with the direction flag set.
constexpr int kReplacedPlace = 3;
#define SEPIA_TEST_BODY "std\n  movl $1, %eax\n  ret\n"
#elif defined(SEPIA_FAULT_CLOBBER_RBX)
// GetFlagA changing RBX, which the callee must keep.
constexpr int kReplacedPlace = 3;
#define SEPIA_TEST_BODY "xorl %ebx, %ebx\n  movl $1, %eax\n  ret\n"
#endif

#if defined(SEPIA_TEST_BODY)
extern "C" int32_t ReplacedOperation() __asm__("sepia_test_replaced_operation");
__asm__(
    ".text\n"
    "sepia_test_replaced_operation:\n"
    "  " SEPIA_TEST_BODY);

// The copy starts, as GCC lays a table out, with the offset to the top and
// the type information, so that a type check of a call through it (UBSan's)
// sees the object's own type.
void** TableWithReplacement(IPlugin* plugin) {
  static void** table = [plugin] {
    static void* copy[2 + 19];
    std::memcpy(copy, *reinterpret_cast<void***>(plugin) - 2, sizeof(copy));
    copy[2 + kReplacedPlace - 1] = reinterpret_cast<void*>(&ReplacedOperation);
    return copy + 2;
  }();
  return table;
}
#endif

}  // namespace

extern "C" {

SEPIA_EXPORT IPlugin* SEPIA_CDECL Create_Plugin(void) {
  IPlugin* plugin = new (std::nothrow) TestPlugin;
#if defined(SEPIA_TEST_BODY)
  if (plugin != nullptr) *reinterpret_cast<void***>(plugin) = TableWithReplacement(plugin);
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

// Another maker's identifier: --expect sepia pins only "com.<maker>.sepia".
SEPIA_EXPORT const char* SEPIA_CDECL GetPluginID(void) {
#if defined(SEPIA_FAULT_BAD_ID)
  return "com.testmaker.Sepia";
#else
  return "com.testmaker.sepia";
#endif
}

#if !defined(SEPIA_FAULT_MISSING_EXPORT)
SEPIA_EXPORT int32_t SEPIA_CDECL GetCategory(void) { return 0; }
#endif

}  // extern "C"
