#include "host/validate/checks.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "host/fp_state.h"
#include "host/heap_use.h"
#include "host/plugin_host.h"
#include "host/validate/guarded_bytes.h"
#include "host/validate/register_watch.h"
#include "host/validate/sepia_promises.h"
#include "host/validate/stack_call.h"

namespace sepia {
namespace validate {

void Step(const std::string& what) {
  std::printf("step: %s\n", what.c_str());
  std::fflush(stdout);
}

namespace {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Number(double value) {
  if (std::isnan(value)) return std::signbit(value) ? "-NaN" : "NaN";
  char text[32];
  std::snprintf(text, sizeof(text), "%.17g", value);
  return text;
}

std::unique_ptr<PluginModule> Load(const std::string& path) {
  std::string error;
  std::unique_ptr<PluginModule> module = PluginModule::Load(path, &error);
  if (module == nullptr) throw Broken(error);
  return module;
}

// An object of the module, released when it goes.
class Object {
 public:
  explicit Object(const PluginModule& module) : module_(module), plugin_(module.Create()) {
    if (plugin_ == nullptr) throw Broken("Create_Plugin returned null");
  }
  ~Object() { module_.Release(plugin_); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  IPlugin* operator->() const { return plugin_; }
  IPlugin* get() const { return plugin_; }

 private:
  const PluginModule& module_;
  IPlugin* plugin_;
};

// A record as the module fills it, in memory the module may write.
ParameterInfo FilledRecord(IPlugin* plugin) {
  ParameterInfo record;
  std::memset(&record, 0, sizeof(record));
  plugin->GetParameterInfo(&record);
  return record;
}

// The values that select each preset, firstIndex to lastIndex; 0 alone when
// the record gives no usable range.
std::vector<double> PresetValues(IPlugin* plugin) {
  const ParameterInfo record = FilledRecord(plugin);
  const double first = record.firstIndex, last = record.lastIndex;
  if (!(std::isfinite(first) && std::isfinite(last) && first <= last && last - first < 1000)) {
    return {0.0};
  }
  std::vector<double> values;
  for (double v = first; v <= last; v += 1) values.push_back(v);
  return values;
}

// A fixed pseudo-random image of `bytes` bytes; white, grey and black first.
std::vector<uint8_t> SourceImage(std::size_t bytes) {
  std::vector<uint8_t> image(bytes);
  uint32_t seed = 12345;
  for (std::size_t i = 0; i < bytes; ++i) {
    seed = seed * 1103515245u + 12345u;
    image[i] = static_cast<uint8_t>(seed >> 16);
  }
  const uint8_t first[] = {255, 255, 255, 1, 128, 128, 128, 2, 0, 0, 0, 3};
  std::memcpy(image.data(), first, std::min(bytes, sizeof(first)));
  return image;
}

struct Size {
  int32_t width, height;
  std::size_t Bytes() const { return 4 * static_cast<std::size_t>(width) * height; }
};

// Rows of vector bodies and tails, one pixel, one row of exactly a page.
const Size kSizes[] = {{67, 3}, {1, 1}, {5, 7}, {33, 2}, {1024, 1}};

std::string Describe(const Size& size, double value) {
  return std::to_string(size.width) + " x " + std::to_string(size.height) + ", value " +
         Number(value);
}

void Process(IPlugin* plugin, uint8_t* dst, const uint8_t* src, const Size& size, double value) {
  ParameterInfo record = FilledRecord(plugin);
  record.value = value;
  plugin->Process(dst, src, size.width, size.height, &record);
}

// Converts `src` into a copy of itself (so that the starting destination is
// the same as in place), or in place.
std::vector<uint8_t> Converted(IPlugin* plugin, const std::vector<uint8_t>& src, const Size& size,
                               double value, bool in_place) {
  std::vector<uint8_t> out = src;
  Process(plugin, out.data(), in_place ? out.data() : src.data(), size, value);
  return out;
}

// "" when equal, else the first differing byte.
std::string Difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      return "byte " + std::to_string(i % 4) + " of pixel " + std::to_string(i / 4) + ": " +
             std::to_string(a[i]) + " and " + std::to_string(b[i]);
    }
  }
  return "";
}

// Throws "WHAT (SIZE, value V): the first difference" unless `a` equals `b`.
void ExpectSameBytes(const std::string& what, const std::vector<uint8_t>& a,
                     const std::vector<uint8_t>& b, const Size& size, double value) {
  const std::string difference = Difference(a, b);
  if (!difference.empty()) throw Broken(what + " (" + Describe(size, value) + "): " + difference);
}

// Calls `check(size, image, value)` for each size of kSizes, with its source
// image, and each preset's value.
template <typename CheckOne>
void ForEverySizeAndPreset(IPlugin* plugin, CheckOne check) {
  const std::vector<double> values = PresetValues(plugin);
  for (const Size& size : kSizes) {
    const std::vector<uint8_t> image = SourceImage(size.Bytes());
    for (double value : values) check(size, image, value);
  }
}

// A text answer: non-null and NUL-terminated within 4096 bytes.
std::string Text(const char* text, const char* what) {
  if (text == nullptr) throw Broken(std::string(what) + " returned null");
  const void* nul = std::memchr(text, '\0', 4096);
  if (nul == nullptr) throw Broken(std::string(what) + " has no NUL within 4096 bytes");
  return std::string(text, static_cast<const char*>(nul) - text);
}

void ExpectSame(const std::string& what, const std::string& first, const std::string& then) {
  if (first != then) throw Broken(what + " changed from \"" + first + "\" to \"" + then + "\"");
}

// ---------------------------------------------------------------------------
// Exports and objects.

void CheckExports(const std::string& path) {
  std::vector<std::string> missing;
  std::string error;
  if (!FindMissingExports(path, &missing, &error)) throw Broken(error);
  if (missing.empty()) return;
  std::string names;
  for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
  throw Broken("does not export " + names + " by plain name");
}

void CheckTexts(const std::string& path) {
  auto module = Load(path);
  struct Texts {
    std::string name, id, category;
  };
  auto exports = [&module] {
    return Texts{Text(module->PluginName(), "GetPluginName"),
                 Text(module->PluginId(), "GetPluginID"), std::to_string(module->Category())};
  };
  Step("GetPluginName, GetPluginID, GetCategory before any object");
  const Texts before = exports();
  ExpectSame("GetPluginName", before.name, exports().name);
  std::string name, description;
  {
    Object first(*module), second(*module);
    if (first.get() == second.get()) throw Broken("Create_Plugin returned the same object twice");
    for (IPlugin* plugin : {first.get(), second.get(), first.get()}) {
      Step("GetName and GetDescription of each of two objects");
      const std::string n = Text(plugin->GetName(), "GetName");
      const std::string d = Text(plugin->GetDescription(), "GetDescription");
      if (name.empty() && description.empty()) name = n, description = d;
      ExpectSame("GetName", name, n);
      ExpectSame("GetDescription", description, d);
    }
    const Texts during = exports();
    ExpectSame("GetPluginName", before.name, during.name);
    ExpectSame("GetPluginID", before.id, during.id);
    ExpectSame("GetCategory", before.category, during.category);
  }
  Step("GetPluginName, GetPluginID, GetCategory after every object is released");
  const Texts after = exports();
  ExpectSame("GetPluginName", before.name, after.name);
  ExpectSame("GetPluginID", before.id, after.id);
  ExpectSame("GetCategory", before.category, after.category);
}

void CheckReleaseNull(const std::string& path) {
  auto module = Load(path);
  Step("Release_Plugin(null) before any object");
  module->Release(nullptr);
  Object object(*module);
  Step("Release_Plugin(null) while an object lives");
  module->Release(nullptr);
  Step("the object after Release_Plugin(null)");
  Text(object->GetName(), "GetName");
}

void CheckCreateReleaseMemory(const std::string& path) {
  auto module = Load(path);
  constexpr int kRounds = 200, kHeld = 100;  // 20200 objects with the single ones
  std::vector<IPlugin*> held;
  held.reserve(kHeld);
  auto churn = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < kHeld; ++i) {
        held.push_back(module->Create());
        if (held.back() == nullptr) throw Broken("Create_Plugin returned null");
      }
      for (IPlugin* plugin : held) module->Release(plugin);
      held.clear();
      module->Release(module->Create());
    }
  };
  Step("creating and releasing objects");
  churn(10);  // the allocator's own set-up
  const std::size_t before = HeapInUse();
  churn(kRounds);
  const std::size_t after = HeapInUse();
  // A leak of a pointer's size per object would be twice this.
  const std::size_t limit = kRounds * (kHeld + 1) * sizeof(void*) / 2;
  if (after > before + limit) {
    throw Broken("the heap grew by " + std::to_string(after - before) + " bytes over " +
                 std::to_string(kRounds * (kHeld + 1)) + " objects created and released");
  }
}

