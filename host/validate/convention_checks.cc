// The calling convention and the processor state every call must keep:
// floating-point settings on every width, the stack pops, the x87 stack and
// the direction flag on 32-bit x86, the callee-saved registers on x86-64.
#include <cstring>
#include <functional>
#include <utility>

#include "host/fp_state.h"
#include "host/validate/check_support.h"
#include "host/validate/register_watch.h"
#include "host/validate/stack_call.h"

namespace sepia {
namespace validate {
namespace {

// ---------------------------------------------------------------------------
// Floating-point settings.

// The names of the bits set in `bits`, joined by "and".
std::string BitNames(uint32_t bits, const std::vector<std::pair<uint32_t, const char*>>& names) {
  std::string out;
  for (const auto& n : names) {
    // A set bit without an entry in `names` is passed over. That keeps the sticky MXCSR flags,
    // 0x01 to 0x20, out of the findings.
    if (bits & n.first) out += (out.empty() ? "" : " and ") + std::string(n.second);
  }
  return out;
}

// What changed from `set` to `left`, in words: "MXCSR: FTZ and DAZ left
// set", "x87: precision single changed to extended". Sticky exception flags
// of MXCSR, which a computation may raise, do not count.
std::string FpChanges(const FpState& set, const FpState& left) {
  // Both name tables are indexed by the raw two-bit field of the register, so their order must not
  // change.
  static const char* const kRounding[] = {"nearest", "down", "up", "zero"};
  static const char* const kPrecision[] = {"single", "reserved", "double", "extended"};
  // The rounding field, 0x6000, is absent because `field` reports it as one value, not as two
  // separate bits.
  const std::vector<std::pair<uint32_t, const char*>> mxcsr_bits = {
      {0x8000, "FTZ"},
      {0x0040, "DAZ"},
      {0x0080, "the invalid-operation mask"},
      {0x0100, "the denormal mask"},
      {0x0200, "the divide-by-zero mask"},
      {0x0400, "the overflow mask"},
      {0x0800, "the underflow mask"},
      {0x1000, "the precision mask"}};
  const std::vector<std::pair<uint32_t, const char*>> x87_bits = {
      {0x01, "the invalid-operation mask"}, {0x02, "the denormal mask"},
      {0x04, "the divide-by-zero mask"},    {0x08, "the overflow mask"},
      {0x10, "the underflow mask"},         {0x20, "the precision mask"}};
  std::vector<std::string> changes;
  auto flags = [&](const char* unit, uint32_t was, uint32_t now,
                   const std::vector<std::pair<uint32_t, const char*>>& names) {
    // Bits that went on and bits that went off are worded apart. MXCSR going from 0x1F80 to 0x9FC0
    // raises 0x8040, which reads "MXCSR: FTZ and DAZ left set".
    const std::string raised = BitNames(now & ~was, names), cleared = BitNames(was & ~now, names);
    if (!raised.empty()) changes.push_back(std::string(unit) + ": " + raised + " left set");
    if (!cleared.empty()) changes.push_back(std::string(unit) + ": " + cleared + " left clear");
  };
  auto field = [&](const char* unit, const char* what, const char* const* names, unsigned was,
                   unsigned now) {
    if (was != now) {
      changes.push_back(std::string(unit) + ": " + what + " " + names[was] + " changed to " +
                        names[now]);
    }
  };
  flags("MXCSR", set.mxcsr, left.mxcsr, mxcsr_bits);
  // The shift binds tighter than the mask: 0x7F80 >> 13 & 3 is 3, "zero".
  field("MXCSR", "rounding", kRounding, set.mxcsr >> 13 & 3, left.mxcsr >> 13 & 3);
  flags("x87", set.x87, left.x87, x87_bits);
  // A control word of 0x027F holds 2 here, "double", and 0x037F holds 3, "extended"; the rounding
  // field two bits higher is 0, "nearest", in both.
  field("x87", "precision", kPrecision, set.x87 >> 8 & 3, left.x87 >> 8 & 3);
  field("x87", "rounding", kRounding, set.x87 >> 10 & 3, left.x87 >> 10 & 3);
  std::string out;
  for (const std::string& c : changes) out += (out.empty() ? "" : ", ") + c;
  return out;
}

// Every export and operation under every hostile state.
void CheckFpState(const std::string& path) {
  auto module = Load(path);
  const Size size = {67, 3};
  const std::vector<uint8_t> image = SourceImage(size.Bytes());
  std::vector<uint8_t> dst(image.size());
  std::vector<double> values;
  {
    Object object(*module);
    // The preset values are read before any hostile state is set, and the object is released at
    // the end of this block.
    values = PresetValues(object.get());
  }
  const std::vector<NamedFpState> states = HostileFpStates();
  // Each change once, with the calls that made it and the states it showed
  // under.
  struct Fault {
    std::string change;
    std::vector<std::string> calls, states;
  };
  std::vector<Fault> faults;
  // Adds an item once and keeps first-seen order, so front() in the final message is the earliest
  // call or state.
  auto add = [](std::vector<std::string>* list, const std::string& item) {
    for (const std::string& s : *list) {
      if (s == item) return;
    }
    list->push_back(item);
  };
  for (const NamedFpState& hostile : states) {
    // Runs one call under the current hostile state and files any change under its wording. It
    // collects instead of throwing, so that one run can report all the changes and how widely each
    // occurs.
    auto under = [&](const std::string& what, const std::function<void()>& call) {
      Step(what, "under " + hostile.name);
      const FpState left = RunUnderFpState(hostile.state, call);
      const std::string change = FpChanges(hostile.state, left);
      if (change.empty()) return;
      Fault* fault = nullptr;
      for (Fault& f : faults) {
        // Wordings are unique in `faults`, so at most one entry matches. The pointer is looked up
        // anew for each call, because a later push_back may move the entries.
        if (f.change == change) fault = &f;
      }
      if (fault == nullptr) {
        faults.push_back({change, {}, {}});
        // Taken after the push_back, which may have moved the vector's storage.
        fault = &faults.back();
      }
      add(&fault->calls, what);
      add(&fault->states, hostile.name);
    };
    under("GetPluginName()", [&] { module->PluginName(); });
    under("GetPluginID()", [&] { module->PluginId(); });
    under("GetCategory()", [&] { module->Category(); });
    // A plain pointer instead of an Object, so that Release_Plugin can itself be run and judged
    // under the hostile state below.
    IPlugin* plugin = nullptr;
    under("Create_Plugin()", [&] { plugin = module->Create(); });
    // The remaining calls need an object, so this ends the check at once, ahead of any faults
    // collected so far.
    if (plugin == nullptr) throw Broken("Create_Plugin returned null");
    // This GetParameterInfo call is not judged; the one in the loop below is.
    ParameterInfo record = FilledRecord(plugin);
    for (const OperationCall& op : kOperationCalls)
      under(op.as_made, [&] { op.call(plugin, &record); });
    for (double value : values) {
      record.value = value;
      for (bool in_place : {false, true}) {
        // Restores the unconverted pixels, or the in-place pass would start from the result of the
        // pass before it.
        dst = image;
        const uint8_t* src = in_place ? dst.data() : image.data();
        under(ProcessCall(size, value) + (in_place ? " in place" : ""),
              [&] { plugin->Process(dst.data(), src, size.width, size.height, &record); });
      }
    }
    under("Release_Plugin(object)", [&] { module->Release(plugin); });
    under("Release_Plugin(null)", [&] { module->Release(nullptr); });
  }
  if (faults.empty()) return;
  std::string seen;
  for (const Fault& f : faults) {
    // Cannot wrap below zero, because a fault gets its first call as soon as it is filed. Three
    // calls read as "by" the first "and 2 other calls".
    const std::size_t others = f.calls.size() - 1;
    seen +=
        (seen.empty() ? "" : "; ") + f.change + " by " + f.calls.front() +
        (others == 0 ? ""
                     : " and " + std::to_string(others) + " other call" + (others > 1 ? "s" : "")) +
        ", under " + std::to_string(f.states.size()) + " of the " + std::to_string(states.size()) +
        " states set before the call (" + f.states.front() + (f.states.size() > 1 ? ", ..." : "") +
        ")";
  }
  throw Broken(seen);
}

// ---------------------------------------------------------------------------
// 32-bit x86: operations are thiscall (the callee pops its argument bytes),
// exports cdecl (the caller pops); every call returns with the x87 stack
// empty and the direction flag clear.

#if defined(SEPIA_STACK_CALL)
struct StackCase {
  std::string what;
  void* fn;
  // The object for an operation, null for an export, which takes no `this`.
  void* self;
  const uint32_t* args;
  // `arg_bytes` is what the caller pushes, `pops` what the callee must remove. They are equal for
  // an operation; for the cdecl export Release_Plugin they are 4 and 0.
  uint32_t arg_bytes, pops;
};

// Calls every operation and export through the stack thunk at each of
// `offsets`, and hands `judge` each call made.
void EveryStackCall(const std::string& path, const std::vector<uint32_t>& offsets,
                    const std::function<void(const StackCase&, const StackCall&)>& judge) {
  auto module = Load(path);
  Object object(*module);
  ParameterInfo record = FilledRecord(object.get());
  std::vector<uint8_t> image = SourceImage(4 * 4 * 2);
  std::vector<uint8_t> dst = image;
  // The five arguments of Process as raw stack words, 20 bytes in all. They hold the addresses of
  // `dst`, `image` and `record`, so none of those buffers may move while calls are being made.
  const uint32_t words_of_process[] = {
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dst.data())),
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image.data())), 4, 2,
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&record))};
  const uint32_t record_word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&record));
  // Covers an operation of up to 14 words, 56 argument bytes.
  const uint32_t zeros[14] = {};
  // The object's first word points to its table of operations. Reading the addresses from there
  // lets the thunk call each one itself, with the stack placed as wanted.
  void** table = *reinterpret_cast<void***>(object.get());

  // Makes the same call once per offset and judges each before going on to the next.
  auto call = [&](const StackCase& c) {
    for (uint32_t offset : offsets) {
      Step(c.what, "with the stack at " + std::to_string(offset) + " mod 16");
      StackCall s = {};
      s.fn = c.fn;
      s.self = c.self;
      s.args = c.args;
      s.words = c.arg_bytes / 4;
      s.offset = offset;
      RunStackCall(&s);
      // Offsets must be below 16 to match this remainder. A verdict on a wrongly placed stack
      // would say nothing about the offset named in the step.
      if (s.esp_at_call % 16 != offset) throw Broken("the stack was not placed");
      judge(c, s);
    }
  };
  // Places count from 1, as the operations are numbered, while both tables are indexed from 0.
  // Places 9 and 14 get real pointers; the rest get zeros.
  for (int place = 1; place <= 19; ++place) {
    const OperationCall& op = kOperationCalls[place - 1];
    const uint32_t* args = place == 9 ? &record_word : place == 14 ? words_of_process : zeros;
    // Same size as before, so the pixels are restored within the existing buffer and the address
    // in `words_of_process` stays valid.
    dst = image;
    const std::string what = place == 9          ? "GetParameterInfo(record)"
                             : place == 14       ? "Process(dst, src, 4, 2, record)"
                             : op.arg_bytes == 0 ? std::string(op.as_made)
                                                 : std::string(op.name) + "(all zero)";
    call({what, table[place - 1], object.get(), args, op.arg_bytes, op.arg_bytes});
  }
  call({"GetPluginName()", module->Export("GetPluginName"), nullptr, zeros, 0, 0});
  call({"GetPluginID()", module->Export("GetPluginID"), nullptr, zeros, 0, 0});
  call({"GetCategory()", module->Export("GetCategory"), nullptr, zeros, 0, 0});
  call({"Release_Plugin(null)", module->Export("Release_Plugin"), nullptr, zeros, 4, 0});
  // Creating and releasing are paired at each offset, outside `call`, because the pointer returned
  // in EAX is needed as the argument of the release.
  for (uint32_t offset : offsets) {
    StackCall s = {};
    s.fn = module->Export("Create_Plugin");
    s.offset = offset;
    Step("Create_Plugin()", "with the stack at " + std::to_string(offset) + " mod 16");
    RunStackCall(&s);
    const uint32_t made = s.eax;
    if (made == 0) throw Broken("Create_Plugin returned null");
    judge({"Create_Plugin()", s.fn, nullptr, zeros, 0, 0}, s);
    StackCall r = {};
    r.fn = module->Export("Release_Plugin");
    // One argument word, read from `made`, which must therefore outlive the call.
    r.args = &made;
    r.words = 1;
    r.offset = offset;
    Step("Release_Plugin(object)", "with the stack at " + std::to_string(offset) + " mod 16");
    RunStackCall(&r);
    judge({"Release_Plugin(object)", r.fn, nullptr, &made, 4, 0}, r);
  }
}

