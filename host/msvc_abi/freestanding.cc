/*
 * Stands in for a C runtime: fills and copies byte by byte, writes text through kernel32, counts
 * failed checks and cuts the module path out of the command line. Fail raises g_failures and
 * Verdict turns that count into the exit code, so Verdict has to come after the last check.
 */
#include "host/msvc_abi/freestanding.h"

extern "C" {

// The compiler refers to these; there is no runtime to provide them.
int _fltused = 0;

void* memset(void* dst, int c, usize n) {
  u8* d = static_cast<u8*>(dst);
  while (n-- != 0) *d++ = static_cast<u8>(c);
  return dst;
}

void* memcpy(void* dst, const void* src, usize n) {
  u8* d = static_cast<u8*>(dst);
  const u8* s = static_cast<const u8*>(src);
  while (n-- != 0) *d++ = *s++;
  return dst;
}

}  // extern "C"

int g_failures = 0;
bool g_failures_quiet = false;
const char* g_failure_context = nullptr;

void Print(const char* text) {
  u32 n = 0;
  while (text[n] != '\0') ++n;
  u32 written = 0;
  WriteFile(GetStdHandle(static_cast<u32>(-11)), text, n, &written, nullptr);
}

namespace {

void PrintDigits(u64 value, int digits) {
  // Room for "0x", sixteen digits and the NUL.
  char text[19] = "0x";
  for (int i = 0; i < digits; ++i)
    text[2 + i] = "0123456789ABCDEF"[(value >> (4 * (digits - 1 - i))) & 15];
  text[2 + digits] = '\0';
  Print(text);
}

}  // namespace

void PrintHex(u32 value) { PrintDigits(value, 8); }

void PrintHex64(u64 value) { PrintDigits(value, 16); }

void Fail(const char* what, const char* why) {
  ++g_failures;
  // The count is already raised here, so a self-test can silence the output and still see the
  // failure in g_failures.
  if (g_failures_quiet) return;
  Print("FAIL ");
  if (g_failure_context != nullptr) {
    Print(g_failure_context);
    Print(", ");
  }
  Print(what);
  Print(": ");
  Print(why);
  Print("\n");
}

int Verdict() {
  Print(g_failures == 0 ? "all checks passed\n" : "some checks FAILED\n");
  return g_failures == 0 ? 0 : 1;
}

// Skips the first word, quoted or not, and ends the path at the next quote or after 1023
// characters. An unquoted path may contain blanks. The result lives in a static buffer that the
// next call overwrites.
const char* ModulePath() {
  static char path[1024];
  const char* c = GetCommandLineA();
  if (*c == '"') {
    ++c;
    while (*c != '\0' && *c != '"') ++c;
    if (*c == '"') ++c;
  } else {
    while (*c != '\0' && *c != ' ' && *c != '\t') ++c;
  }
  while (*c == ' ' || *c == '\t') ++c;
  if (*c == '"') ++c;
  u32 n = 0;
  while (c[n] != '\0' && c[n] != '"' && n + 1 < sizeof(path)) {
    path[n] = c[n];
    ++n;
  }
  while (n > 0 && (path[n - 1] == ' ' || path[n - 1] == '\t')) --n;
  path[n] = '\0';
  return path;
}