// ---------------------------------------------------------------------------
// The parameter record.

constexpr std::size_t kLabelsEnd = 108;

bool WritableByModule(std::size_t offset) {
  return offset < kLabelsEnd || (offset >= 256 && offset < 292);
}

void CheckParameterInfoBytes(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  // The record ends right at a guard page; the bytes before it are the
  // host's too.
  GuardedBytes bytes(sizeof(ParameterInfo), GuardedBytes::kAgainstEnd);
  for (uint8_t fill : {0xA5, 0x5A}) {
    std::memset(bytes.data(), fill, bytes.size());
    Step("GetParameterInfo into a record filled with " + Hex(fill) + ", a guard page after it");
    object->GetParameterInfo(reinterpret_cast<ParameterInfo*>(bytes.data()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (!WritableByModule(i) && bytes.data()[i] != fill) {
        throw Broken("wrote byte " + std::to_string(i) +
                     " of the record, outside bytes 0-107 and 256-291");
      }
    }
    const std::string damage = bytes.Damage();
    if (!damage.empty()) throw Broken(damage + " of the record");
  }
}

void CheckParameterLabels(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  ParameterInfo record;
  std::memset(&record, 'x', sizeof(record));
  Step("GetParameterInfo");
  object->GetParameterInfo(&record);
  const void* nul = std::memchr(record.labels, '\0', kLabelsEnd);
  if (nul == nullptr) throw Broken("no NUL ends the label list within bytes 0-107");
  const std::string list(record.labels, static_cast<const char*>(nul) - record.labels);
  const double first = record.firstIndex, last = record.lastIndex;
  if (!(std::isfinite(first) && std::isfinite(last) && first == std::floor(first) &&
        last == std::floor(last) && first <= last)) {
    throw Broken("firstIndex " + Number(first) + " and lastIndex " + Number(last) +
                 " are no range of whole indexes");
  }
  std::vector<std::string> labels(1);
  for (char c : list) {
    if (c == '|') {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }
  const double want = last - first + 1;
  if (static_cast<double>(labels.size()) != want) {
    throw Broken("\"" + list + "\" splits into " + std::to_string(labels.size()) +
                 " labels; firstIndex " + Number(first) + " to lastIndex " + Number(last) +
                 " are " + Number(want));
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].empty())
      throw Broken("label " + std::to_string(i) + " of \"" + list + "\" is empty");
  }
}

