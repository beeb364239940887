// The interface's own checks: what any module of this interface must do,
// whatever its answers and its presets.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "host/heap_use.h"
#include "host/validate/check_support.h"
#include "host/validate/guarded_bytes.h"
#include "host/validate/module_imports.h"

namespace sepia {
namespace validate {
namespace {

// A check fails by throwing Broken and passes by returning, so callers need no result to test. The
// earlier value goes first, as the message reads from first to then.
void ExpectSame(const std::string& what, const std::string& first, const std::string& then) {
  if (first != then) throw Broken(what + " changed from \"" + first + "\" to \"" + then + "\"");
}

// ---------------------------------------------------------------------------
// The module file, its exports and objects.

void CheckExports(const std::string& path) {
  // Two kinds of failure are kept apart: a false return carries its own error text, and the list
  // of missing names is looked at only after a true one.
  std::vector<std::string> missing;
  std::string error;
  if (!FindMissingExports(path, &missing, &error)) throw Broken(error);
  if (missing.empty()) return;
  std::string names;
  for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
  throw Broken("does not export " + names + " by plain name");
}

void CheckImports(const std::string& path) {
  std::vector<std::string> names;
  std::string error;
  if (!ImportedLibraries(path, &names, &error)) throw Broken(error);
  // Foreign names are gathered before anything is thrown, so one run reports them all. The
  // separator is chosen while the string is still empty, so two names read "a, b" with no leading
  // comma.
  std::string foreign;
  for (const std::string& name : names) {
    if (!IsSystemLibrary(name)) foreign += (foreign.empty() ? "" : ", ") + name;
  }
  if (!foreign.empty()) {
    throw Broken("imports " + foreign +
                 ", which a host cannot rely on (system libraries: " + SystemLibraryList() + ")");
  }
}

// Every operation once as a host may call it first; a crash here is named
// once, and checks that later make the same call say they could not run.
void CheckOperations(const std::string& path) {
  // Each Step comes before the call it names, so that if the call never returns, the last step
  // announced is the one that was running. A new call added here needs its own Step ahead of it.
  auto module = Load(path);
  Step("GetPluginName()");
  module->PluginName();
  Step("GetPluginID()");
  module->PluginId();
  Step("GetCategory()");
  module->Category();
  Step("Create_Plugin()");
  // A plain pointer is used here where other checks use Object, so that the release is a step of
  // its own at the end and not part of a destructor.
  IPlugin* plugin = module->Create();
  if (plugin == nullptr) throw Broken("Create_Plugin returned null");
  ParameterInfo record = FilledRecord(plugin);
  for (const OperationCall& op : kOperationCalls) {
    Step(op.as_made);
    op.call(plugin, &record);
  }
  Step("Release_Plugin(object)");
  module->Release(plugin);
}

void CheckTexts(const std::string& path) {
  auto module = Load(path);
  struct Texts {
    std::string name, id, category;
  };
  // Asks the module again each time it runs. The texts are held as std::string copies, so a module
  // that later rewrites or reuses its buffer is still compared with what it said at first.
  auto exports = [&module] {
    return Texts{Text(module->PluginName(), "GetPluginName"),
                 Text(module->PluginId(), "GetPluginID"), std::to_string(module->Category())};
  };
  Step("GetPluginName(), GetPluginID(), GetCategory()", "before any object");
  const Texts before = exports();
  ExpectSame("GetPluginName", before.name, exports().name);
  std::string name, description;
  {
    // The inner block ends the life of both objects before the exports are read for the last time.
    // That gives three moments to compare: before any object, while two live, and after their
    // release.
    Object first(*module), second(*module);
    if (first.get() == second.get()) throw Broken("Create_Plugin returned the same object twice");
    // The first object is asked again after the second, which shows a text that changes because
    // another object was asked in between.
    for (IPlugin* plugin : {first.get(), second.get(), first.get()}) {
      Step("GetName() and GetDescription()", "of each of two objects");
      const std::string n = Text(plugin->GetName(), "GetName");
      const std::string d = Text(plugin->GetDescription(), "GetDescription");
      // The text from the first pass becomes the reference for the later ones, so the two objects
      // must agree with each other as well as with themselves.
      if (name.empty() && description.empty()) name = n, description = d;
      ExpectSame("GetName", name, n);
      ExpectSame("GetDescription", description, d);
    }
    const Texts during = exports();
    ExpectSame("GetPluginName", before.name, during.name);
    ExpectSame("GetPluginID", before.id, during.id);
    ExpectSame("GetCategory", before.category, during.category);
  }
  Step("GetPluginName(), GetPluginID(), GetCategory()", "after every object is released");
  const Texts after = exports();
  ExpectSame("GetPluginName", before.name, after.name);
  ExpectSame("GetPluginID", before.id, after.id);
  ExpectSame("GetCategory", before.category, after.category);
}

void CheckReleaseNull(const std::string& path) {
  auto module = Load(path);
  Step("Release_Plugin(null)", "before any object");
  module->Release(nullptr);
  // The object is created between the two null releases, so the second one runs while the module
  // has something alive that it could wrongly touch.
  Object object(*module);
  Step("Release_Plugin(null)", "while an object lives");
  module->Release(nullptr);
  Step("GetName()", "after Release_Plugin(null)");
  // Uses the object once more: a null release that tore down state the living object needs would
  // show in this call.
  Text(object->GetName(), "GetName");
}

void CheckCreateReleaseMemory(const std::string& path) {
  auto module = Load(path);
  // Each round makes 100 objects that live together and one that is released at once, so 200
  // rounds make 200 * 101 = 20200.
  constexpr int kRounds = 200, kHeld = 100;  // 20200 objects with the single ones
  std::vector<IPlugin*> held;
  // Reserved ahead of the first measurement, and clear() keeps the capacity, so the host's own
  // vector adds nothing to the heap between the two readings.
  held.reserve(kHeld);
  auto churn = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < kHeld; ++i) {
        held.push_back(module->Create());
        if (held.back() == nullptr) throw Broken("Create_Plugin returned null");
      }
      for (IPlugin* plugin : held) module->Release(plugin);
      held.clear();
      // One object created and released while no other of this loop is alive, beside the batch
      // above in which a hundred overlap.
      module->Release(module->Create());
    }
  };
  Step("Create_Plugin() and Release_Plugin(object)", "many times");
  churn(10);  // the allocator's own set-up
  const std::size_t before = HeapInUse();
  churn(kRounds);
  const std::size_t after = HeapInUse();
  // A leak of a pointer's size per object would be twice this.
  const std::size_t limit = kRounds * (kHeld + 1) * sizeof(void*) / 2;
  // The limit is added to before, not before subtracted from after: the sizes are unsigned, and a
  // heap that shrank would wrap to a huge growth.
  if (after > before + limit) {
    throw Broken("the heap grew by " + std::to_string(after - before) + " bytes over " +
                 std::to_string(kRounds * (kHeld + 1)) + " objects created and released");
  }
}