void CheckStackPops(const std::string& path) {
  // These are the four positions modulo 16 that a stack aligned to 4 bytes can have.
  EveryStackCall(path, {0, 4, 8, 12}, [](const StackCase& c, const StackCall& s) {
    const std::string where = " (stack at " + std::to_string(s.offset) + " mod 16)";
    // The stack grows downwards, so popping raises ESP. Process must leave it 20 higher; built as
    // cdecl, it would leave it unchanged and be reported as popping 0 argument bytes, not 20.
    if (s.esp_after - s.esp_at_call != c.pops) {
      throw Broken(c.what + " popped " +
                   std::to_string(static_cast<int32_t>(s.esp_after - s.esp_at_call)) +
                   " argument bytes, not " + std::to_string(c.pops) + where);
    }
    // Reached once the pops are right, so a call that breaks both rules is reported for its pops.
    const char* changed = ChangedCalleeSavedRegister(s);
    if (changed != nullptr) throw Broken(c.what + " did not keep " + changed + where);
  });
}

void CheckX87AndDirection(const std::string& path) {
  EveryStackCall(path, {0}, [](const StackCase& c, const StackCall& s) {
    // The x87 stack has eight registers, and each value left behind takes one from the caller
    // until a later load overflows.
    const int used = X87RegistersInUse(s);
    if (used > 0) {
      throw Broken(c.what + " left " + std::to_string(used) + " value" + (used > 1 ? "s" : "") +
                   " on the x87 register stack");
    }
    // With the flag set, the caller's string instructions would run backwards through memory.
    if (DirectionFlagSet(s)) throw Broken(c.what + " returned with the direction flag set");
  });
}
#endif

