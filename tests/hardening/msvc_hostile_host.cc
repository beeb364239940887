// A Microsoft-ABI host (clang for i686-pc-windows-msvc or
// x86_64-pc-windows-msvc, no C runtime) that calls Sepia.dll the way hostile
// hosts do. Under every x87 precision (24, 53, 64 bits) and rounding mode,
// every MXCSR rounding mode, with and without flush-to-zero and
// denormals-are-zero, and with exceptions unmasked as some runtimes leave
// them, each export and operation leaves both control words exactly as set.
// On 32-bit x86 Process is called with the stack pointer at each of the
// four 4-byte offsets modulo 16 (the x64 convention fixes it at 16 bytes);
// on x86-64 every call is watched for the registers the callee must keep.
// Every conversion, separate and in place and into destinations at each
// 4-byte offset, gives the bytes of the same conversion under the default
// state, and those give the known bytes of white and grey.
//
//   msvc_hostile_host PATH\TO\Sepia.dll
//
// Prints "all checks passed" and exits with 0 when every check holds.

#include "host/msvc_abi/call_watch.h"
#include "host/msvc_abi/freestanding.h"
#include "host/msvc_abi/plugin_interface.h"

namespace {

// A hexadecimal field after a blank.
void PrintField(u32 value) {
  Print(" ");
  PrintHex(value);
}

// ---------------------------------------------------------------------------
// Floating-point state. Nothing of this program's own computes in floating
// point while a hostile state is set.

struct FpState {
  u16 x87;
  u32 mxcsr;
};

FpState g_default;  // as Windows started the process
FpState g_hostile;  // the state under test
FpState g_found;    // as the last call left it

void ReadFpState(FpState* s) {
  asm volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(s->x87), "=m"(s->mxcsr));
}

// Clears the x87 exception flags first, so that unmasking cannot trap on a
// flag raised earlier.
void LoadFpState(const FpState* s) {
  asm volatile("fnclex\n\tfldcw %0\n\tldmxcsr %1" : : "m"(s->x87), "m"(s->mxcsr));
}

void CheckStateKept(const char* what) {
  if (g_found.x87 != g_hostile.x87 || g_found.mxcsr != g_hostile.mxcsr) {
    Fail(what, "floating-point state changed; x87, MXCSR now");
    PrintField(g_found.x87);
    PrintField(g_found.mxcsr);
    Print("\n");
  }
}

#if defined(_M_X64)
u64 g_calls_before = 0;
#define BEGIN_CALL() (g_calls_before = WatchedCalls())
#define CHECK_CONVENTION(what) CheckCalleeSaved(what, g_calls_before)
#else
#define BEGIN_CALL() ((void)0)
#define CHECK_CONVENTION(what) ((void)0)
#endif

// `call` under the hostile state, then the default state again.
#define UNDER_HOSTILE_STATE(what, call) \
  do {                                  \
    BEGIN_CALL();                       \
    LoadFpState(&g_hostile);            \
    call;                               \
    ReadFpState(&g_found);              \
    LoadFpState(&g_default);            \
    CheckStateKept(what);               \
    CHECK_CONVENTION(what);             \
  } while (0)

// ---------------------------------------------------------------------------
// Process with the stack pointer at a chosen offset modulo 16 at the call
// instruction (32-bit x86). Everything the call needs is in globals,
// addressed without the stack pointer, which the call sequence moves.

struct ProcessCall {
  Plugin* plugin;
  u8* dst;
  const u8* src;
  i32 width;
  i32 height;
  const Record* record;
  u32 pad;  // bytes below a 16-byte boundary before the arguments
  u32 saved_esp;
  u32 esp_at_call;  // pointing at the first argument
  u32 esp_after;    // after the callee popped its arguments
};
ProcessCall g_call;

