// The register watch: a watched call loads sentinels into every register
// the platform's convention makes the callee keep and records what the
// callee left. On 64-bit Windows it is the watch of the Microsoft-ABI hosts
// (host/msvc_abi/call_watch.h: RBX, RBP, RDI, RSI, R12-R15, XMM6-XMM15, RSP
// and the direction flag); on Linux x86-64 register_watch_sysv.cc watches
// RBX, RBP, R12-R15, RSP, the direction flag and the x87 register stack of
// the System V convention. Declared without the freestanding hosts' types,
// so that the validator's own code can call it.
#ifndef SEPIA_HOST_VALIDATE_REGISTER_WATCH_H_
#define SEPIA_HOST_VALIDATE_REGISTER_WATCH_H_

#if defined(_WIN64) || (defined(__x86_64__) && defined(__linux__))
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

#endif  // _WIN64 || x86-64 Linux
#endif  // SEPIA_HOST_VALIDATE_REGISTER_WATCH_H_