// ---------------------------------------------------------------------------
// Process.

// Destinations against either guard page; the source read-only, so that a
// write into it faults too.
void CheckProcessWrites(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  for (const Size& size : kSizes) {
    // Room on both sides of the source: reads are process-reads' to judge.
    const std::vector<uint8_t> image = SourceImage(size.Bytes());
    GuardedBytes source(size.Bytes() + 512, GuardedBytes::kAgainstStart);
    const uint8_t* src = source.data() + 256;
    std::memcpy(source.data() + 256, image.data(), image.size());
    source.Protect(Pages::kRead);
    for (auto placement : {GuardedBytes::kAgainstStart, GuardedBytes::kAgainstEnd}) {
      GuardedBytes dst(size.Bytes(), placement);
      for (double value : PresetValues(object.get())) {
        dst.Reset();
        Step("Process " + Describe(size, value) + ", the destination " + dst.where() +
             ", the source read-only");
        Process(object.get(), dst.data(), src, size, value);
        const std::string damage = dst.Damage();
        if (!damage.empty()) {
          throw Broken(damage + " of the destination (" + Describe(size, value) + ")");
        }
      }
    }
  }
}

void CheckProcessReads(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  for (const Size& size : kSizes) {
    const std::vector<uint8_t> image = SourceImage(size.Bytes());
    std::vector<uint8_t> dst(size.Bytes() + 64);
    for (auto placement : {GuardedBytes::kAgainstStart, GuardedBytes::kAgainstEnd}) {
      GuardedBytes src(size.Bytes(), placement);
      std::memcpy(src.data(), image.data(), image.size());
      src.Protect(Pages::kRead);
      for (double value : PresetValues(object.get())) {
        Step("Process " + Describe(size, value) + ", the source " + src.where());
        Process(object.get(), dst.data(), src.data(), size, value);
      }
    }
  }
}

