// Work on a run of items split into bands and shared by threads that start
// and end inside the call (ForEachIndex): none exists between calls.
#ifndef SEPIA_TONE_PARALLEL_BANDS_H_
#define SEPIA_TONE_PARALLEL_BANDS_H_

#include <cstddef>

#include "tone/worker_pool.h"

namespace sepia {

// The work on items [begin, end) of a run.
using BandFn = void (*)(void* context, std::size_t begin, std::size_t end);

// Upper bound on the threads of one RunBands call, the calling thread included.
constexpr int kMaxBandThreads = kMaxPoolThreads;

// Threads worth using on `count` items: one per `items_per_thread` (at least
// one), at most `cap`, UsableCores() and kMaxBandThreads.
int BandThreads(std::size_t count, std::size_t items_per_thread, int cap);

// Calls `fn` on bands that together cover [0, count) exactly once, on up to
// `threads` threads: the calling thread and up to threads - 1 helpers that it
// creates and joins before returning. Every band but the last is a whole
// number of `granule` items; fewer threads run when there are fewer bands.
// Helpers at work in the process, over all calls, stay below UsableCores()
// (HelperLimit::kWithinCores). Bands go to whichever thread is free, so a
// helper that cannot be created (resources exhausted) only leaves its share
// to the others; with none created, the calling thread does all. `fn` must
// set whatever per-thread state it needs (floating-point settings) itself;
// when it throws, the bands not yet begun are skipped and the first exception
// is rethrown once all threads have stopped.
void RunBands(std::size_t count, std::size_t granule, int threads, BandFn fn, void* context);

// The same with any callable `band(begin, end)`.
template <typename Band>
void RunBands(std::size_t count, std::size_t granule, int threads, const Band& band) {
  RunBands(
      count, granule, threads,
      [](void* context, std::size_t begin, std::size_t end) {
        (*static_cast<const Band*>(context))(begin, end);
      },
      const_cast<Band*>(&band));
}

}  // namespace sepia

#endif  // SEPIA_TONE_PARALLEL_BANDS_H_
