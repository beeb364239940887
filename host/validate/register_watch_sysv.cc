// The register watch on Linux x86-64. The System V convention leaves RBX,
// RBP and R12-R15 to the callee to keep, RSP as it was before the call, the
// direction flag clear and the x87 register stack empty. A watched call
// goes through a thunk that pops its return address, saves the caller's
// registers, loads sentinels, calls the target with the caller's register
// and stack arguments where they were, records what the callee left and
// returns to the caller with its registers and stack put back. Its state is
// a global, never the stack, which a faulty callee may have moved: one
// watched call at a time.
#include "host/validate/register_watch.h"

#if defined(SEPIA_REGISTER_WATCH) && !defined(_WIN64)

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

constexpr int kFunctions = 8;
constexpr int kSlots = 19;

struct WatchState {
  void* target;                 // 0: the function of the call being made
  uint64_t return_address;      // 8
  uint64_t caller[6];           // 16: RBX, RBP, R12-R15 of the thunk's caller
  uint64_t rsp_before;          // 64: RSP after the return address is popped
  uint64_t left[6];             // 72: RBX, RBP, R12-R15 on return
  uint64_t rsp_after;           // 120
  uint64_t rflags;              // 128
  uint32_t x87_env[7];          // 136: FNSTENV on return; the tag word is [2]
  uint32_t pad;                 // 164
  uint64_t calls;               // 168
  void* functions[kFunctions];  // 176: the targets of the function stand-ins
};
static_assert(offsetof(WatchState, rsp_before) == 64 && offsetof(WatchState, left) == 72 &&
                  offsetof(WatchState, rflags) == 128 && offsetof(WatchState, x87_env) == 136 &&
                  offsetof(WatchState, calls) == 168 && offsetof(WatchState, functions) == 176,
              "the thunk's offsets");

constexpr uint64_t kSentinels[6] = {0x5EB0B0B0B0B0B0B0, 0x5EB9B9B9B9B9B9B9, 0x5E12121212121212,
                                    0x5E13131313131313, 0x5E14141414141414, 0x5E15151515151515};
constexpr const char* kNames[6] = {"RBX", "RBP", "R12", "R13", "R14", "R15"};

// An object's stand-in: its table pointer, the object, and the table: the
// object's own offset-to-top and type information (as the Itanium C++ ABI
// lays a table out, so that a type check of a call through it, such as
// UBSan's, sees the object's type), then a slot thunk per operation.
struct StandIn {
  void* const* vptr;
  void* plugin;
  void* table[2 + kSlots];
};

}  // namespace

extern "C" {
__attribute__((visibility("hidden")))
WatchState sepia_watch_state __asm__("sepia_watch_state") = {};
void sepia_watch_functions() __asm__("sepia_watch_functions");
void sepia_watch_slots() __asm__("sepia_watch_slots");
void sepia_watch_clobber_rbx() __asm__("sepia_watch_clobber_rbx");
void sepia_watch_set_direction() __asm__("sepia_watch_set_direction");
void sepia_watch_push_x87() __asm__("sepia_watch_push_x87");
void sepia_watch_keep_all() __asm__("sepia_watch_keep_all");
}

// Each function stand-in and each slot thunk takes 16 bytes: its number
// into R11, then a jump to the common part.
__asm__(
    ".text\n"
    ".balign 16\n"
    "sepia_watch_functions:\n"
    ".irp n, 0,1,2,3,4,5,6,7\n"
    "  .balign 16\n"
    "  movl $\\n, %r11d\n"
    "  jmp sepia_watch_function\n"
    ".endr\n"
    ".balign 16\n"
    "sepia_watch_slots:\n"
    ".irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18\n"
    "  .balign 16\n"
    "  movl $\\n, %r11d\n"
    "  jmp sepia_watch_slot\n"
    ".endr\n"
    "sepia_watch_function:\n"
    "  leaq sepia_watch_state+176(%rip), %r10\n"
    "  movq (%r10,%r11,8), %r10\n"
    "  movq %r10, sepia_watch_state(%rip)\n"
    "  jmp sepia_watch_call\n"
    // `this` is the stand-in: the call goes to the object behind it.
    "sepia_watch_slot:\n"
    "  movq 8(%rdi), %rdi\n"
    "  movq (%rdi), %r10\n"
    "  movq (%r10,%r11,8), %r10\n"
    "  movq %r10, sepia_watch_state(%rip)\n"
    "sepia_watch_call:\n"
    "  popq %r11\n"
    "  movq %r11, sepia_watch_state+8(%rip)\n"
    "  movq %rbx, sepia_watch_state+16(%rip)\n"
    "  movq %rbp, sepia_watch_state+24(%rip)\n"
    "  movq %r12, sepia_watch_state+32(%rip)\n"
    "  movq %r13, sepia_watch_state+40(%rip)\n"
    "  movq %r14, sepia_watch_state+48(%rip)\n"
    "  movq %r15, sepia_watch_state+56(%rip)\n"
    "  movq %rsp, sepia_watch_state+64(%rip)\n"
    "  movabsq $0x5EB0B0B0B0B0B0B0, %rbx\n"
    "  movabsq $0x5EB9B9B9B9B9B9B9, %rbp\n"
    "  movabsq $0x5E12121212121212, %r12\n"
    "  movabsq $0x5E13131313131313, %r13\n"
    "  movabsq $0x5E14141414141414, %r14\n"
    "  movabsq $0x5E15151515151515, %r15\n"
    "  callq *sepia_watch_state(%rip)\n"
    "  movq %rsp, sepia_watch_state+120(%rip)\n"
    "  movq %rbx, sepia_watch_state+72(%rip)\n"
    "  movq %rbp, sepia_watch_state+80(%rip)\n"
    "  movq %r12, sepia_watch_state+88(%rip)\n"
    "  movq %r13, sepia_watch_state+96(%rip)\n"
    "  movq %r14, sepia_watch_state+104(%rip)\n"
    "  movq %r15, sepia_watch_state+112(%rip)\n"
    "  movq sepia_watch_state+64(%rip), %rsp\n"
    "  pushfq\n"
    "  popq %r11\n"
    "  movq %r11, sepia_watch_state+128(%rip)\n"
    "  cld\n"
    // FNSTENV masks every x87 exception: the control word goes back, and
    // whatever the callee left on the x87 stack is marked empty.
    "  fnstenv sepia_watch_state+136(%rip)\n"
    "  emms\n"
    "  fldcw sepia_watch_state+136(%rip)\n"
    "  movq sepia_watch_state+16(%rip), %rbx\n"
    "  movq sepia_watch_state+24(%rip), %rbp\n"
    "  movq sepia_watch_state+32(%rip), %r12\n"
    "  movq sepia_watch_state+40(%rip), %r13\n"
    "  movq sepia_watch_state+48(%rip), %r14\n"
    "  movq sepia_watch_state+56(%rip), %r15\n"
    "  incq sepia_watch_state+168(%rip)\n"
    "  jmpq *sepia_watch_state+8(%rip)\n"
    // Faulty callees for the watch's own test.
    "sepia_watch_clobber_rbx:\n"
    "  movq $1, %rbx\n"
    "  ret\n"
    "sepia_watch_set_direction:\n"
    "  std\n"
    "  ret\n"
    "sepia_watch_push_x87:\n"
    "  fld1\n"
    "  ret\n"
    "sepia_watch_keep_all:\n"
    "  ret\n");

