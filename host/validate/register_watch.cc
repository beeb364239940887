// The validator's side of the register watch: call_watch.cc reports through
// Fail and Print of the freestanding hosts; here they collect one call's
// findings into a text. Nothing of the C runtime is included, as in the
// freestanding hosts themselves.
#include "host/validate/register_watch.h"

#if defined(SEPIA_REGISTER_WATCH)
#include "host/msvc_abi/call_watch.h"

int g_failures = 0;
bool g_failures_quiet = false;
const char* g_failure_context = nullptr;

namespace {

char g_found[1024];
usize g_found_length = 0;

// Appends `text` on one line, blanks and line breaks run together.
void Append(const char* text) {
  for (; *text != '\0' && g_found_length + 1 < sizeof(g_found); ++text) {
    const bool blank = *text == ' ' || *text == '\n';
    if (blank && (g_found_length == 0 || g_found[g_found_length - 1] == ' ')) continue;
    g_found[g_found_length++] = blank ? ' ' : *text;
  }
  g_found[g_found_length] = '\0';
}

}  // namespace

void Print(const char* text) {
  if (!g_failures_quiet) Append(text);
}

void PrintHex64(u64 value) {
  char text[19] = "0x";
  for (int i = 0; i < 16; ++i) text[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 15];
  text[18] = '\0';
  Print(text);
}

void Fail(const char* what, const char* why) {
  ++g_failures;
  if (g_failures_quiet) return;
  if (g_found_length > 0) Append("; ");
  Append(what);
  Append(": ");
  Append(why);
}

namespace sepia {
namespace validate {

void* WatchFunctionFor(void* fn) { return WatchFunction(fn); }

void* WatchObjectFor(void* plugin) { return WatchObject(static_cast<Plugin*>(plugin)); }

void UnwatchObject(void* watched) { Unwatched(static_cast<Plugin*>(watched)); }

unsigned long long WatchCalls() { return WatchedCalls(); }

const char* CalleeSavedFaults(const char* what, unsigned long long calls_before) {
  g_found_length = 0;
  g_found[0] = '\0';
  CheckCalleeSaved(what, calls_before);
  if (g_found_length > 0 && g_found[g_found_length - 1] == ' ') g_found[--g_found_length] = '\0';
  return g_found_length > 0 ? g_found : nullptr;
}

bool WatchCatchesClobbers() { return ::WatchCatchesClobbers(); }

}  // namespace validate
}  // namespace sepia

#endif  // SEPIA_REGISTER_WATCH