// ---------------------------------------------------------------------------
// Operations that do nothing: RequestA to RequestH.

// Every pointer argument points into the middle of a page of known bytes
// between guard pages; after each call the page and the object must be as
// they were.
void CheckRequestsChangeNothing(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  // The bytes fill their page exactly, so there is no margin and both guard pages touch them. With
  // p in the middle, a stray write within half a page either way lands in the pattern and is
  // reported with its offset; one further out faults.
  GuardedBytes page(Pages::Size(), GuardedBytes::kAgainstStart);
  void* p = page.data() + Pages::Size() / 2;
  // Takes the first pointer-sized word of the object as its operation table pointer. That word is
  // the only part of the object compared after each call.
  void* const table = *reinterpret_cast<void**>(object.get());
  // The lambdas capture nothing, so they convert to plain function pointers and the table can hold
  // them. The text in as_made is what a failure prints, so it has to be kept in step with the call
  // beside it.
  const struct {
    const char* as_made;
    void (*call)(IPlugin* plugin, void* p, int32_t n);
  } requests[] = {
      {"RequestA(p, p, n, n, n, n, 0.5)",
       [](IPlugin* o, void* p, int32_t n) { o->RequestA(p, p, n, n, n, n, 0.5); }},
      {"RequestB(p, n)", [](IPlugin* o, void* p, int32_t n) { o->RequestB(p, n); }},
      {"RequestC(p, p, p, p, n, n, n, n, 0.5, -1, 1e300)",
       [](IPlugin* o, void* p, int32_t n) { o->RequestC(p, p, p, p, n, n, n, n, 0.5, -1, 1e300); }},
      {"RequestD(p, p, n, n, 2.5)",
       [](IPlugin* o, void* p, int32_t n) { o->RequestD(p, p, n, n, 2.5); }},
      {"RequestE(p, p, n, n, n)",
       [](IPlugin* o, void* p, int32_t n) { o->RequestE(p, p, n, n, n); }},
      {"RequestF(p, p, n, n, n)",
       [](IPlugin* o, void* p, int32_t n) { o->RequestF(p, p, n, n, n); }},
      {"RequestG(p, p, n, n, n)",
       [](IPlugin* o, void* p, int32_t n) { o->RequestG(p, p, n, n, n); }},
      {"RequestH(p, n)", [](IPlugin* o, void* p, int32_t n) { o->RequestH(p, n, n); }},
  };
  for (const auto& request : requests) {
    // None, one, a negative and the largest int32: a module that took n for a length or an index
    // would behave differently with each of these.
    for (int32_t n : {0, 1, -1, 0x7FFFFFFF}) {
      page.Reset();
      const std::string call = std::string(request.as_made) + ", n " + std::to_string(n);
      Step(call, "p in a page of known bytes between guard pages");
      request.call(object.get(), p, n);
      // FirstChanged, not Damage: Damage skips the bytes themselves, which here are the whole
      // page, and so would find nothing. A write that stores the value already there cannot be
      // seen.
      const long changed = page.FirstChanged();
      if (changed >= 0) {
        // Turns the offset from the page's start into one from p. With 4096-byte pages p is at
        // 2048, so a change at 2050 prints "p + 2" and one at 2040 prints "p - 8".
        const long from_p = changed - static_cast<long>(Pages::Size() / 2);
        throw Broken(call + " wrote the byte at p " + (from_p < 0 ? "- " : "+ ") +
                     std::to_string(std::labs(from_p)) +
                     ", in the memory its pointer arguments point to");
      }
      if (*reinterpret_cast<void**>(object.get()) != table) {
        throw Broken(call + " changed the object's operation table pointer");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The parameter record.

constexpr std::size_t kLabelsEnd = 108;

// Both ranges are half open: bytes 107, 256 and 291 may be written, bytes 108, 255 and 292 may
// not. The message and description that say 0-107 and 256-291 must change along with these limits.
bool WritableByModule(std::size_t offset) {
  return offset < kLabelsEnd || (offset >= 256 && offset < 292);
}

void CheckParameterInfoBytes(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  // The record ends right at a guard page; the bytes before it are the
  // host's too.
  GuardedBytes bytes(sizeof(ParameterInfo), GuardedBytes::kAgainstEnd);
  // Two fills, because a byte written with the fill's own value looks untouched. 0x5A is 0xA5 with
  // every bit flipped, so a module that stores the same value both times can match at most one of
  // them.
  for (uint8_t fill : {0xA5, 0x5A}) {
    // Only the record is filled. The pattern in front of it stays as the constructor laid it,
    // which is what Damage compares below; a write past the end meets the guard page instead.
    std::memset(bytes.data(), fill, bytes.size());
    Step("GetParameterInfo(record)",
         "the record filled with " + Hex(fill) + ", a guard page after it");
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
  // Filled with a byte that is not NUL, so that a terminator found below was put there by the
  // module and not left over in the record.
  std::memset(&record, 'x', sizeof(record));
  Step("GetParameterInfo(record)");
  object->GetParameterInfo(&record);
  // The search is bounded by the label bytes. A plain strlen would run on into the rest of the
  // record, and perhaps beyond it, when the module wrote no NUL.
  const void* nul = std::memchr(record.labels, '\0', kLabelsEnd);
  if (nul == nullptr) throw Broken("no NUL ends the label list within bytes 0-107");
  const std::string list(record.labels, static_cast<const char*>(nul) - record.labels);
  const double first = record.firstIndex, last = record.lastIndex;
  // Written as the negation of what must hold, so that NaN, for which every ordered comparison is
  // false, ends up rejected. isfinite is needed too, since the floor of infinity is infinity and
  // would pass as whole.
  if (!(std::isfinite(first) && std::isfinite(last) && first == std::floor(first) &&
        last == std::floor(last) && first <= last)) {
    throw Broken("firstIndex " + Number(first) + " and lastIndex " + Number(last) +
                 " are no range of whole indexes");
  }
  // Starts with one label, so n bars give n + 1 labels: "A|B|C" gives 3 and fits firstIndex 0 to
  // lastIndex 2. An empty list still counts as one label, and a bar at the end adds an empty one;
  // the loop at the end rejects both.
  std::vector<std::string> labels(1);
  for (char c : list) {
    if (c == '|') {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }
  const double want = last - first + 1;
  // Compared as doubles, because a huge range from the module could not be converted to an integer
  // type without undefined behaviour.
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
    // The image starts 256 bytes into the buffer and has at least 256 more after it, so a module
    // that reads a little too far does not fault here and can still be judged on its writes.
    GuardedBytes source(size.Bytes() + 512, GuardedBytes::kAgainstStart);
    const uint8_t* src = source.data() + 256;
    std::memcpy(source.data() + 256, image.data(), image.size());
    // Must follow the memcpy above, which would itself fault on read-only pages.
    source.Protect(Pages::kRead);
    for (auto placement : {GuardedBytes::kAgainstStart, GuardedBytes::kAgainstEnd}) {
      // Each placement puts one end of the image right at a guard page, where a write past it
      // faults. Writes past the other end land in the pattern, and Damage finds them.
      GuardedBytes dst(size.Bytes(), placement);
      for (double value : PresetValues(object.get())) {
        // Renews the pattern for each preset. What the module writes into the image itself is not
        // judged here, as Damage skips those bytes.
        dst.Reset();
        Step(ProcessCall(size, value),
             std::string("the destination ") + dst.where() + ", the source read-only");
        Process(object.get(), dst.data(), src, size, value);
        const std::string damage = dst.Damage();
        if (!damage.empty()) {
          throw Broken(damage + " of the destination (" + ProcessCall(size, value) + ")");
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
    // The 64 spare bytes take up a small overrun by the module, which process-writes judges, so
    // that it does not spoil the host's heap here. Nothing looks at the result.
    std::vector<uint8_t> dst(size.Bytes() + 64);
    for (auto placement : {GuardedBytes::kAgainstStart, GuardedBytes::kAgainstEnd}) {
      // Reading past the end that is away from the guard page goes unnoticed, so both placements
      // are needed to cover both ends.
      GuardedBytes src(size.Bytes(), placement);
      std::memcpy(src.data(), image.data(), image.size());
      src.Protect(Pages::kRead);
      for (double value : PresetValues(object.get())) {
        Step(ProcessCall(size, value), std::string("the source ") + src.where());
        Process(object.get(), dst.data(), src.data(), size, value);
      }
    }
  }
}

// A destination whose bytes differ from the source's in every pixel.
std::vector<uint8_t> MarkedDestination(std::size_t bytes) {
  std::vector<uint8_t> dst(bytes);
  // The cast keeps the low 8 bits: 3, 10, 17 and so on. As 7 is odd, the sequence repeats only
  // after 256 bytes.
  for (std::size_t i = 0; i < bytes; ++i) dst[i] = static_cast<uint8_t>(i * 7 + 3);
  return dst;
}

// The rule has two sides. Into a separate buffer, the destination's own fourth byte must survive
// and the source's must not be copied over it; in place the two are the same byte, so it must
// still equal the image.
void CheckFourthByte(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  ForEverySizeAndPreset(
      object.get(), [&](const Size& size, const std::vector<uint8_t>& image, double value) {
        Step(ProcessCall(size, value), "into a destination and in place");
        std::vector<uint8_t> dst = MarkedDestination(size.Bytes());
        const std::vector<uint8_t> before = dst;
        Process(object.get(), dst.data(), image.data(), size, value);
        const std::vector<uint8_t> in_place = Converted(object.get(), image, size, value, true);
        // Bytes 3, 7, 11 and so on are the fourth of each pixel, and i / 4 gives the pixel: byte 7
        // belongs to pixel 1. When both runs went wrong, the message reports the separate
        // destination.
        for (std::size_t i = 3; i < dst.size(); i += 4) {
          const bool moved = dst[i] != before[i];
          if (moved || in_place[i] != image[i]) {
            throw Broken(ProcessCall(size, value) + (moved ? "" : " in place") +
                         " changed the fourth byte of pixel " + std::to_string(i / 4) + " from " +
                         std::to_string(moved ? before[i] : image[i]) + " to " +
                         std::to_string(moved ? dst[i] : in_place[i]));
          }
        }
      });
}

void CheckProcessInPlace(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  ForEverySizeAndPreset(
      object.get(), [&](const Size& size, const std::vector<uint8_t>& image, double value) {
        Step(ProcessCall(size, value), "in place and into a copy of the source");
        // The last flag of Converted selects in place. A conversion that reads a source byte after
        // it has already written there gives different bytes in the two runs.
        ExpectSameBytes("in place differs from a separate destination", image,
                        Converted(object.get(), image, size, value, true),
                        Converted(object.get(), image, size, value, false), size, value);
      });
}

void CheckProcessRepeatable(const std::string& path) {
  auto module = Load(path);
  Object first(*module), second(*module);
  ForEverySizeAndPreset(
      first.get(), [&](const Size& size, const std::vector<uint8_t>& image, double value) {
        Step(ProcessCall(size, value), "twice on one object and once on another");
        // The first result is the reference for both comparisons. A difference on the same object
        // points to state kept between calls, one on the other object to state that differs
        // between objects.
        const std::vector<uint8_t> once = Converted(first.get(), image, size, value, false);
        ExpectSameBytes("a second call gave other bytes", image,
                        Converted(first.get(), image, size, value, false), once, size, value);
        ExpectSameBytes("another object gave other bytes", image,
                        Converted(second.get(), image, size, value, false), once, size, value);
      });
}

void CheckProcessThreads(const std::string& path) {
  auto module = Load(path);
  Object shared(*module);
  const Size size = {257, 9};
  const std::vector<uint8_t> image = SourceImage(size.Bytes());
  const std::vector<double> values = PresetValues(shared.get());
  std::vector<std::vector<uint8_t>> want;
  // The expected bytes are made on this thread before any other starts. After that image, values
  // and want are only read, so the threads share them without a lock.
  for (double value : values) want.push_back(Converted(shared.get(), image, size, value, false));

  Step("Process(dst, src, 257, 9, each value)",
       "on 8 threads at once, on a shared object and on objects of their own");
  std::mutex mutex;
  std::string fault;
  std::atomic<bool> failed{false};
  auto work = [&](int thread) {
    // An exception that leaves a thread's function ends the process through std::terminate, so it
    // is caught here and carried to the starting thread as text.
    try {
      // Created inside the thread, so the threads also create and release objects while others are
      // converting.
      Object own(*module);
      for (int round = 0; round < 40 && !failed; ++round) {
        // The offset by thread lets different presets run at the same moment. With 4 presets,
        // thread 3 in round 5 takes (21 + 5) % 4 = 2.
        const std::size_t preset = (thread * 7 + round) % values.size();
        // Even rounds use the shared object, and rounds divisible by 3 convert in place, so any
        // six rounds in a row cover all four combinations.
        IPlugin* plugin = round % 2 == 0 ? shared.get() : own.get();
        ExpectSameBytes("thread " + std::to_string(thread) + " got other bytes", image,
                        Converted(plugin, image, size, values[preset], round % 3 == 0),
                        want[preset], size, values[preset]);
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mutex);
      // exchange returns the old value, so only the first thread to fail stores its text. The flag
      // also stops the others before their next round.
      if (!failed.exchange(true)) fault = e.what();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(work, t);
  // All threads are joined before fault is read, so no lock is needed below and no thread outlives
  // the locals that it refers to.
  for (std::thread& thread : threads) thread.join();
  if (failed) throw Broken(fault);
}

double FromBits(uint64_t bits) {
  double value;
  // Copying the bits gives exactly this pattern; reading the integer through a double pointer
  // would break the aliasing rules.
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Values that select no preset, whatever the range, and the two just
// outside it. Some wrap to a small index under 32-bit arithmetic.
std::vector<double> OutOfRangeValues(const ParameterInfo& record) {
  const double inf = std::numeric_limits<double>::infinity();
  // 2147483648 is one above the largest int32 and -2147483649 one below the smallest. 4294967296
  // is 2 to the 32nd, whose low 32 bits are 0, so cutting it to 32 bits would select index 0. The
  // last two entries are the nearest whole misses: -1 and 6 for a range of 0 to 5.
  return {std::numeric_limits<double>::quiet_NaN(),
          -std::numeric_limits<double>::quiet_NaN(),
          FromBits(0x7FF0000000000001ull),  // signalling NaN
          inf,
          -inf,
          1e300,
          -1e300,
          2147483648.0,
          -2147483649.0,
          4294967296.0,
          record.firstIndex - 1,
          record.lastIndex + 1};
}

void CheckProcessOddValues(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  std::vector<double> values = OutOfRangeValues(FilledRecord(object.get()));
  const ParameterInfo record = FilledRecord(object.get());
  // Values that truncate into the range, and the smallest denormal.
  for (double v : {4.9e-324, -0.0, -0.5, record.lastIndex + 0.5}) values.push_back(v);
  const Size size = {67, 3};
  const std::vector<uint8_t> image = SourceImage(size.Bytes());
  GuardedBytes src(size.Bytes(), GuardedBytes::kAgainstEnd);
  std::memcpy(src.data(), image.data(), image.size());
  // Source and destination both end at a guard page, so an access past either end faults. The
  // source is made read-only after it is filled.
  src.Protect(Pages::kRead);
  GuardedBytes dst(size.Bytes(), GuardedBytes::kAgainstEnd);
  for (double value : values) {
    dst.Reset();
    Step(ProcessCall(size, value), "both buffers against a guard page");
    Process(object.get(), dst.data(), src.data(), size, value);
    const std::string damage = dst.Damage();
    if (!damage.empty())
      throw Broken(damage + " of the destination (" + ProcessCall(size, value) + ")");
  }
}

// A value outside firstIndex..lastIndex has no preset: Process converts
// nothing, or as the nearest end of the range (either end for NaN). Bytes
// of any other preset, or of none, come from an index that was not checked:
// read outside the module's table, or wrapped into it.
void CheckOutOfRangeValues(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  const ParameterInfo record = FilledRecord(object.get());
  const std::vector<double> presets = PresetValues(object.get());
  const Size size = {67, 3};
  const std::vector<uint8_t> image = SourceImage(size.Bytes());
  const std::vector<uint8_t> untouched = MarkedDestination(size.Bytes());
  // Each conversion starts from the same marked destination. That makes "converted nothing"
  // recognisable as equal to untouched, and results comparable byte for byte, including those the
  // module leaves alone.
  auto convert = [&](double value) {
    std::vector<uint8_t> dst = untouched;
    Process(object.get(), dst.data(), image.data(), size, value);
    return dst;
  };
  // Keeps the order of presets, since the tests below take the front for firstIndex and the back
  // for lastIndex.
  std::vector<std::vector<uint8_t>> by_preset;
  for (double value : presets) by_preset.push_back(convert(value));
  for (double value : OutOfRangeValues(record)) {
    Step(ProcessCall(size, value));
    const std::vector<uint8_t> got = convert(value);
    if (got == untouched) continue;
    const bool nan = std::isnan(value);
    // NaN needs its own flag because it is neither below nor above the range in a comparison.
    // Other values may match only their own end: if 4294967296 gives the bytes of the first preset
    // and the last preset's differ, the index has wrapped and the check fails.
    if ((nan || value < record.firstIndex) && got == by_preset.front()) continue;
    if ((nan || value > record.lastIndex) && got == by_preset.back()) continue;
    std::string as = "the bytes of no preset";
    // Only serves the message: names the preset whose bytes came out. If several presets give the
    // same bytes, the last of them is named.
    for (std::size_t i = 0; i < presets.size(); ++i) {
      if (got == by_preset[i]) as = "as value " + Number(presets[i]);
    }
    throw Broken(ProcessCall(size, value) + ", outside firstIndex " + Number(record.firstIndex) +
                 " to lastIndex " + Number(record.lastIndex) + ", converted " + as +
                 ", not nothing or as the nearest end of the range: an unchecked index");
  }
}

void CheckProcessSizes(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  // The smallest int32 has no positive counterpart: kMin times -1 is 2147483648, one more than an
  // int32 holds, and kMin times kMin is 2 to the 62nd. A size test made on the product alone can
  // be misled by such pairs.
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  const double value = PresetValues(object.get())[0];
  // Nothing to convert: buffers of no bytes, right at a guard page, so that
  // any access faults. Two negative sizes multiply to a positive count.
  const Size empty[] = {{0, 0},   {0, 1},   {1, 0},    {0, 5},    {-1, 1},      {1, -1},
                        {-1, -1}, {-3, -5}, {kMin, 1}, {1, kMin}, {kMin, kMin}, {kMin, -1}};
  // With size 0 there are no pages between the guards, so data() is the first byte of the upper
  // guard page and the byte before it is the last of the lower one. There is no pattern either, so
  // this loop relies on faults alone.
  GuardedBytes none_src(0, GuardedBytes::kAgainstEnd), none_dst(0, GuardedBytes::kAgainstEnd);
  for (const Size& size : empty) {
    Step(ProcessCall(size, value), "with buffers of no bytes");
    Process(object.get(), none_dst.data(), none_src.data(), size, value);
  }
  const Size one = {1, 1};
  for (auto placement : {GuardedBytes::kAgainstStart, GuardedBytes::kAgainstEnd}) {
    // Four bytes hold the single pixel. The destination is not reset between presets, as Damage
    // looks only at the pattern around it, which has to stay intact throughout.
    GuardedBytes src(4, placement), dst(4, placement);
    std::memset(src.data(), 0x80, 4);
    src.Protect(Pages::kRead);
    for (double v : PresetValues(object.get())) {
      Step(ProcessCall(one, v), std::string("both buffers ") + dst.where());
      Process(object.get(), dst.data(), src.data(), one, v);
      const std::string damage = dst.Damage();
      if (!damage.empty())
        throw Broken(damage + " of the destination (" + ProcessCall(one, v) + ")");
    }
  }
}

}  // namespace

// A new check needs an entry here to be part of the returned list. Each function receives just the
// path; CheckExports and CheckImports examine the file by it, the others load the module
// themselves. CheckOperations stands ahead of the other checks that make calls, so a crash in a
// basic call is met there first.
std::vector<Check> InterfaceChecks() {
  return {
      {"exports", "the five exports resolve by their plain names", false, CheckExports},
      {"imports", "the module imports only system libraries a host can rely on", false,
       CheckImports},
      {"operations", "every export and operation can be called once as a host first does", false,
       CheckOperations},
      {"texts", "names, description, identifier and category: NUL-terminated, stable", false,
       CheckTexts},
      {"release-null", "Release_Plugin(null) is harmless", false, CheckReleaseNull},
      {"create-release-memory", "creating and releasing many objects does not grow the heap", false,
       CheckCreateReleaseMemory},
      {"requests-write-nothing",
       "RequestA to RequestH change no memory their arguments point to, nor the object", false,
       CheckRequestsChangeNothing},
      {"parameter-info-bytes", "GetParameterInfo writes nothing outside bytes 0-107 and 256-291",
       false, CheckParameterInfoBytes},
      {"parameter-labels", "the label list has a label for each of firstIndex..lastIndex", false,
       CheckParameterLabels},
      {"process-writes", "Process writes nothing outside the destination image", false,
       CheckProcessWrites},
      {"process-reads", "Process reads nothing outside the source image", false, CheckProcessReads},
      {"fourth-byte", "Process keeps the fourth byte of every destination pixel", false,
       CheckFourthByte},
      {"process-in-place", "Process gives the same bytes in place as into a separate buffer", false,
       CheckProcessInPlace},
      {"process-repeatable", "Process gives the same bytes twice, and on another object", false,
       CheckProcessRepeatable},
      {"process-threads", "Process gives the same bytes on several threads at once", false,
       CheckProcessThreads},
      {"out-of-range-values",
       "a value outside firstIndex..lastIndex converts nothing, or as the nearest end of the "
       "range",
       false, CheckOutOfRangeValues},
      {"process-odd-values", "out-of-range and NaN values do not crash or write outside", false,
       CheckProcessOddValues},
      {"process-sizes", "sizes 0 and below touch nothing; 1 x 1 works", false, CheckProcessSizes},
  };
}

}  // namespace validate
}  // namespace sepia
