#include "tone/parallel_bands.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace sepia {
namespace {

// Bands per thread: small enough that a thread slowed down by others on its
// core leaves its last bands to the rest, large enough to stream memory.
constexpr std::size_t kBandsPerThread = 4;

std::atomic<int> starts_before_failure{-1};
std::atomic<long> threads_started{0};
// Helpers at work now, over every call in the process. A call starts a helper
// only while they number fewer than the processors less one, so that calls
// from several threads at once (or nested in a band) do not multiply them.
std::atomic<int> helpers_at_work{0};

// What the threads of one call share; lives on the calling thread's stack.
struct BandQueue {
  std::size_t count;
  std::size_t band_size;
  std::size_t bands;
  BandFn fn;
  void* context;
  std::atomic<std::size_t> next{0};

  void Drain() {
    for (;;) {
      const std::size_t band = next.fetch_add(1, std::memory_order_relaxed);
      if (band >= bands) return;
      const std::size_t begin = band * band_size;
      fn(context, begin, std::min(count, begin + band_size));
    }
  }
};

void* DrainOnThread(void* queue) {
  static_cast<BandQueue*>(queue)->Drain();
  helpers_at_work.fetch_sub(1, std::memory_order_relaxed);
  return nullptr;
}

bool StartThread(pthread_t* thread, BandQueue* queue, int helper_budget) {
  int allowed = starts_before_failure.load(std::memory_order_relaxed);
  while (allowed >= 0) {
    if (allowed == 0) return false;
    if (starts_before_failure.compare_exchange_weak(allowed, allowed - 1)) break;
  }
  if (helpers_at_work.fetch_add(1, std::memory_order_relaxed) >= helper_budget ||
      pthread_create(thread, nullptr, DrainOnThread, queue) != 0) {
    helpers_at_work.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  threads_started.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

int UsableCores() {
#if defined(__linux__)
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int BandThreads(std::size_t count, std::size_t items_per_thread, int cap) {
  const std::size_t by_size = count / std::max<std::size_t>(items_per_thread, 1);
  if (by_size <= 1 || cap <= 1) return 1;
  const int limit = std::min({cap, kMaxBandThreads, UsableCores()});
  return static_cast<int>(std::min<std::size_t>(by_size, static_cast<std::size_t>(limit)));
}

void RunBands(std::size_t count, std::size_t granule, int threads, BandFn fn, void* context) {
  if (count == 0) return;
  granule = std::max<std::size_t>(granule, 1);
  const std::size_t granules = count / granule + (count % granule != 0);
  threads = static_cast<int>(std::min<std::size_t>(
      granules, static_cast<std::size_t>(std::clamp(threads, 1, kMaxBandThreads))));
  if (threads == 1) {
    fn(context, 0, count);
    return;
  }
  const std::size_t wanted = std::min(granules, kBandsPerThread * static_cast<std::size_t>(threads));
  const std::size_t band_size = (granules + wanted - 1) / wanted * granule;
  BandQueue queue{count, band_size, count / band_size + (count % band_size != 0), fn, context};
  pthread_t helpers[kMaxBandThreads];
  const int helper_budget = UsableCores() - 1;
  int started = 0;
  while (started < threads - 1 && StartThread(&helpers[started], &queue, helper_budget)) {
    ++started;
  }
  queue.Drain();
  for (int i = 0; i < started; ++i) pthread_join(helpers[i], nullptr);
}

void FailThreadStartsAfterForTesting(int starts) {
  starts_before_failure.store(starts, std::memory_order_relaxed);
}

long BandThreadsStartedForTesting() { return threads_started.load(std::memory_order_relaxed); }

}  // namespace sepia
