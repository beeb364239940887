// What the calling convention makes the callee keep, checked on every call
// of a Microsoft-ABI host into the module on x86-64. The Microsoft x64
// convention leaves RBX, RBP, RDI, RSI, R12-R15 and XMM6-XMM15 to the callee
// to keep (of YMM6-YMM15 only the low 128 bits; a callee may change the
// upper halves), RSP as it was before the call, and the direction flag
// clear. A watched call goes through a thunk that saves the host's
// registers, loads sentinels into all of these, calls the module with the
// host's register and stack arguments, records what the callee left and
// puts the host's registers back.
//
// On 32-bit x86 there is no watch: the same calls are plain calls, and the
// hosts check the stack pointer instead.
#ifndef SEPIA_HOST_MSVC_ABI_CALL_WATCH_H_
#define SEPIA_HOST_MSVC_ABI_CALL_WATCH_H_

#include "host/msvc_abi/freestanding.h"
#include "host/msvc_abi/plugin_interface.h"

#if defined(_M_X64)

// A stand-in for `fn`, a function of the Microsoft x64 convention with at
// most 12 arguments: the same arguments reach it and its result comes back,
// through the watch. At most 8 functions; null for null.
void* WatchFunction(void* fn);
template <typename F>
F Watched(F fn) {
  return reinterpret_cast<F>(WatchFunction(reinterpret_cast<void*>(fn)));
}

// A stand-in object whose nineteen operations call those of `plugin`
// through the watch; null for null. At most 4 at a time; Unwatched gives
// back `plugin` and frees the stand-in.
Plugin* WatchObject(Plugin* plugin);
Plugin* Unwatched(Plugin* watched);

// Watched calls so far.
u64 WatchedCalls();

// Fails `what` unless exactly one watched call was made since
// WatchedCalls() gave `calls_before`, and then for every register that call
// did not keep and for a direction flag left set.
void CheckCalleeSaved(const char* what, u64 calls_before);

// True when the watch catches callees that change RBX, RBP, RSI, R12, R15,
// XMM6, XMM15, RSP or the direction flag, and passes one that keeps them
// and, where the processor has AVX, one that changes only the upper half of
// YMM6.
bool WatchCatchesClobbers();

#else

template <typename F>
F Watched(F fn) {
  return fn;
}
inline Plugin* WatchObject(Plugin* plugin) { return plugin; }
inline Plugin* Unwatched(Plugin* plugin) { return plugin; }

#endif

#endif  // SEPIA_HOST_MSVC_ABI_CALL_WATCH_H_
