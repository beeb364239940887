#include "host/msvc_abi/call_watch.h"

#if defined(_M_X64)

// The thunks share these with the code below; the order of the registers
// everywhere is RBX, RBP, RDI, RSI, R12, R13, R14, R15, and XMM6 to XMM15
// as two quadwords each.
extern "C" {
// Slot n is the target of thunk WatchFunction n; 0 marks a free slot.
u64 g_watch_function_targets[8];
u64 g_watch_host_gpr[8];
u64 g_watch_host_xmm[20];
// Taken after the return address is popped. The frame below it is 96 bytes: 32 of home space for
// the callee and 8 * 8 for the copied stack arguments. As a multiple of 16 it keeps the stack
// aligned for the call.
u64 g_watch_host_rsp;
u64 g_watch_return;
u64 g_watch_sentinel_gpr[8];
u64 g_watch_sentinel_xmm[20];
u64 g_watch_found_gpr[8];
u64 g_watch_found_xmm[20];
u64 g_watch_found_flags;
u64 g_watch_rsp_before;
u64 g_watch_rsp_after;
u64 g_watch_calls;
// Both tables are defined in the assembly below; its .irp lists fix their lengths at 8 and 19,
// which the bounds here must match.
extern void* const g_watch_function_thunks[8];
extern void* const g_watch_operation_thunks[kOperationCount];
}

// WatchCommon is entered as the callee, with the target in R11. It takes
// the host's return address off the stack, so that the host's stack
// arguments lie 32 bytes above RSP, and copies 8 of them (arguments 5 to
// 12) into a frame of its own below. Everything it saves and finds goes to
// globals, addressed relative to RIP, so that a callee that moves RSP or
// RBP cannot lead it astray.
asm(R"(
  # STORE_REGS g_watch_x writes the kept registers to g_watch_x_gpr and
  # g_watch_x_xmm; LOAD_REGS reads them back.
  .macro STORE_REGS table
  .set offset, 0
  .irp r,rbx,rbp,rdi,rsi,r12,r13,r14,r15
  movq %\r, \table\()_gpr+offset(%rip)
  .set offset, offset+8
  .endr
  .irp i,6,7,8,9,10,11,12,13,14,15
  movdqu %xmm\i, \table\()_xmm+16*(\i-6)(%rip)
  .endr
  .endm
  .macro LOAD_REGS table
  .set offset, 0
  .irp r,rbx,rbp,rdi,rsi,r12,r13,r14,r15
  movq \table\()_gpr+offset(%rip), %\r
  .set offset, offset+8
  .endr
  .irp i,6,7,8,9,10,11,12,13,14,15
  movdqu \table\()_xmm+16*(\i-6)(%rip), %xmm\i
  .endr
  .endm

  .text
  .p2align 4
WatchCommon:
  popq g_watch_return(%rip)
  STORE_REGS g_watch_host
  movq %rsp, g_watch_host_rsp(%rip)
  subq $96, %rsp
  .irp j,0,1,2,3,4,5,6,7
  movq 128+8*\j(%rsp), %rax
  movq %rax, 32+8*\j(%rsp)
  .endr
  LOAD_REGS g_watch_sentinel
  incq g_watch_calls(%rip)
  movq %rsp, g_watch_rsp_before(%rip)
  callq *%r11
  movq %rsp, g_watch_rsp_after(%rip)
  STORE_REGS g_watch_found
  movq g_watch_host_rsp(%rip), %rsp
  pushfq
  popq g_watch_found_flags(%rip)
  cld
  LOAD_REGS g_watch_host
  pushq g_watch_return(%rip)
  retq

  # One thunk per watched function: its target from the table.
  .irp n,0,1,2,3,4,5,6,7
WatchFunction\n:
  movq g_watch_function_targets+8*\n(%rip), %r11
  jmp WatchCommon
  .endr

  # One thunk per operation: RCX holds the stand-in object, whose second
  # quadword is the module's object; the target is that object's operation.
  .irp k,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18
WatchOperation\k:
  movq 8(%rcx), %rcx
  movq (%rcx), %r11
  movq 8*\k(%r11), %r11
  jmp WatchCommon
  .endr

  # Callees for the self-test, each breaking one rule but the first.
  .globl WatchKeepsAll, WatchChangesRbx, WatchChangesRbp, WatchChangesRsi
  .globl WatchChangesR12, WatchChangesR15, WatchChangesXmm6
  .globl WatchChangesXmm15High, WatchMovesRsp, WatchSetsDirection
  .globl WatchChangesYmm6High
WatchKeepsAll:
  retq
WatchChangesRbx:
  xorl %ebx, %ebx
  retq
WatchChangesRbp:
  incq %rbp
  retq
WatchChangesRsi:
  notq %rsi
  retq
WatchChangesR12:
  xorl %r12d, %r12d
  retq
WatchChangesR15:
  bswapq %r15
  retq
WatchChangesXmm6:
  pxor %xmm6, %xmm6
  retq
WatchChangesXmm15High:
  pshufd $0x4E, %xmm15, %xmm15
  retq
WatchMovesRsp:
  retq $8
WatchSetsDirection:
  std
  retq
  # Allowed: only the upper half of YMM6 changes (AVX).
WatchChangesYmm6High:
  vpcmpeqb %xmm0, %xmm0, %xmm0
  vinsertf128 $1, %xmm0, %ymm6, %ymm6
  retq

  .section .rdata,"dr"
  .p2align 3
  .globl g_watch_function_thunks, g_watch_operation_thunks
g_watch_function_thunks:
  .irp n,0,1,2,3,4,5,6,7
  .quad WatchFunction\n
  .endr
g_watch_operation_thunks:
  .irp k,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18
  .quad WatchOperation\k
  .endr
  .text
)");