#if defined(_M_IX86)
void CallProcessWithStackAt(u32 offset) {
  // 20 bytes of arguments: ESP at the call = boundary - pad - 20.
  g_call.pad = (12 - offset) & 15;
  asm volatile(
      "movl %%esp, %[saved]\n\t"
      "andl $-16, %%esp\n\t"
      "subl %[pad], %%esp\n\t"
      "pushl %[record]\n\t"
      "pushl %[height]\n\t"
      "pushl %[width]\n\t"
      "pushl %[src]\n\t"
      "pushl %[dst]\n\t"
      "movl %%esp, %[at_call]\n\t"
      "movl %[plugin], %%ecx\n\t"
      "movl (%%ecx), %%eax\n\t"
      "calll *%c[slot](%%eax)\n\t"
      "movl %%esp, %[after]\n\t"
      "movl %[saved], %%esp\n\t"
      : [saved] "+m"(g_call.saved_esp), [at_call] "=m"(g_call.esp_at_call),
        [after] "=m"(g_call.esp_after)
      : [pad] "m"(g_call.pad), [record] "m"(g_call.record), [height] "m"(g_call.height),
        [width] "m"(g_call.width), [src] "m"(g_call.src), [dst] "m"(g_call.dst),
        [plugin] "m"(g_call.plugin), [slot] "i"(kProcessSlotOffset)
      : "eax", "ecx", "edx", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
        "xmm7");
}
#endif

// ---------------------------------------------------------------------------
// Images: 67 x 3 pixels (vector bodies and tails), white and grey 128 first,
// the rest a fixed pseudo-random pattern.

constexpr i32 kWidth = 67;
constexpr i32 kHeight = 3;
constexpr u32 kBytes = 4 * kWidth * kHeight;
constexpr int kPresets = 11;

u8 g_source[kBytes];
u8 g_default_out[kPresets][kBytes];  // each preset under the default state
u8 g_dst[kBytes + 64];
u8 g_image[kBytes];

// Red, green, blue of white and grey 128 after each preset.
const u8 kWhiteGives[kPresets][3] = {{255, 255, 238}, {255, 255, 204}, {255, 232, 168},
                                     {255, 231, 174}, {255, 255, 238}, {255, 255, 220},
                                     {0, 255, 255},   {0, 211, 255},   {0, 255, 255},
                                     {0, 243, 252},   {0, 255, 255}};
const u8 kGreyGives[kPresets][3] = {{172, 153, 119}, {153, 128, 102}, {139, 116, 84},
                                    {132, 116, 87},  {172, 153, 119}, {148, 135, 110},
                                    {0, 135, 145},   {0, 106, 190},   {0, 170, 190},
                                    {0, 122, 126},   {0, 160, 165}};

void FillSource() {
  u32 seed = 12345;
  for (u32 i = 0; i < kBytes; ++i) {
    seed = seed * 1103515245u + 12345u;
    g_source[i] = static_cast<u8>(seed >> 16);
  }
  for (u32 i = 0; i < 8; ++i) g_source[i] = (i % 4 == 3) ? 0x77 : (i < 4 ? 255 : 128);
}