void CheckProcessInPlace(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  ForEverySizeAndPreset(
      object.get(), [&](const Size& size, const std::vector<uint8_t>& image, double value) {
        Step("Process " + Describe(size, value) + " in place and into a copy of the source");
        ExpectSameBytes("in place differs from a separate destination",
                        Converted(object.get(), image, size, value, false),
                        Converted(object.get(), image, size, value, true), size, value);
      });
}

void CheckProcessRepeatable(const std::string& path) {
  auto module = Load(path);
  Object first(*module), second(*module);
  ForEverySizeAndPreset(
      first.get(), [&](const Size& size, const std::vector<uint8_t>& image, double value) {
        Step("Process " + Describe(size, value) + " twice on one object and once on another");
        const std::vector<uint8_t> once = Converted(first.get(), image, size, value, false);
        ExpectSameBytes("a second call gave other bytes", once,
                        Converted(first.get(), image, size, value, false), size, value);
        ExpectSameBytes("another object gave other bytes", once,
                        Converted(second.get(), image, size, value, false), size, value);
      });
}

void CheckProcessThreads(const std::string& path) {
  auto module = Load(path);
  Object shared(*module);
  const Size size = {257, 9};
  const std::vector<uint8_t> image = SourceImage(size.Bytes());
  const std::vector<double> values = PresetValues(shared.get());
  std::vector<std::vector<uint8_t>> want;
  for (double value : values) want.push_back(Converted(shared.get(), image, size, value, false));

  Step("Process on 8 threads at once, on a shared object and on objects of their own");
  std::mutex mutex;
  std::string fault;
  std::atomic<bool> failed{false};
  auto work = [&](int thread) {
    try {
      Object own(*module);
      for (int round = 0; round < 40 && !failed; ++round) {
        const std::size_t preset = (thread * 7 + round) % values.size();
        IPlugin* plugin = round % 2 == 0 ? shared.get() : own.get();
        ExpectSameBytes("thread " + std::to_string(thread) + " got other bytes", want[preset],
                        Converted(plugin, image, size, values[preset], round % 3 == 0), size,
                        values[preset]);
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!failed.exchange(true)) fault = e.what();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(work, t);
  for (std::thread& thread : threads) thread.join();
  if (failed) throw Broken(fault);
}

double FromBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

void CheckProcessOddValues(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  const ParameterInfo record = FilledRecord(object.get());
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           FromBits(0x7FF0000000000001ull),  // signalling NaN
                           inf,
                           -inf,
                           1e300,
                           -1e300,
                           2147483648.0,
                           -2147483649.0,
                           4.9e-324,
                           -0.0,
                           -1.0,
                           -0.5,
                           record.firstIndex - 1,
                           record.lastIndex + 1,
                           record.lastIndex + 0.5};
  const Size size = {67, 3};
  const std::vector<uint8_t> image = SourceImage(size.Bytes());
  GuardedBytes src(size.Bytes(), GuardedBytes::kAgainstEnd);
  std::memcpy(src.data(), image.data(), image.size());
  src.Protect(Pages::kRead);
  GuardedBytes dst(size.Bytes(), GuardedBytes::kAgainstEnd);
  for (double value : values) {
    dst.Reset();
    Step("Process " + Describe(size, value));
    Process(object.get(), dst.data(), src.data(), size, value);
    const std::string damage = dst.Damage();
    if (!damage.empty())
      throw Broken(damage + " of the destination (" + Describe(size, value) + ")");
  }
}

void CheckProcessSizes(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  const double value = PresetValues(object.get())[0];
  // Nothing to convert: buffers of no bytes, right at a guard page, so that
  // any access faults. Two negative sizes multiply to a positive count.
  const Size empty[] = {{0, 0},   {0, 1},   {1, 0},    {0, 5},    {-1, 1},      {1, -1},
                        {-1, -1}, {-3, -5}, {kMin, 1}, {1, kMin}, {kMin, kMin}, {kMin, -1}};
  GuardedBytes none_src(0, GuardedBytes::kAgainstEnd), none_dst(0, GuardedBytes::kAgainstEnd);
  for (const Size& size : empty) {
    Step("Process " + Describe(size, value) + " with buffers of no bytes");
    Process(object.get(), none_dst.data(), none_src.data(), size, value);
  }
  const Size one = {1, 1};
  for (auto placement : {GuardedBytes::kAgainstStart, GuardedBytes::kAgainstEnd}) {
    GuardedBytes src(4, placement), dst(4, placement);
    std::memset(src.data(), 0x80, 4);
    src.Protect(Pages::kRead);
    for (double v : PresetValues(object.get())) {
      Step("Process " + Describe(one, v) + ", both buffers " + dst.where());
      Process(object.get(), dst.data(), src.data(), one, v);
      const std::string damage = dst.Damage();
      if (!damage.empty()) throw Broken(damage + " of the destination (" + Describe(one, v) + ")");
    }
  }
}

// ---------------------------------------------------------------------------
// Floating-point state.

// MXCSR without its sticky exception flags, which a computation may raise.
uint32_t MxcsrSettings(uint32_t mxcsr) { return mxcsr & ~0x3Fu; }

void CheckFpState(const std::string& path) {
  auto module = Load(path);
  const Size size = {67, 3};
  const std::vector<uint8_t> image = SourceImage(size.Bytes());
  std::vector<uint8_t> dst(image.size());
  std::vector<double> values;
  {
    Object object(*module);
    values = PresetValues(object.get());
  }
  for (const NamedFpState& hostile : HostileFpStates()) {
    auto under = [&](const std::string& what, const std::function<void()>& call) {
      Step(what + " under " + hostile.name);
      const FpState left = RunUnderFpState(hostile.state, call);
      if (left.x87 != hostile.state.x87 ||
          MxcsrSettings(left.mxcsr) != MxcsrSettings(hostile.state.mxcsr)) {
        throw Broken(what + " under " + hostile.name + " left x87 " + Hex(left.x87) + ", MXCSR " +
                     Hex(left.mxcsr) + " (set: x87 " + Hex(hostile.state.x87) + ", MXCSR " +
                     Hex(hostile.state.mxcsr) + ")");
      }
    };
    under("GetPluginName", [&] { module->PluginName(); });
    under("GetPluginID", [&] { module->PluginId(); });
    under("GetCategory", [&] { module->Category(); });
    IPlugin* plugin = nullptr;
    under("Create_Plugin", [&] { plugin = module->Create(); });
    if (plugin == nullptr) throw Broken("Create_Plugin returned null");
    ParameterInfo record = FilledRecord(plugin);
    for (const OperationCall& op : kOperationCalls)
      under(op.name, [&] { op.call(plugin, &record); });
    for (double value : values) {
      record.value = value;
      for (bool in_place : {false, true}) {
        dst = image;
        const uint8_t* src = in_place ? dst.data() : image.data();
        under("Process " + Describe(size, value) + (in_place ? " in place" : ""),
              [&] { plugin->Process(dst.data(), src, size.width, size.height, &record); });
      }
    }
    under("Release_Plugin", [&] { module->Release(plugin); });
    under("Release_Plugin(null)", [&] { module->Release(nullptr); });
  }
}

// ---------------------------------------------------------------------------
// The calling convention of 32-bit x86: operations are thiscall (the callee
// pops its argument bytes), exports cdecl (the caller pops).

#if defined(SEPIA_STACK_CALL)
void CheckStackPops(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  ParameterInfo record = FilledRecord(object.get());
  std::vector<uint8_t> image = SourceImage(4 * 4 * 2);
  std::vector<uint8_t> dst = image;
  const uint32_t words_of_process[] = {
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dst.data())),
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image.data())), 4, 2,
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&record))};
  const uint32_t record_word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&record));
  const uint32_t zeros[14] = {};
  void** table = *reinterpret_cast<void***>(object.get());

  auto call = [&](const std::string& what, void* fn, void* self, const uint32_t* args,
                  uint32_t arg_bytes, uint32_t pops) {
    for (uint32_t offset = 0; offset < 16; offset += 4) {
      Step(what + " with the stack at " + std::to_string(offset) + " mod 16");
      StackCall c = {};
      c.fn = fn;
      c.self = self;
      c.args = args;
      c.words = arg_bytes / 4;
      c.offset = offset;
      RunStackCall(&c);
      const std::string where = " (stack at " + std::to_string(offset) + " mod 16)";
      if (c.esp_at_call % 16 != offset) throw Broken("the stack was not placed" + where);
      if (c.esp_after - c.esp_at_call != pops) {
        throw Broken(what + " popped " +
                     std::to_string(static_cast<int32_t>(c.esp_after - c.esp_at_call)) +
                     " argument bytes, not " + std::to_string(pops) + where);
      }
      const char* changed = ChangedCalleeSavedRegister(c);
      if (changed != nullptr) throw Broken(what + " did not keep " + changed + where);
    }
  };

  for (int place = 1; place <= 19; ++place) {
    const OperationCall& op = kOperationCalls[place - 1];
    const uint32_t* args = place == 9 ? &record_word : place == 14 ? words_of_process : zeros;
    dst = image;
    call(op.name, table[place - 1], object.get(), args, op.arg_bytes, op.arg_bytes);
  }
  // The exports are cdecl: the callee pops nothing.
  call("GetPluginName", module->Export("GetPluginName"), nullptr, zeros, 0, 0);
  call("GetPluginID", module->Export("GetPluginID"), nullptr, zeros, 0, 0);
  call("GetCategory", module->Export("GetCategory"), nullptr, zeros, 0, 0);
  call("Release_Plugin(null)", module->Export("Release_Plugin"), nullptr, zeros, 4, 0);
  for (uint32_t offset = 0; offset < 16; offset += 4) {
    StackCall c = {};
    c.fn = module->Export("Create_Plugin");
    c.offset = offset;
    Step("Create_Plugin with the stack at " + std::to_string(offset) + " mod 16");
    RunStackCall(&c);
    const uint32_t made = c.eax;
    if (made == 0) throw Broken("Create_Plugin returned null");
    if (c.esp_after != c.esp_at_call) throw Broken("Create_Plugin popped argument bytes");
    call("Release_Plugin", module->Export("Release_Plugin"), nullptr, &made, 4, 0);
  }
}
#endif

