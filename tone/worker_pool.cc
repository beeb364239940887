/*
 * Runs one work function on the calling thread and on pthread helpers that live only for that
 * call. RunOnThreads starts helpers one by one through StartHelper until enough run or one is
 * refused, works itself, then joins them. Process-wide atomics hold the count of budgeted helpers
 * and the test hooks' state.
 */
#include "tone/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace sepia {
namespace {

std::atomic<int> starts_before_failure{-1};
std::atomic<long> threads_started{0};
// Helpers of kWithinCores calls at work now, over the process.
std::atomic<int> helpers_within_cores{0};

struct Helper {
  void (*work)(void*);
  void* context;
  bool counted;  // in helpers_within_cores
};

void* RunHelper(void* helper) {
  const Helper& h = *static_cast<const Helper*>(helper);
  h.work(h.context);
  if (h.counted) helpers_within_cores.fetch_sub(1, std::memory_order_relaxed);
  return nullptr;
}

// False when the test hook says this start fails.
bool StartAllowed() {
  int allowed = starts_before_failure.load(std::memory_order_relaxed);
  // Negative means no limit. A failed exchange reloads the value, so two threads cannot both use
  // up the last allowed start.
  while (allowed >= 0) {
    if (allowed == 0) return false;
    if (starts_before_failure.compare_exchange_weak(allowed, allowed - 1)) break;
  }
  return true;
}

bool StartHelper(pthread_t* thread, Helper* helper, int budget) {
  if (!StartAllowed()) return false;
  // Counts first and checks after, so calls racing here cannot exceed the budget together: with 8
  // usable cores the budget is 7, and a caller that finds 7 already counted takes its own back.
  if (helper->counted && helpers_within_cores.fetch_add(1, std::memory_order_relaxed) >= budget) {
    helpers_within_cores.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (pthread_create(thread, nullptr, RunHelper, helper) != 0) {
    // RunHelper never ran, so the count must be given back here.
    if (helper->counted) helpers_within_cores.fetch_sub(1, std::memory_order_relaxed);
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

void RunOnThreads(int threads, HelperLimit limit, void (*work)(void*), void* context) {
  threads = std::clamp(threads, 1, kMaxPoolThreads);
  // One Helper on this stack serves every thread, so the joins below must finish before returning.
  Helper helper{work, context, limit == HelperLimit::kWithinCores};
  pthread_t helpers[kMaxPoolThreads];
  int started = 0;
  if (threads > 1) {
    const int budget = helper.counted ? UsableCores() - 1 : kMaxPoolThreads;
    while (started < threads - 1 && StartHelper(&helpers[started], &helper, budget)) ++started;
  }
  work(context);
  for (int i = 0; i < started; ++i) pthread_join(helpers[i], nullptr);
}

void FailThreadStartsAfterForTesting(int starts) {
  starts_before_failure.store(starts, std::memory_order_relaxed);
}

long BandThreadsStartedForTesting() { return threads_started.load(std::memory_order_relaxed); }

}  // namespace sepia
