// Work shared by threads that start and end inside one call: the calling
// thread works too, no thread outlives the call, and a thread that cannot be
// started only leaves its share to the others.
#ifndef SEPIA_TONE_WORKER_POOL_H_
#define SEPIA_TONE_WORKER_POOL_H_

#include <atomic>
#include <cstddef>
#include <exception>

namespace sepia {

// Upper bound on the threads of one call, the calling thread included.
constexpr int kMaxPoolThreads = 64;

// Processors this process may run on (its affinity mask): at least 1.
int UsableCores();

// How many helpers a call may start.
enum class HelperLimit {
  // Up to the call's threads less one, however many other calls run.
  kAsAsked,
  // Also, helpers of such calls at work in the process (from other threads,
  // or nested inside a task) stay below UsableCores(), so that calls made at
  // once do not multiply them.
  kWithinCores,
};

// Runs `work(context)` on the calling thread and on up to `threads` - 1
// helpers (at most kMaxPoolThreads in all) started for the call and joined
// before it returns. Never throws; `work` must not throw either.
void RunOnThreads(int threads, HelperLimit limit, void (*work)(void* context), void* context);

// Calls `task(i)` once for each i in [0, count), on up to `threads` threads
// (never more than `count`), each taking the next index as it gets free.
// When a task throws, the tasks not yet begun are skipped and the first
// exception is rethrown here once every thread has stopped.
template <typename Task>
void ForEachIndex(std::size_t count, int threads, HelperLimit limit, const Task& task) {
  struct Shared {
    const Task& task;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error{};  // written once, by the thread that set `failed`
  } shared{task, count};
  auto work = [](void* context) {
    Shared& s = *static_cast<Shared*>(context);
    for (std::size_t i = s.next++; i < s.count && !s.failed; i = s.next++) {
      try {
        s.task(i);
      } catch (...) {
        if (!s.failed.exchange(true)) s.error = std::current_exception();
      }
    }
  };
  if (count == 0) return;
  const int wanted = count < static_cast<std::size_t>(threads) ? static_cast<int>(count) : threads;
  RunOnThreads(wanted, limit, work, &shared);
  if (shared.error) std::rethrow_exception(shared.error);
}

// For tests: after `starts` more successful thread starts, every further one
// fails as if resources were exhausted; -1 lets all succeed again.
void FailThreadStartsAfterForTesting(int starts);

// For tests: threads started so far in this process.
long BandThreadsStartedForTesting();

}  // namespace sepia

#endif  // SEPIA_TONE_WORKER_POOL_H_