#if defined(SEPIA_REGISTER_WATCH)
// The Microsoft x64 convention: every call keeps RBX, RBP, RDI, RSI,
// R12-R15, XMM6-XMM15 and RSP, and returns with the direction flag clear.
void CheckCalleeSaved(const std::string& path) {
  if (!WatchCatchesClobbers()) throw Broken("the register watch missed a clobbered register");
  auto module = Load(path);
  auto watched = [](const std::string& what, const std::function<void()>& call) {
    Step(what + " through the register watch");
    const unsigned long long before = WatchCalls();
    call();
    const char* faults = CalleeSavedFaults(what.c_str(), before);
    if (faults != nullptr) throw Broken(faults);
  };
  auto name =
      reinterpret_cast<GetPluginNameProc>(WatchFunctionFor(module->Export("GetPluginName")));
  auto id = reinterpret_cast<GetPluginIDProc>(WatchFunctionFor(module->Export("GetPluginID")));
  auto category =
      reinterpret_cast<GetCategoryProc>(WatchFunctionFor(module->Export("GetCategory")));
  auto create =
      reinterpret_cast<CreatePluginProc>(WatchFunctionFor(module->Export("Create_Plugin")));
  auto release =
      reinterpret_cast<ReleasePluginProc>(WatchFunctionFor(module->Export("Release_Plugin")));
  watched("GetPluginName", [&] { name(); });
  watched("GetPluginID", [&] { id(); });
  watched("GetCategory", [&] { category(); });
  IPlugin* plugin = nullptr;
  watched("Create_Plugin", [&] { plugin = create(); });
  if (plugin == nullptr) throw Broken("Create_Plugin returned null");
  const std::vector<double> values = PresetValues(plugin);
  IPlugin* stand_in = static_cast<IPlugin*>(WatchObjectFor(plugin));
  ParameterInfo record = FilledRecord(plugin);
  for (const OperationCall& op : kOperationCalls)
    watched(op.name, [&] { op.call(stand_in, &record); });
  const Size size = {67, 3};
  const std::vector<uint8_t> image = SourceImage(size.Bytes());
  std::vector<uint8_t> dst;
  for (double value : values) {
    record.value = value;
    for (bool in_place : {false, true}) {
      dst = image;
      const uint8_t* src = in_place ? dst.data() : image.data();
      watched("Process " + Describe(size, value) + (in_place ? " in place" : ""),
              [&] { stand_in->Process(dst.data(), src, size.width, size.height, &record); });
    }
  }
  UnwatchObject(stand_in);
  watched("Release_Plugin", [&] { release(plugin); });
  watched("Release_Plugin(null)", [&] { release(nullptr); });
}
#endif