// ---------------------------------------------------------------------------
// x86-64: the registers the callee keeps, through the register watch.

#if defined(SEPIA_REGISTER_WATCH)
void CheckCalleeSaved(const std::string& path) {
  // The watch is tried on known clobbers first; if it missed one, a pass below would prove
  // nothing.
  if (!WatchCatchesClobbers()) throw Broken("the register watch missed a clobbered register");
  auto module = Load(path);
  auto watched = [](const std::string& what, const std::function<void()>& call) {
    Step(what, "through the register watch");
    // Read before the call, as CalleeSavedFaults takes the earlier count along with the call's
    // text.
    const unsigned long long before = WatchCalls();
    call();
    const char* faults = CalleeSavedFaults(what.c_str(), before);
    if (faults != nullptr) throw Broken(faults);
  };
  // The exports are fetched by name and wrapped, since PluginName() and the other members of
  // PluginModule would call them directly, past the watch.
  auto name =
      reinterpret_cast<GetPluginNameProc>(WatchFunctionFor(module->Export("GetPluginName")));
  auto id = reinterpret_cast<GetPluginIDProc>(WatchFunctionFor(module->Export("GetPluginID")));
  auto category =
      reinterpret_cast<GetCategoryProc>(WatchFunctionFor(module->Export("GetCategory")));
  auto create =
      reinterpret_cast<CreatePluginProc>(WatchFunctionFor(module->Export("Create_Plugin")));
  auto release =
      reinterpret_cast<ReleasePluginProc>(WatchFunctionFor(module->Export("Release_Plugin")));
  watched("GetPluginName()", [&] { name(); });
  watched("GetPluginID()", [&] { id(); });
  watched("GetCategory()", [&] { category(); });
  IPlugin* plugin = nullptr;
  watched("Create_Plugin()", [&] { plugin = create(); });
  if (plugin == nullptr) throw Broken("Create_Plugin returned null");
  // The preset values, and the record below, are read through the real object, so those calls are
  // not watched.
  const std::vector<double> values = PresetValues(plugin);
  IPlugin* stand_in = static_cast<IPlugin*>(WatchObjectFor(plugin));
  ParameterInfo record = FilledRecord(plugin);
  for (const OperationCall& op : kOperationCalls)
    watched(op.as_made, [&] { op.call(stand_in, &record); });
  const Size size = {67, 3};
  const std::vector<uint8_t> image = SourceImage(size.Bytes());
  std::vector<uint8_t> dst;
  for (double value : values) {
    record.value = value;
    for (bool in_place : {false, true}) {
      // `dst` is empty before the first pass and gets its buffer here, so `src` must be taken
      // after this line.
      dst = image;
      const uint8_t* src = in_place ? dst.data() : image.data();
      watched(ProcessCall(size, value) + (in_place ? " in place" : ""),
              [&] { stand_in->Process(dst.data(), src, size.width, size.height, &record); });
    }
  }
  UnwatchObject(stand_in);
  watched("Release_Plugin(object)", [&] { release(plugin); });
  watched("Release_Plugin(null)", [&] { release(nullptr); });
}
#endif

}  // namespace