namespace sepia {
namespace validate {
namespace {

std::string g_found;
int g_functions = 0;

void* Thunk(void (*base)(), int n) {
  return reinterpret_cast<char*>(reinterpret_cast<void*>(base)) + 16 * n;
}

}  // namespace

void* WatchFunctionFor(void* fn) {
  if (fn == nullptr) return nullptr;
  if (g_functions == kFunctions) throw std::logic_error("more than 8 watched functions");
  sepia_watch_state.functions[g_functions] = fn;
  return Thunk(sepia_watch_functions, g_functions++);
}

void* WatchObjectFor(void* plugin) {
  void* const* own = *static_cast<void* const* const*>(plugin);
  StandIn* stand_in = new StandIn{};
  stand_in->table[0] = own[-2];
  stand_in->table[1] = own[-1];
  for (int n = 0; n < kSlots; ++n) stand_in->table[2 + n] = Thunk(sepia_watch_slots, n);
  stand_in->vptr = stand_in->table + 2;
  stand_in->plugin = plugin;
  return stand_in;
}

void UnwatchObject(void* watched) { delete static_cast<StandIn*>(watched); }

unsigned long long WatchCalls() { return sepia_watch_state.calls; }

const char* CalleeSavedFaults(const char* what, unsigned long long calls_before) {
  const WatchState& s = sepia_watch_state;
  g_found.clear();
  auto fault = [](const std::string& text) { g_found += (g_found.empty() ? "" : "; ") + text; };
  if (s.calls != calls_before + 1) {
    fault(std::string(what) + ": " + std::to_string(s.calls - calls_before) +
          " watched calls, not 1");
    return g_found.c_str();
  }
  for (int i = 0; i < 6; ++i) {
    if (s.left[i] != kSentinels[i]) fault(std::string(what) + " did not keep " + kNames[i]);
  }
  if (s.rsp_after != s.rsp_before) {
    fault(std::string(what) + " moved RSP by " +
          std::to_string(static_cast<long long>(s.rsp_after - s.rsp_before)) + " bytes");
  }
  if (s.rflags & 0x400) fault(std::string(what) + " returned with the direction flag set");
  int used = 0;
  for (int i = 0; i < 8; ++i) used += ((s.x87_env[2] >> (2 * i)) & 3) != 3;
  if (used > 0) {
    fault(std::string(what) + " left " + std::to_string(used) + " value" + (used > 1 ? "s" : "") +
          " on the x87 register stack");
  }
  return g_found.empty() ? nullptr : g_found.c_str();
}

bool WatchCatchesClobbers() {
  using Fn = void (*)();
  const Fn faulty[] = {sepia_watch_clobber_rbx, sepia_watch_set_direction, sepia_watch_push_x87};
  // The self-test's stand-ins take none of the module's 8.
  auto through = [](Fn fn) {
    void* const saved = sepia_watch_state.functions[kFunctions - 1];
    sepia_watch_state.functions[kFunctions - 1] = reinterpret_cast<void*>(fn);
    const unsigned long long before = WatchCalls();
    reinterpret_cast<Fn>(Thunk(sepia_watch_functions, kFunctions - 1))();
    sepia_watch_state.functions[kFunctions - 1] = saved;
    return CalleeSavedFaults("self-test", before) != nullptr;
  };
  for (Fn fn : faulty) {
    if (!through(fn)) return false;
  }
  return !through(sepia_watch_keep_all);
}

}  // namespace validate
}  // namespace sepia

#endif  // SEPIA_REGISTER_WATCH on Linux