extern "C" void WatchKeepsAll();
extern "C" void WatchChangesRbx();
extern "C" void WatchChangesRbp();
extern "C" void WatchChangesRsi();
extern "C" void WatchChangesR12();
extern "C" void WatchChangesR15();
extern "C" void WatchChangesXmm6();
// Swaps the register's two quadwords, which shows only because SetSentinels gives each half its
// own pattern.
extern "C" void WatchChangesXmm15High();
// Returns with `retq $8`, which leaves RSP 8 bytes higher than before the call.
extern "C" void WatchMovesRsp();
extern "C" void WatchSetsDirection();
extern "C" void WatchChangesYmm6High();

namespace {

// Indexed like the saved tables, so the order must stay that of the .irp lists in STORE_REGS and
// LOAD_REGS.
const char* const kGprNames[8] = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
const char* const kXmmNames[10] = {"XMM6",  "XMM7",  "XMM8",  "XMM9",  "XMM10",
                                   "XMM11", "XMM12", "XMM13", "XMM14", "XMM15"};

// Sentinels that no computation is likely to leave behind: a different
// pattern in every register and in each half of every XMM register.
void SetSentinels() {
  // RBX (i = 0) gets 0x5E9A000101010101 and RBP (i = 1) 0x5E9A000202020202. The low half of XMM6
  // gets 0xC0FCEE0300030003 and its high half 0xC0FBEE0400040004.
  for (u64 i = 0; i < 8; ++i)
    g_watch_sentinel_gpr[i] = 0x5E9A000000000000ull ^ (0x0101010101ull * (i + 1));
  for (u64 i = 0; i < 20; ++i)
    g_watch_sentinel_xmm[i] = 0xC0FFEE0000000000ull ^ (0x0001000100010001ull * (i + 3));
}

// Whether the processor and the system have AVX: cpuid leaf 1 says AVX and
// OSXSAVE, and XCR0 has the SSE and AVX state enabled.
bool HasAvx() {
  u32 eax = 1, ebx, ecx, edx;
  asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "c"(0));
  // Bit 27 is OSXSAVE and bit 28 AVX. Returning here matters: xgetbv faults when OSXSAVE is not
  // set.
  if ((ecx & (1u << 27)) == 0 || (ecx & (1u << 28)) == 0) return false;
  u32 xcr0, high;
  asm volatile("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
  return (xcr0 & 6) == 6;
}

// Laid out to pass for an object with a table pointer at offset 0. The operation thunks load the
// real object from offset 8, so the two fields must keep their order and no field may come before
// them.
struct WatchedObject {
  void* const* table;
  Plugin* plugin;
};
WatchedObject g_objects[4];

}  // namespace

// Null passes through. Each call takes a new slot, even for a function already watched.
void* WatchFunction(void* fn) {
  if (fn == nullptr) return nullptr;
  SetSentinels();
  for (int i = 0; i < 8; ++i) {
    if (g_watch_function_targets[i] == 0) {
      g_watch_function_targets[i] = reinterpret_cast<u64>(fn);
      return g_watch_function_thunks[i];
    }
  }
  // The function itself is returned, so calls to it still work but bypass the watch, which
  // CheckCalleeSaved reports.
  Fail("WatchFunction", "more than 8 functions");
  return fn;
}

Plugin* WatchObject(Plugin* plugin) {
  if (plugin == nullptr) return nullptr;
  SetSentinels();
  for (WatchedObject& o : g_objects) {
    if (o.plugin == nullptr) {
      o.table = g_watch_operation_thunks;
      o.plugin = plugin;
      // Only calls through the operation table work on this pointer; it has none of the real
      // object's data behind it.
      return reinterpret_cast<Plugin*>(&o);
    }
  }
  Fail("WatchObject", "more than 4 objects");
  return plugin;
}