std::vector<Check> ConventionChecks() {
  // The build decides which entries exist; fp-state is in each. Windows x64 also makes RDI, RSI
  // and XMM6 to XMM15 callee-saved, which the System V convention does not, hence the two wordings
  // of callee-saved. The `false` marks them as part of the general contract, not as the Sepia
  // module's own choices.
  return {
    {"fp-state", "every call keeps MXCSR and the x87 control word under hostile states", false,
     CheckFpState},
#if defined(SEPIA_STACK_CALL)
        {"stack-pops",
         "each call pops its declared argument bytes at every stack offset and keeps "
         "EBX, ESI, EDI, EBP",
         false, CheckStackPops},
        {"x87-and-direction",
         "each call returns with the x87 register stack empty and the direction flag clear", false,
         CheckX87AndDirection},
#endif
#if defined(SEPIA_REGISTER_WATCH) && defined(_WIN64)
        {"callee-saved", "each call keeps RBX, RBP, RDI, RSI, R12-R15, XMM6-XMM15 and RSP", false,
         CheckCalleeSaved},
#elif defined(SEPIA_REGISTER_WATCH)
        {"callee-saved",
         "each call keeps RBX, RBP, R12-R15 and RSP, and returns with the direction flag clear and "
         "the x87 register stack empty",
         false, CheckCalleeSaved},
#endif
  };
}

}  // namespace validate
}  // namespace sepia
