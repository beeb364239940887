// What the Microsoft-ABI hosts have in place of a C runtime: built by clang
// for i686-pc-windows-msvc or x86_64-pc-windows-msvc without one, so that a
// process starts with the x87 control word and MXCSR that Windows gives it
// and nothing of the module's own toolchain is on the host's side. The few
// kernel32 functions they call, text output, failure counting and the
// module path.
#ifndef SEPIA_HOST_MSVC_ABI_FREESTANDING_H_
#define SEPIA_HOST_MSVC_ABI_FREESTANDING_H_

typedef unsigned char u8;
typedef unsigned short u16;
typedef int i32;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef decltype(sizeof(0)) usize;

#if defined(_M_IX86)
static_assert(sizeof(void*) == 4, "32-bit x86");
#elif defined(_M_X64)
static_assert(sizeof(void*) == 8, "x86-64");
#else
#error "32-bit x86 or x86-64 only"
#endif
static_assert(sizeof(i32) == 4 && sizeof(u64) == 8 && sizeof(double) == 8, "Microsoft ABI sizes");

extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) i32 __stdcall FreeLibrary(void* module);
__declspec(dllimport) const char* __stdcall GetCommandLineA();
__declspec(dllimport) void* __stdcall GetStdHandle(u32 which);
__declspec(dllimport) i32
    __stdcall WriteFile(void* file, const void* data, u32 bytes, u32* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(u32 code);

// Defined in freestanding.cc; the compiler calls them for copies and fills.
void* memset(void* dst, int c, usize n);
void* memcpy(void* dst, const void* src, usize n);
}  // extern "C"

// Writes `text` to standard output.
void Print(const char* text);

// Writes `value` as 0x and eight hexadecimal digits.
void PrintHex(u32 value);

// Writes `value` as 0x and sixteen hexadecimal digits.
void PrintHex64(u64 value);

// Failed checks so far.
extern int g_failures;
// While set, Fail counts without printing (a check testing itself).
extern bool g_failures_quiet;
// When set, printed before `what` in every failure: the state under test.
extern const char* g_failure_context;

// Counts a failed check and prints "FAIL [context, ]what: why".
void Fail(const char* what, const char* why);

// Prints "all checks passed" or "some checks FAILED"; returns the exit
// code, 0 when no check failed.
int Verdict();

// The module path: everything after the program's own name on the command
// line, without surrounding quotes or blanks.
const char* ModulePath();

#endif  // SEPIA_HOST_MSVC_ABI_FREESTANDING_H_
