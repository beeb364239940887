// Calls a function of a module on 32-bit x86 with its argument words pushed
// at a chosen stack offset, and reads what the call did to the stack pointer
// and the registers the callee must keep, the flags and the x87 state. The thunk keeps its state in
// a global, never on the stack, which a wrong pop would move; afterwards it puts the stack back, so
// that a fault is reported, not crashed on. The same technique as the Microsoft-ABI hosts' checked
// calls.
#ifndef SEPIA_HOST_VALIDATE_STACK_CALL_H_
#define SEPIA_HOST_VALIDATE_STACK_CALL_H_

#if defined(__i386__)
#define SEPIA_STACK_CALL 1

#include <cstddef>
#include <cstdint>

namespace sepia {
namespace validate {

// Field offsets are the thunk's; see stack_call.cc.
struct StackCall {
  void* fn;              // 0: the function
  void* self;            // 4: ECX at the call (`this` of thiscall)
  const uint32_t* args;  // 8: argument words, first pushed last
  uint32_t words;        // 12
  uint32_t offset;       // 16: ESP modulo 16 at the call instruction
  uint32_t esp_at_call;  // 20: ESP at the call, pointing at the arguments
  uint32_t esp_after;    // 24: ESP on return
  uint32_t eax;          // 28: the result
  uint32_t kept[4];      // 32: EBX, ESI, EDI, EBP on return
  uint32_t saved[5];     // 48: the thunk's caller's ESP, EBX, ESI, EDI, EBP
  uint32_t eflags;       // 68: EFLAGS on return
  uint32_t x87_env[7];   // 72: FNSTENV on return; the tag word is [2]
};

static_assert(offsetof(StackCall, esp_at_call) == 20 && offsetof(StackCall, kept) == 32 &&
                  offsetof(StackCall, saved) == 48 && offsetof(StackCall, eflags) == 68 &&
                  offsetof(StackCall, x87_env) == 72,
              "the thunk's offsets");

// The values the thunk puts in EBX, ESI, EDI and EBP before the call.
constexpr uint32_t kCalleeSavedSentinels[4] = {0x5EB0B0B0, 0x5E51E51E, 0x5ED1ED1E, 0x5EB9B9B9};

extern "C" void RunStackCall(StackCall* call) __asm__("sepia_run_stack_call");

// The name of a callee-saved register the call changed, or null.
inline const char* ChangedCalleeSavedRegister(const StackCall& c) {
  const char* const names[4] = {"EBX", "ESI", "EDI", "EBP"};
  for (int i = 0; i < 4; ++i) {
    if (c.kept[i] != kCalleeSavedSentinels[i]) return names[i];
  }
  return nullptr;
}

// Registers of the x87 stack the call left in use (not tagged empty).
inline int X87RegistersInUse(const StackCall& c) {
  int used = 0;
  for (int i = 0; i < 8; ++i) used += ((c.x87_env[2] >> (2 * i)) & 3) != 3;
  return used;
}

inline bool DirectionFlagSet(const StackCall& c) { return (c.eflags & 0x400) != 0; }

}  // namespace validate
}  // namespace sepia

#endif  // __i386__
#endif  // SEPIA_HOST_VALIDATE_STACK_CALL_H_