// ---------------------------------------------------------------------------
// This module's own promises.

void ExpectText(const std::string& what, const char* got, const char* want) {
  const std::string text = Text(got, what.c_str());
  if (text != want) throw Broken(what + " is \"" + text + "\", not \"" + want + "\"");
}

void ExpectNumber(const std::string& what, int32_t got, int32_t want) {
  if (got != want) {
    throw Broken(what + " returned " + std::to_string(got) + ", not " + std::to_string(want));
  }
}

void CheckSepiaAnswers(const std::string& path) {
  auto module = Load(path);
  Step("the exports' answers");
  ExpectText("GetPluginName", module->PluginName(), "Sepia");
  ExpectText("GetPluginID", module->PluginId(), "com.toning.sepia");
  ExpectNumber("GetCategory", module->Category(), 0);
  Object object(*module);

  // The record, in a host buffer that continues past byte 291.
  alignas(8) uint8_t bytes[512];
  std::memset(bytes, 0xA5, sizeof(bytes));
  Step("every operation");
  const PluginAnswers got =
      AskEveryOperation(object.get(), reinterpret_cast<ParameterInfo*>(bytes));
  ExpectText("GetName", got.name.c_str(), "Sepia");
  ExpectText("GetDescription", got.description.c_str(), "Simulates Sepia and other tones");
  const struct {
    const char* name;
    int32_t got, want;
  } numbers[] = {
      {"GetFlagA", got.flag_a, 1},
      {"GetFlagB", got.flag_b, 1},
      {"GetNumberA", got.number_a, 0x483D38},
      {"GetNumberB", got.number_b, 0x828282},
      {"GetNumberC", got.number_c, 70},
      {"GetFlagC", got.flag_c, 1},
      {"GetParameterInfo", got.parameter_info, 1},
      {"GetFlagD", got.flag_d, 0},
      {"RequestB", got.request_b, 0},
      {"RequestE", got.request_e, 0},
      {"RequestF", got.request_f, 0},
      {"RequestG", got.request_g, 1},
      {"RequestH", got.request_h, 1},
  };
  for (const auto& n : numbers) ExpectNumber(n.name, n.got, n.want);

  uint8_t want[512];
  std::memset(want, 0xA5, sizeof(want));
  std::string labels;
  for (const char* label : kSepiaPresetLabels)
    labels += (labels.empty() ? "" : "|") + std::string(label);
  std::memcpy(want, labels.c_str(), labels.size() + 1);
  const double record_numbers[4] = {0.0, 0.0, kSepiaPresets - 1, 0.0};
  std::memcpy(want + 256, record_numbers, sizeof(record_numbers));
  const int32_t other_integer = 3;
  std::memcpy(want + 288, &other_integer, sizeof(other_integer));
  for (std::size_t i = 0; i < sizeof(bytes); ++i) {
    if (bytes[i] != want[i]) {
      throw Broken("record byte " + std::to_string(i) + " is " + Hex(bytes[i]) + ", not " +
                   Hex(want[i]));
    }
  }

  // Values select presets by truncation toward zero; others convert nothing.
  const Size size = {67, 3};
  const std::vector<uint8_t> image = SourceImage(size.Bytes());
  const struct {
    double value, same_as;
  } truncated[] = {{10.9, 10}, {-0.9, 0}, {2.5, 2}, {0.999, 0}};
  for (const auto& t : truncated) {
    Step("Process " + Describe(size, t.value));
    ExpectSameBytes("it does not convert as value " + Number(t.same_as),
                    Converted(object.get(), image, size, t.same_as, false),
                    Converted(object.get(), image, size, t.value, false), size, t.value);
  }
  const double none[] = {
      std::numeric_limits<double>::quiet_NaN(), 11.0, -1.0, 1e300, -1e300, 2147483648.0,
      std::numeric_limits<double>::infinity()};
  for (double value : none) {
    Step("Process " + Describe(size, value));
    ExpectSameBytes("a value that selects no preset converted", image,
                    Converted(object.get(), image, size, value, false), size, value);
  }
}

