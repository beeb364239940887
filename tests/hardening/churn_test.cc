// Load and churn through the built module, loaded by path: many threads at
// once create objects, convert images of random sizes with random presets on
// a shared object and on their own, and release them; every result is the
// tone engine's. Many create/release cycles leave the heap as it was (here
// natively and under Wine; LeakSanitizer checks the same in its build).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/heap_use.h"
#include "host/plugin_host.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/thread_count.h"
#include "tests/support/tone_paths.h"
#include "tone/apply_tone.h"

namespace sepia {
namespace {

constexpr auto kChurnTime = std::chrono::seconds(3);

int ThreadCount() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 4, 16);
}

std::unique_ptr<PluginModule> LoadModule() {
  std::string error;
  auto module = PluginModule::Load(SEPIA_MODULE_PATH, &error);
  EXPECT_NE(module, nullptr) << error;
  return module;
}

// What every thread found, and the first thing that was wrong.
struct ChurnReport {
  std::atomic<long> conversions{0};
  std::atomic<long> objects{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::string first_fault;

  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failed.exchange(true)) first_fault = what;
  }
};

// One thread's work until `deadline`: a pool of its own objects that grows
// and shrinks at random, conversions on the shared object or one of its own.
void Churn(const PluginModule& module, IPlugin* shared, unsigned seed,
           std::chrono::steady_clock::time_point deadline, ChurnReport* report) {
  std::mt19937 random(seed);
  std::vector<IPlugin*> own;
  while (std::chrono::steady_clock::now() < deadline && !report->failed) {
    if (own.empty() || (own.size() < 8 && random() % 3 == 0)) {
      IPlugin* plugin = module.Create();
      if (plugin == nullptr) {
        report->Fault("Create_Plugin returned null");
        break;
      }
      own.push_back(plugin);
      ++report->objects;
    }
    const int32_t width = 1 + static_cast<int32_t>(random() % 300);
    const int32_t height = 1 + static_cast<int32_t>(random() % 40);
    const int32_t preset = static_cast<int32_t>(random() % 11);
    const bool in_place = random() % 2 == 0;
    const std::size_t bytes = 4 * PixelCount(width, height);

    std::vector<uint8_t> src(bytes);
    for (uint8_t& b : src) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> want(in_place ? src : std::vector<uint8_t>(bytes, 0x5A));
    ApplyTone(want.data(), src.data(), width, height, preset);

    GuardedBuffer image(bytes, random() % 64);
    GuardedBuffer dst(bytes, random() % 64);
    std::copy(src.begin(), src.end(), image.data());
    std::fill(dst.data(), dst.data() + bytes, 0x5A);
    ParameterInfo record{};
    record.value = preset + 0.5;
    IPlugin* plugin = random() % 2 == 0 ? shared : own[random() % own.size()];
    if (in_place) {
      plugin->Process(image.data(), image.data(), width, height, &record);
    } else {
      plugin->Process(dst.data(), image.data(), width, height, &record);
    }
    const uint8_t* got = in_place ? image.data() : dst.data();
    if (!std::equal(want.begin(), want.end(), got) || !image.GuardsIntact() ||
        !dst.GuardsIntact() || (!in_place && !std::equal(src.begin(), src.end(), image.data()))) {
      report->Fault("wrong bytes: " + std::to_string(width) + " x " + std::to_string(height) +
                    ", preset " + std::to_string(preset) + (in_place ? ", in place" : ""));
      break;
    }
    ++report->conversions;

    if (random() % 3 == 0) {
      const std::size_t at = random() % own.size();
      module.Release(own[at]);
      own.erase(own.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  for (IPlugin* plugin : own) module.Release(plugin);
}

TEST(Churn, ManyThreadsConvertExactlyOnSharedAndOwnObjects) {
  auto module = LoadModule();
  ASSERT_NE(module, nullptr);
  IPlugin* shared = module->Create();
  ASSERT_NE(shared, nullptr);
  // The oracle in this program is the reference path; the module's own copy
  // of the engine keeps its fastest.
  ScopedTonePath reference(AvailableTonePaths()[0]);

  ChurnReport report;
  const auto deadline = std::chrono::steady_clock::now() + kChurnTime;
  std::vector<std::thread> threads;
  for (int t = 0; t < ThreadCount(); ++t) {
    threads.emplace_back(Churn, std::cref(*module), shared, 1000u + t, deadline, &report);
  }
  for (std::thread& thread : threads) thread.join();
  module->Release(shared);

  EXPECT_EQ(report.first_fault, "");
  EXPECT_GT(report.conversions, 0);
  std::printf("%d threads: %ld conversions, %ld objects\n", ThreadCount(),
              report.conversions.load(), report.objects.load());
}

// Images large enough for the module's own threads, from several host
// threads at once: the bytes are exact, and every thread the module started
// has ended when Process returns and after the module is unloaded.
TEST(Churn, LargeImagesFromHostThreadsLeaveNoThreadBehind) {
  constexpr int kHosts = 4;
  constexpr int32_t kWidth = 3000, kHeight = 2000;
  const std::size_t bytes = 4 * PixelCount(kWidth, kHeight);
  std::vector<std::vector<uint8_t>> src(kHosts), got(kHosts), want(kHosts);
  std::mt19937 random(5);
  {
    ScopedTonePath reference(AvailableTonePaths()[0]);
    for (int t = 0; t < kHosts; ++t) {
      src[t].resize(bytes);
      for (uint8_t& b : src[t]) b = static_cast<uint8_t>(random());
      got[t].assign(bytes, 0x11);
      want[t] = t % 2 ? src[t] : got[t];
      ApplyTone(want[t].data(), src[t].data(), kWidth, kHeight, 3 * t);
    }
  }
  const int before = ProcessThreadCount();
  {
    auto module = LoadModule();
    ASSERT_NE(module, nullptr);
    IPlugin* plugin = module->Create();
    ASSERT_NE(plugin, nullptr);
    const int loaded = ProcessThreadCount();
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHosts; ++t) {
      hosts.emplace_back([&, t] {
        ParameterInfo record{};
        record.value = 3 * t;
        if (t % 2) {
          plugin->Process(src[t].data(), src[t].data(), kWidth, kHeight, &record);
          got[t] = src[t];
        } else {
          plugin->Process(got[t].data(), src[t].data(), kWidth, kHeight, &record);
        }
      });
    }
    for (std::thread& host : hosts) host.join();
    EXPECT_LE(ProcessThreadCountSettledTo(loaded), loaded) << "threads left after Process";
    for (int t = 0; t < kHosts; ++t) EXPECT_TRUE(got[t] == want[t]) << "host thread " << t;
    module->Release(plugin);
  }
  EXPECT_LE(ProcessThreadCountSettledTo(before), before) << "threads left after unloading";
}

// Threads and cycles per thread; a leak of one object per cycle would be at
// least kCycles pointers per thread.
constexpr int kCycleThreads = 4;
constexpr int kCycles = 20000;
constexpr std::size_t kLeakThreshold = kCycles * sizeof(void*) / 2;

void CreateAndRelease(const PluginModule* module, int cycles) {
  IPlugin* held[4] = {};
  for (int i = 0; i < cycles; ++i) {
    IPlugin*& slot = held[i % 4];
    module->Release(slot);
    slot = module->Create();
  }
  for (IPlugin* plugin : held) module->Release(plugin);
}

void CreateAndReleaseOnThreads(const PluginModule* module, int cycles) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kCycleThreads; ++t) threads.emplace_back(CreateAndRelease, module, cycles);
  for (std::thread& thread : threads) thread.join();
}

// The probe sees blocks of an object's size (else a steady heap proves
// nothing).
TEST(HeapProbe, SeesSmallBlocks) {
  std::vector<void*> blocks(kCycles);
  const std::size_t before = HeapInUse();
  for (void*& block : blocks) block = std::malloc(sizeof(void*));
  const std::size_t after = HeapInUse();
  for (void* block : blocks) std::free(block);
  EXPECT_GE(after, before + 2 * kLeakThreshold);
}

TEST(Churn, CreateAndReleaseLeaveTheHeapSteady) {
  auto module = LoadModule();
  ASSERT_NE(module, nullptr);
  CreateAndReleaseOnThreads(module.get(), 1000);  // threads' and heap's own set-up
  const std::size_t before = HeapInUse();
  CreateAndReleaseOnThreads(module.get(), kCycles);
  const std::size_t after = HeapInUse();
  EXPECT_LT(after, before + kLeakThreshold) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace sepia
