// 64-bit Windows: the register watch of the Microsoft-ABI hosts
// (host/msvc_abi/call_watch.h) for the validator. A watched call loads
// sentinels into every register the Microsoft x64 convention makes the
// callee keep (RBX, RBP, RDI, RSI, R12-R15, XMM6-XMM15) and records what the
// callee left. Declared without the freestanding hosts' types, so that the
// validator's own code can call it.
#ifndef SEPIA_HOST_VALIDATE_REGISTER_WATCH_H_
#define SEPIA_HOST_VALIDATE_REGISTER_WATCH_H_

#if defined(_WIN64)
#define SEPIA_REGISTER_WATCH 1

namespace sepia {
namespace validate {

// A stand-in for `fn` (at most 8 per process) that calls it through the
// watch with the same arguments and result.
void* WatchFunctionFor(void* fn);

// A stand-in object (at most 4 at a time) whose operations call those of
// `plugin` through the watch; UnwatchObject frees the stand-in.
void* WatchObjectFor(void* plugin);
void UnwatchObject(void* watched);

// Watched calls so far.
unsigned long long WatchCalls();

// Null when exactly one watched call was made since WatchCalls() gave
// `calls_before` and it kept every register; else what it did not keep.
const char* CalleeSavedFaults(const char* what, unsigned long long calls_before);

// True when the watch catches callees that change a register it watches.
bool WatchCatchesClobbers();

}  // namespace validate
}  // namespace sepia

#endif  // _WIN64
#endif  // SEPIA_HOST_VALIDATE_REGISTER_WATCH_H_