void CheckSepiaFourthByte(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  ForEverySizeAndPreset(
      object.get(), [&](const Size& size, const std::vector<uint8_t>& image, double value) {
        Step("Process " + Describe(size, value) + ", into a destination and in place");
        std::vector<uint8_t> dst(size.Bytes());
        for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<uint8_t>(i * 7 + 3);
        const std::vector<uint8_t> before = dst;
        Process(object.get(), dst.data(), image.data(), size, value);
        const std::vector<uint8_t> in_place = Converted(object.get(), image, size, value, true);
        for (std::size_t i = 3; i < dst.size(); i += 4) {
          if (dst[i] != before[i] || in_place[i] != image[i]) {
            throw Broken("the fourth byte of pixel " + std::to_string(i / 4) + " changed (" +
                         Describe(size, value) + (dst[i] != before[i] ? ")" : ", in place)"));
          }
        }
      });
}

void CheckSepiaPresets(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  std::vector<uint8_t> src(4 * kAllColours), dst(4 * kAllColours);
  for (std::size_t i = 0; i < kAllColours; ++i) {
    src[4 * i + 0] = static_cast<uint8_t>(i);
    src[4 * i + 1] = static_cast<uint8_t>(i >> 8);
    src[4 * i + 2] = static_cast<uint8_t>(i >> 16);
    src[4 * i + 3] = static_cast<uint8_t>(i * 131);
  }
  std::string wrong;
  for (int preset = 0; preset < kSepiaPresets; ++preset) {
    Step(std::string("every colour with ") + kSepiaPresetLabels[preset]);
    Process(object.get(), dst.data(), src.data(), {kAllColoursSide, kAllColoursSide}, preset);
    const uint64_t digest = ColourDigest(dst.data(), kAllColours);
    if (digest != kPresetDigests[preset]) {
      wrong += std::string(wrong.empty() ? "" : "; ") + kSepiaPresetLabels[preset] +
               " gives digest " + Hex(digest) + ", not " + Hex(kPresetDigests[preset]);
    }
  }
  if (!wrong.empty()) throw Broken(wrong);
}

}  // namespace

