// The one worker pool: every index once, whatever threads can be started;
// a task's exception reaches the caller after every thread has stopped.
#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tone/worker_pool.h"

namespace sepia {
namespace {

// Runs each test once for each HelperLimit value listed at the end, as both must give the same
// guarantees.
class WorkerPool : public ::testing::TestWithParam<HelperLimit> {
 protected:
  void TearDown() override { FailThreadStartsAfterForTesting(-1); }
};

TEST_P(WorkerPool, EveryIndexOnceWhateverThreadsStart) {
  const struct {
    // A `starts_allowed` of -1 sets no limit, 0 leaves the caller alone and 2 lets two helpers
    // start. With a count of 0 the task must not run at all, as `hits` is then empty.
    std::size_t count;
    int threads, starts_allowed;
  } kCases[] = {{0, 4, -1},      {1, 8, -1},   {1000, 1, -1}, {1000, 7, -1},
                {1000, 200, -1}, {1000, 8, 0}, {1000, 8, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.count << " items, " << c.threads << " threads, "
                                    << c.starts_allowed << " starts allowed");
    FailThreadStartsAfterForTesting(c.starts_allowed);
    // Atomic, so that an index handed to two threads is counted as 2 instead of being a data race.
    std::vector<std::atomic<int>> hits(c.count);
    ForEachIndex(c.count, c.threads, GetParam(), [&](std::size_t i) { ++hits[i]; });
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(hits[i], 1) << "index " << i;
  }
}

TEST_P(WorkerPool, FirstExceptionReachesTheCallerAndStopsTheRest) {
  for (int threads : {1, 4}) {
    std::atomic<int> ran{0};
    try {
      ForEachIndex(100000, threads, GetParam(), [&](std::size_t i) {
        ++ran;
        if (i == 3) throw std::runtime_error("three");
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "three");
    }
    // The bound is loose on purpose: other threads may finish tasks they had already taken before
    // they notice the failure, so the exact number varies between runs.
    EXPECT_LT(ran, 100000) << threads << " threads: the tasks after the failure ran";
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, WorkerPool,
                         testing::Values(HelperLimit::kAsAsked, HelperLimit::kWithinCores));

}  // namespace
}  // namespace sepia