bool SameBytes(const u8* a, const u8* b, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool Gives(const u8* px, const u8* rgb) {
  return px[2] == rgb[0] && px[1] == rgb[1] && px[0] == rgb[2];
}

Record g_record;

void ConvertUnderDefaultState(Plugin* p) {
  for (int preset = 0; preset < kPresets; ++preset) {
    for (u32 i = 0; i < kBytes; ++i) g_default_out[preset][i] = static_cast<u8>(0x5A ^ i);
    g_record.value = preset + 0.5;
    p->Process(g_default_out[preset], g_source, kWidth, kHeight, &g_record);
    if (!Gives(g_default_out[preset], kWhiteGives[preset]) ||
        !Gives(g_default_out[preset] + 4, kGreyGives[preset])) {
      Fail("Process under the default state", "white or grey 128 gives wrong bytes");
    }
  }
}

// One Process under the hostile state with the stack at `offset`.
void CheckProcess(Plugin* p, int preset, u32 offset, bool in_place) {
  g_record.value = preset + 0.5;
  g_call.plugin = p;
  g_call.src = in_place ? g_image : g_source;
  g_call.dst = in_place ? g_image : g_dst + offset;  // destination off alignment too
  g_call.width = kWidth;
  g_call.height = kHeight;
  g_call.record = &g_record;
  u8 want[kBytes];
  for (u32 i = 0; i < kBytes; ++i) {
    const u8 fourth = in_place ? g_source[i] : static_cast<u8>(0x5A ^ i);
    want[i] = i % 4 == 3 ? fourth : g_default_out[preset][i];
    if (in_place)
      g_image[i] = g_source[i];
    else
      g_call.dst[i] = static_cast<u8>(0x5A ^ i);
  }
#if defined(_M_IX86)
  UNDER_HOSTILE_STATE("Process", CallProcessWithStackAt(offset));
  if (g_call.esp_at_call % 16 != offset) Fail("Process", "stack not at the intended offset");
  if (g_call.esp_after != g_call.esp_at_call + 20) Fail("Process", "callee did not pop 20 bytes");
#else
  UNDER_HOSTILE_STATE("Process", p->Process(g_call.dst, g_call.src, kWidth, kHeight, &g_record));
#endif
  if (!SameBytes(g_call.dst, want, kBytes)) {
    Fail("Process", in_place ? "wrong bytes in place; preset, stack offset"
                             : "wrong bytes; preset, stack offset");
    PrintField(static_cast<u32>(preset));
    PrintField(offset);
    Print("\n");
  }
}

void CheckEveryOperation(Plugin* p) {
  UNDER_HOSTILE_STATE("GetName", p->GetName());
  UNDER_HOSTILE_STATE("GetDescription", p->GetDescription());
  UNDER_HOSTILE_STATE("GetFlagA", p->GetFlagA());
  UNDER_HOSTILE_STATE("GetFlagB", p->GetFlagB());
  UNDER_HOSTILE_STATE("GetNumberA", p->GetNumberA());
  UNDER_HOSTILE_STATE("GetNumberB", p->GetNumberB());
  UNDER_HOSTILE_STATE("GetNumberC", p->GetNumberC());
  UNDER_HOSTILE_STATE("GetFlagC", p->GetFlagC());
  static Record record;
  UNDER_HOSTILE_STATE("GetParameterInfo", p->GetParameterInfo(&record));
  UNDER_HOSTILE_STATE("GetFlagD", p->GetFlagD());
  UNDER_HOSTILE_STATE("RequestA", p->RequestA(1, 2, 3, 4));
  UNDER_HOSTILE_STATE("RequestB", p->RequestB(0.1));
  UNDER_HOSTILE_STATE("RequestC", p->RequestC(0.1, 1e300, 1e-310, -0.0, 2.5, 3, 4));
  UNDER_HOSTILE_STATE("RequestD", p->RequestD(0.1, 1e-310, 7));
  UNDER_HOSTILE_STATE("RequestE", p->RequestE(1, 2, 3, 4, 5));
  UNDER_HOSTILE_STATE("RequestF", p->RequestF(1, 2, 3, 4, 5));
  UNDER_HOSTILE_STATE("RequestG", p->RequestG(1, 2, 3, 4, 5));
  UNDER_HOSTILE_STATE("RequestH", p->RequestH(1, 0.1));
  for (int preset = 0; preset < kPresets; ++preset) {
    for (u32 offset = 0; offset < 16; offset += 4) {
      CheckProcess(p, preset, offset, false);
      CheckProcess(p, preset, offset, true);
    }
  }
  // Values that select no preset: nothing converts, the state stays.
  static const u32 kNoPreset[][2] = {{0x7FF80000u, 0},
                                     {0x7FF00000u, 1},  // quiet, signalling NaN
                                     {0x40260000u, 0},
                                     {0xBFF00000u, 0},             // 11.0, -1.0
                                     {0x7E37E43Cu, 0x8800759Cu}};  // 1e300
  for (const auto& bits : kNoPreset) {
    u32* words = reinterpret_cast<u32*>(&g_record.value);
    words[0] = bits[1];
    words[1] = bits[0];
    for (u32 i = 0; i < kBytes; ++i) g_dst[i] = static_cast<u8>(i);
    UNDER_HOSTILE_STATE("Process, no preset",
                        p->Process(g_dst, g_source, kWidth, kHeight, &g_record));
    for (u32 i = 0; i < kBytes; ++i) {
      if (g_dst[i] != static_cast<u8>(i)) {
        Fail("Process, no preset", "destination written");
        break;
      }
    }
  }
}

struct NamedState {
  const char* name;
  FpState state;
};

// x87: exceptions masked (0x3F, bit 6 reads as set), precision in bits
// 8-9, rounding in bits 10-11. MXCSR: exceptions masked (0x1F80), rounding
// in bits 13-14, flush-to-zero 0x8000, denormals-are-zero 0x0040.
#define STATES_FOR_PRECISION(name, pc)                                                    \
  {name " nearest", {0x7F | pc << 8, 0x1F80}}, {name " down", {0x47F | pc << 8, 0x3F80}}, \
      {name " up", {0x87F | pc << 8, 0x5F80}}, {name " zero", {0xC7F | pc << 8, 0x7F80}}, \
      {name " nearest ftz daz", {0x7F | pc << 8, 0x9FC0}},                                \
      {name " down ftz daz", {0x47F | pc << 8, 0xBFC0}},                                  \
      {name " up ftz daz", {0x87F | pc << 8, 0xDFC0}}, {                                  \
    name " zero ftz daz", { 0xC7F | pc << 8, 0xFFC0 }                                     \
  }

const NamedState kStates[] = {
    STATES_FOR_PRECISION("x87 24-bit", 0),
    STATES_FOR_PRECISION("x87 53-bit", 2),
    STATES_FOR_PRECISION("x87 64-bit", 3),
    // Invalid, divide-by-zero and overflow unmasked in both units.
    {"exceptions unmasked", {0x1372, 0x1900}},
};

int Run() {
  ReadFpState(&g_default);
  Print("x87 control word and MXCSR at start");
  PrintField(g_default.x87);
  PrintField(g_default.mxcsr);
  Print("\n");
  void* module = LoadLibraryA(ModulePath());
  if (module == nullptr) {
    Fail("LoadLibraryA", ModulePath());
    return 1;
  }
  auto create = Watched(reinterpret_cast<CreateFn>(GetProcAddress(module, "Create_Plugin")));
  auto release = Watched(reinterpret_cast<ReleaseFn>(GetProcAddress(module, "Release_Plugin")));
  auto name = Watched(reinterpret_cast<TextFn>(GetProcAddress(module, "GetPluginName")));
  auto id = Watched(reinterpret_cast<TextFn>(GetProcAddress(module, "GetPluginID")));
  auto category = Watched(reinterpret_cast<NumberFn>(GetProcAddress(module, "GetCategory")));
  if (!create || !release || !name || !id || !category) {
    Fail("GetProcAddress", "an export is missing");
    return 1;
  }
  FillSource();
  Plugin* reference = create();
  ConvertUnderDefaultState(reference);
  release(reference);

  for (const NamedState& s : kStates) {
    g_failure_context = s.name;
    g_hostile = s.state;
    Print(s.name);
    Print("\n");
    UNDER_HOSTILE_STATE("GetPluginName", name());
    UNDER_HOSTILE_STATE("GetPluginID", id());
    UNDER_HOSTILE_STATE("GetCategory", category());
    Plugin* p = nullptr;
    UNDER_HOSTILE_STATE("Create_Plugin", p = create());
    if (p == nullptr) {
      Fail("Create_Plugin", "null");
      return 1;
    }
    p = WatchObject(p);
    CheckEveryOperation(p);
    UNDER_HOSTILE_STATE("Release_Plugin", release(Unwatched(p)));
    UNDER_HOSTILE_STATE("Release_Plugin(null)", release(nullptr));
  }
  return Verdict();
}

}  // namespace

extern "C" void __cdecl HostEntry() { ExitProcess(static_cast<u32>(Run())); }