const std::vector<Check>& Checks() {
  static const std::vector<Check> checks = {
    {"exports", "the five exports resolve by their plain names", false, CheckExports},
    {"texts", "names, description, identifier and category: NUL-terminated, stable", false,
     CheckTexts},
    {"release-null", "Release_Plugin(null) is harmless", false, CheckReleaseNull},
    {"create-release-memory", "creating and releasing many objects does not grow the heap", false,
     CheckCreateReleaseMemory},
    {"parameter-info-bytes", "GetParameterInfo writes nothing outside bytes 0-107 and 256-291",
     false, CheckParameterInfoBytes},
    {"parameter-labels", "the label list has a label for each of firstIndex..lastIndex", false,
     CheckParameterLabels},
    {"process-writes", "Process writes nothing outside the destination image", false,
     CheckProcessWrites},
    {"process-reads", "Process reads nothing outside the source image", false, CheckProcessReads},
    {"process-in-place", "Process gives the same bytes in place as into a separate buffer", false,
     CheckProcessInPlace},
    {"process-repeatable", "Process gives the same bytes twice, and on another object", false,
     CheckProcessRepeatable},
    {"process-threads", "Process gives the same bytes on several threads at once", false,
     CheckProcessThreads},
    {"process-odd-values", "out-of-range and NaN values do not crash or write outside", false,
     CheckProcessOddValues},
    {"process-sizes", "sizes 0 and below touch nothing; 1 x 1 works", false, CheckProcessSizes},
    {"fp-state", "every call keeps MXCSR and the x87 control word under hostile states", false,
     CheckFpState},
#if defined(SEPIA_STACK_CALL)
    {"stack-pops",
     "each call pops its declared argument bytes at every stack offset and keeps "
     "EBX, ESI, EDI, EBP",
     false, CheckStackPops},
#endif
#if defined(SEPIA_REGISTER_WATCH)
    {"callee-saved", "each call keeps RBX, RBP, RDI, RSI, R12-R15, XMM6-XMM15 and RSP", false,
     CheckCalleeSaved},
#endif
    {"sepia-answers", "the exact answers, record and value rules of Sepia", true,
     CheckSepiaAnswers},
    {"sepia-fourth-byte", "the fourth byte of every destination pixel is kept", true,
     CheckSepiaFourthByte},
    {"sepia-presets", "every colour under every preset gives the pinned digest", true,
     CheckSepiaPresets},
  };
  return checks;
}

}  // namespace validate
}  // namespace sepia