Plugin* Unwatched(Plugin* watched) {
  for (WatchedObject& o : g_objects) {
    if (reinterpret_cast<Plugin*>(&o) == watched) {
      Plugin* plugin = o.plugin;
      o.plugin = nullptr;
      return plugin;
    }
  }
  return watched;
}

u64 WatchedCalls() { return g_watch_calls; }

// `calls_before` is WatchedCalls() read just before the call: if it was 7, the count must now be
// 8. Any other count means the record is not that of this one call, so nothing is compared.
void CheckCalleeSaved(const char* what, u64 calls_before) {
  if (g_watch_calls != calls_before + 1) {
    Fail(what, "the call did not go through the watch");
    return;
  }
  for (int i = 0; i < 8; ++i) {
    if (g_watch_found_gpr[i] != g_watch_sentinel_gpr[i]) {
      Fail(what, "callee did not keep a register");
      if (g_failures_quiet) continue;
      Print("  ");
      Print(kGprNames[i]);
      Print(" now ");
      PrintHex64(g_watch_found_gpr[i]);
      Print("\n");
    }
  }
  // Register i occupies quadwords 2i (low) and 2i + 1 (high), so XMM15 is 18 and 19. The high one
  // is printed first, to read as one 128-bit number.
  for (int i = 0; i < 10; ++i) {
    if (g_watch_found_xmm[2 * i] != g_watch_sentinel_xmm[2 * i] ||
        g_watch_found_xmm[2 * i + 1] != g_watch_sentinel_xmm[2 * i + 1]) {
      Fail(what, "callee did not keep a register");
      if (g_failures_quiet) continue;
      Print("  ");
      Print(kXmmNames[i]);
      Print(" now ");
      PrintHex64(g_watch_found_xmm[2 * i + 1]);
      Print(" ");
      PrintHex64(g_watch_found_xmm[2 * i]);
      Print("\n");
    }
  }
  if (g_watch_rsp_after != g_watch_rsp_before) {
    Fail(what, "RSP differs after the call");
    if (!g_failures_quiet) {
      Print("  moved by ");
      // The difference is unsigned: WatchMovesRsp gives 8, while a callee that leaves RSP lower
      // gives a value wrapped near 2^64.
      PrintHex64(g_watch_rsp_after - g_watch_rsp_before);
      Print("\n");
    }
  }
  // 0x400 is the direction flag, which the convention wants clear on return. WatchCommon saves the
  // flags before its own cld, so the callee's setting is still seen.
  if ((g_watch_found_flags & 0x400) != 0) Fail(what, "callee returned with the direction flag set");
}

bool WatchCatchesClobbers() {
  const struct {
    void (*callee)();
    int failures;
  } cases[] = {
      {WatchKeepsAll, 0},      {WatchChangesRbx, 1},       {WatchChangesRbp, 1},
      {WatchChangesRsi, 1},    {WatchChangesR12, 1},       {WatchChangesR15, 1},
      {WatchChangesXmm6, 1},   {WatchChangesXmm15High, 1}, {WatchMovesRsp, 1},
      {WatchSetsDirection, 1}, {WatchChangesYmm6High, 0},
  };
  const bool avx = HasAvx();
  // The cases share one watched function, retargeted for each.
  void (*watched)() = Watched(&WatchKeepsAll);
  u64* target = nullptr;
  // Finds the slot by its address, since Watched returns only the thunk; writing to the slot then
  // redirects that same thunk.
  for (u64& t : g_watch_function_targets)
    if (t == reinterpret_cast<u64>(&WatchKeepsAll)) target = &t;
  bool all_caught = true;
  const int failures = g_failures;
  g_failures_quiet = true;
  for (const auto& c : cases) {
    // Without AVX the callee's instructions would fault, so the case is skipped.
    if (c.callee == WatchChangesYmm6High && !avx) continue;
    *target = reinterpret_cast<u64>(c.callee);
    const int before = g_failures;
    const u64 calls = WatchedCalls();
    watched();
    CheckCalleeSaved("self-test", calls);
    // The count must match exactly: a missed change fails the self-test, and so does a false
    // report on a callee that keeps the rules.
    if (g_failures - before != c.failures) all_caught = false;
  }
  g_failures_quiet = false;
  // Takes back the failures provoked on purpose, so that they do not count against the real
  // checks; the slot is then freed for another function.
  g_failures = failures;
  *target = 0;
  return all_caught;
}

#endif  // defined(_M_X64)
