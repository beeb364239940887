// A host in the Microsoft ABI for Sepia.dll: built by clang for
// i686-pc-windows-msvc or x86_64-pc-windows-msvc without any C runtime, so
// that the process starts with the x87 control word and MXCSR that Windows
// gives it and nothing of the module's own toolchain is on this side. It
// declares the interface itself, as a Microsoft compiler sees it, calls
// every operation and export, and checks every answer, the floating-point
// state after every call, the record byte for byte and the converted bytes
// of small images. On 32-bit x86 it checks the stack pointer after every
// call (the callee must pop exactly its arguments); on x86-64 every
// register the callee must keep (host/msvc_abi/call_watch.h).
//
//   msvc_abi_host PATH\TO\Sepia.dll
//
// Exit code 0 when every check holds, 1 otherwise.

#include "host/msvc_abi/call_watch.h"
#include "host/msvc_abi/freestanding.h"
#include "host/msvc_abi/plugin_interface.h"

namespace {

bool SameText(const char* a, const char* b) {
  if (a == nullptr) return false;
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

void ExpectText(const char* what, const char* got, const char* want) {
  if (!SameText(got, want)) Fail(what, want);
}

void ExpectNumber(const char* what, i32 got, i32 want) {
  if (got != want) {
    Fail(what, "wrong answer");
    Print("  got ");
    PrintHex(static_cast<u32>(got));
    Print(", want ");
    PrintHex(static_cast<u32>(want));
    Print("\n");
  }
}

u16 g_x87_at_start = 0;
u32 g_mxcsr_at_start = 0;

u16 X87ControlWord() {
  u16 cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

u32 Mxcsr() {
  u32 csr;
  asm volatile("stmxcsr %0" : "=m"(csr));
  return csr;
}

#if defined(_M_IX86)
// ---------------------------------------------------------------------------
// Every call goes between two readings of ESP kept in globals (never on the
// stack, which a wrong pop would shift). After the call ESP is put back to
// where the compiler expects it, so that a fault is reported, not crashed on.

u32 g_esp_before = 0;
u32 g_esp_after = 0;

#define BEGIN_CALL() asm volatile("movl %%esp, %0" : "=m"(g_esp_before) : : "memory")
#define END_CALL()                                \
  asm volatile("movl %%esp, %0\n\tmovl %1, %%esp" \
               : "=m"(g_esp_after)                \
               : "m"(g_esp_before)                \
               : "memory")

void CheckConvention(const char* what) {
  if (g_esp_after != g_esp_before) {
    Fail(what, "the callee popped a wrong number of argument bytes");
    if (!g_failures_quiet) {
      Print("  ESP moved by ");
      PrintHex(g_esp_after - g_esp_before);
      Print("\n");
    }
  }
}

#else
// ---------------------------------------------------------------------------
// Every call of the module goes through the watch, through stand-ins for
// the exports and the objects.

u64 g_calls_before = 0;

#define BEGIN_CALL() (g_calls_before = WatchedCalls())
#define END_CALL() ((void)0)

void CheckConvention(const char* what) { CheckCalleeSaved(what, g_calls_before); }

#endif

void CheckAfterCall(const char* what) {
  CheckConvention(what);
  if (X87ControlWord() != g_x87_at_start) Fail(what, "x87 control word changed");
  // MXCSR's settings; its sticky flags (bits 0-5) are the thread's to keep.
  const u32 mxcsr = Mxcsr();
  if ((mxcsr & 0xFFC0) != (g_mxcsr_at_start & 0xFFC0)) {
    Fail(what, "MXCSR settings changed");
    Print("  now ");
    PrintHex(mxcsr);
    Print("\n");
  }
}

// `call` evaluated with its stack and floating-point state checked; the
// value of the expression is the call's result.
#define CHECKED(what, call)     \
  ({                            \
    BEGIN_CALL();               \
    auto checked_result = call; \
    END_CALL();                 \
    CheckAfterCall(what);       \
    checked_result;             \
  })
#define CHECKED_VOID(what, call) \
  do {                           \
    BEGIN_CALL();                \
    call;                        \
    END_CALL();                  \
    CheckAfterCall(what);        \
  } while (0)

#if defined(_M_IX86)
// Proves the stack check works: this thiscall function pops 4 bytes that
// its caller never pushed.
extern "C" void __fastcall PopsFourTooMany();
asm(".text\n"
    ".globl @PopsFourTooMany@0\n"
    "@PopsFourTooMany@0:\n"
    "  ret $4\n");

bool StackCheckCatchesWrongPop() {
  typedef void(__thiscall * NoArgs)(void*);
  NoArgs fn = reinterpret_cast<NoArgs>(&PopsFourTooMany);
  const int failures = g_failures;
  g_failures_quiet = true;
  CHECKED_VOID("self-test", fn(nullptr));
  g_failures_quiet = false;
  const bool caught = g_failures == failures + 1;
  g_failures = failures;
  return caught;
}

#endif

// ---------------------------------------------------------------------------
// Checks of the module.

const char kLabels[] =
    "Sepia 1|Sepia 2|Sepia 3|Sepia 4|Sepia 5|Sepia 6|"
    "Cyanotype 1|Cyanotype 2|Cyanotype 3|Cyanotype 4|Cyanotype 5";
static_assert(sizeof(kLabels) == 108, "107 characters and the NUL");

struct Exports {
  CreateFn create;
  ReleaseFn release;
  TextFn name;
  TextFn id;
  NumberFn category;
};

void CheckQueries(const Exports& e, const char* when) {
  Print("exports ");
  Print(when);
  Print("\n");
  ExpectText("GetPluginName", CHECKED("GetPluginName", e.name()), "Sepia");
  ExpectText("GetPluginID", CHECKED("GetPluginID", e.id()), "com.toning.sepia");
  ExpectNumber("GetCategory", CHECKED("GetCategory", e.category()), 0);
}

void CheckRecord(Plugin* p) {
  // The host's record continues past byte 291; sentinels everywhere.
  static u8 bytes[512];
  memset(bytes, 0xA5, sizeof(bytes));
  Record* record = reinterpret_cast<Record*>(bytes);
  ExpectNumber("GetParameterInfo", CHECKED("GetParameterInfo", p->GetParameterInfo(record)), 1);
  u8 want[512];
  memset(want, 0xA5, sizeof(want));
  memcpy(want, kLabels, sizeof(kLabels));
  memset(want + 256, 0, 36);  // value, firstIndex, lastIndex, otherNumber
  want[272 + 6] = 0x24;       // 10.0 = 0x4024000000000000
  want[272 + 7] = 0x40;
  want[288] = 3;  // otherInteger, little-endian
  for (int i = 0; i < 512; ++i) {
    if (bytes[i] != want[i]) {
      Fail("GetParameterInfo", "record byte differs");
      Print("  at offset ");
      PrintHex(static_cast<u32>(i));
      Print("\n");
      return;
    }
  }
}

struct Pixel {
  u8 r, g, b;
};
struct KnownPixel {
  Pixel in, out;
};

// Bytes known independently of any implementation, per preset.
const KnownPixel kSepia1[8] = {
    {{255, 255, 255}, {255, 255, 238}},
    {{128, 128, 128}, {172, 153, 119}},
    {{192, 128, 64}, {185, 165, 128}},
    {{255, 0, 0}, {100, 88, 69}},
    {{1, 1, 1}, {1, 1, 0}},
    {{0, 40, 160}, {61, 54, 42}},
    {{234, 1, 111}, {113, 101, 78}},
    {{0, 7, 2}, {5, 5, 4}},
};
const KnownPixel kCyanotype1[8] = {
    {{255, 255, 255}, {0, 255, 255}}, {{128, 128, 128}, {0, 135, 145}},
    {{192, 128, 64}, {0, 91, 128}},   {{255, 0, 0}, {0, 0, 69}},
    {{0, 62, 44}, {0, 53, 44}},       {{0, 0, 0}, {0, 0, 0}},
    {{255, 255, 255}, {0, 255, 255}}, {{128, 128, 128}, {0, 135, 145}},
};
const KnownPixel kCyanotype5[8] = {
    {{255, 255, 255}, {0, 255, 255}}, {{128, 128, 128}, {0, 160, 165}}, {{0, 0, 0}, {0, 0, 0}},
    {{255, 255, 255}, {0, 255, 255}}, {{128, 128, 128}, {0, 160, 165}}, {{0, 0, 0}, {0, 0, 0}},
    {{255, 255, 255}, {0, 255, 255}}, {{128, 128, 128}, {0, 160, 165}},
};

struct ConversionCase {
  const char* what;
  double value;
  const KnownPixel* pixels;  // null: nothing converts
  bool in_place;
};

// A 4x2 image; fourth bytes and untouched destinations carry sentinels.
void CheckConversion(Plugin* p, const ConversionCase& c) {
  u8 src[32], dst[32];
  for (int i = 0; i < 8; ++i) {
    const Pixel in = c.pixels != nullptr ? c.pixels[i].in : kSepia1[i].in;
    src[4 * i + 0] = in.b;
    src[4 * i + 1] = in.g;
    src[4 * i + 2] = in.r;
    src[4 * i + 3] = static_cast<u8>(0x80 + i);
  }
  memset(dst, 0x5A, sizeof(dst));
  u8* out = c.in_place ? src : dst;
  u8 want[32];
  memcpy(want, out, sizeof(want));
  if (c.pixels != nullptr) {
    for (int i = 0; i < 8; ++i) {
      want[4 * i + 0] = c.pixels[i].out.b;
      want[4 * i + 1] = c.pixels[i].out.g;
      want[4 * i + 2] = c.pixels[i].out.r;
    }
  }
  static Record record;
  record.value = c.value;
  CHECKED_VOID("Process", p->Process(out, src, 4, 2, &record));
  for (int i = 0; i < 32; ++i) {
    if (out[i] != want[i]) {
      Fail("Process", c.what);
      Print("  first wrong byte at ");
      PrintHex(static_cast<u32>(i));
      Print("\n");
      return;
    }
  }
}

void CheckEveryOperation(Plugin* p) {
  ExpectText("GetName", CHECKED("GetName", p->GetName()), "Sepia");
  ExpectText("GetDescription", CHECKED("GetDescription", p->GetDescription()),
             "Simulates Sepia and other tones");
  ExpectNumber("GetFlagA", CHECKED("GetFlagA", p->GetFlagA()), 1);
  ExpectNumber("GetFlagB", CHECKED("GetFlagB", p->GetFlagB()), 1);
  ExpectNumber("GetNumberA", CHECKED("GetNumberA", p->GetNumberA()), 0x483D38);
  ExpectNumber("GetNumberB", CHECKED("GetNumberB", p->GetNumberB()), 0x828282);
  ExpectNumber("GetNumberC", CHECKED("GetNumberC", p->GetNumberC()), 70);
  ExpectNumber("GetFlagC", CHECKED("GetFlagC", p->GetFlagC()), 1);
  CheckRecord(p);
  ExpectNumber("GetFlagD", CHECKED("GetFlagD", p->GetFlagD()), 0);
  CHECKED_VOID("RequestA", p->RequestA(1.5, -2.0, 1e300, 0.0));
  ExpectNumber("RequestB", CHECKED("RequestB", p->RequestB(-7.0)), 0);
  CHECKED_VOID("RequestC", p->RequestC(1, 2, 3, 4, 5, 6, 7));
  const ConversionCase conversions[] = {
      {"value 0.0, Sepia 1", 0.0, kSepia1, false},
      {"value -0.9, Sepia 1", -0.9, kSepia1, false},
      {"value 6.0, Cyanotype 1", 6.0, kCyanotype1, false},
      {"value 10.9, Cyanotype 5", 10.9, kCyanotype5, false},
      {"in place, value 6.5", 6.5, kCyanotype1, true},
      {"value 11.0 converts nothing", 11.0, nullptr, false},
      {"value -1.0 converts nothing", -1.0, nullptr, false},
      {"value NaN converts nothing", __builtin_nan(""), nullptr, false},
      {"value 1e300 converts nothing", 1e300, nullptr, false},
      {"value -1e300 converts nothing", -1e300, nullptr, false},
  };
  for (const ConversionCase& c : conversions) CheckConversion(p, c);
  CHECKED_VOID("RequestD", p->RequestD(1, 2, 3));
  ExpectNumber("RequestE", CHECKED("RequestE", p->RequestE(1, 2, 3, 4, 5)), 0);
  ExpectNumber("RequestF", CHECKED("RequestF", p->RequestF(1, 2, 3, 4, 5)), 0);
  ExpectNumber("RequestG", CHECKED("RequestG", p->RequestG(1, 2, 3, 4, 5)), 1);
  ExpectNumber("RequestH", CHECKED("RequestH", p->RequestH(1, 2)), 1);
}

int Run() {
  g_x87_at_start = X87ControlWord();
  g_mxcsr_at_start = Mxcsr();
  Print("x87 control word at start ");
  PrintHex(g_x87_at_start);
  Print(", MXCSR ");
  PrintHex(g_mxcsr_at_start);
  Print("\n");
#if defined(_M_IX86)
  if (!StackCheckCatchesWrongPop()) {
    Fail("self-test", "the stack check missed a wrong pop");
    return 1;
  }
  Print("stack check self-test: a wrong pop is caught\n");
#else
  if (!WatchCatchesClobbers()) {
    Fail("self-test", "the register check misjudged a callee built to test it");
    return 1;
  }
  Print("register check self-test: every clobbered register is caught, nothing else\n");
#endif

  const char* path = ModulePath();
  void* module = LoadLibraryA(path);
  if (module == nullptr) {
    Fail("LoadLibraryA", path);
    return 1;
  }
  Exports e;
  e.create = Watched(reinterpret_cast<CreateFn>(GetProcAddress(module, "Create_Plugin")));
  e.release = Watched(reinterpret_cast<ReleaseFn>(GetProcAddress(module, "Release_Plugin")));
  e.name = Watched(reinterpret_cast<TextFn>(GetProcAddress(module, "GetPluginName")));
  e.id = Watched(reinterpret_cast<TextFn>(GetProcAddress(module, "GetPluginID")));
  e.category = Watched(reinterpret_cast<NumberFn>(GetProcAddress(module, "GetCategory")));
  if (e.create == nullptr || e.release == nullptr || e.name == nullptr || e.id == nullptr ||
      e.category == nullptr) {
    Fail("GetProcAddress", "an export is missing");
    return 1;
  }

  CheckQueries(e, "before any object");
  Plugin* first = CHECKED("Create_Plugin", e.create());
  Plugin* second = CHECKED("Create_Plugin", e.create());
  if (first == nullptr || second == nullptr || first == second) {
    Fail("Create_Plugin", "two distinct objects expected");
    return 1;
  }
  first = WatchObject(first);
  second = WatchObject(second);
  Print("operations of the first object\n");
  CheckEveryOperation(first);
  CHECKED_VOID("Release_Plugin", e.release(Unwatched(first)));
  Print("operations of the second object, the first released\n");
  CheckEveryOperation(second);
  CHECKED_VOID("Release_Plugin", e.release(Unwatched(second)));
  CHECKED_VOID("Release_Plugin(null)", e.release(nullptr));
  CheckQueries(e, "after all objects are released");
  FreeLibrary(module);

  return Verdict();
}

}  // namespace

extern "C" void __cdecl HostEntry() { ExitProcess(static_cast<u32>(Run())); }
