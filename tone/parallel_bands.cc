#include "tone/parallel_bands.h"

#include <algorithm>

namespace sepia {
namespace {

// Bands per thread: small enough that a thread slowed down by others on its
// core leaves its last bands to the rest, large enough to stream memory.
constexpr std::size_t kBandsPerThread = 4;

}  // namespace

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
  const std::size_t wanted =
      std::min(granules, kBandsPerThread * static_cast<std::size_t>(threads));
  const std::size_t band_size = (granules + wanted - 1) / wanted * granule;
  const std::size_t bands = count / band_size + (count % band_size != 0);
  ForEachIndex(bands, threads, HelperLimit::kWithinCores, [&](std::size_t band) {
    const std::size_t begin = band * band_size;
    fn(context, begin, std::min(count, begin + band_size));
  });
}

}  // namespace sepia
