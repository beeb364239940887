// What the tone benchmarks share: the images, the jobs, the memory-bound
// floor, and the paired rounds that time them and report ratios.
//
// Single numbers swing 2-3x on a shared machine, so every figure is a ratio
// within one round: each round runs every job once, in shuffled order, and
// divides each job's rate by the floor's of the same round. The report gives
// the median of those per-round ratios with their spread.
#ifndef SEPIA_BENCH_BENCH_SUPPORT_H_
#define SEPIA_BENCH_BENCH_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace sepia {

struct ImageSize {
  int32_t width, height;
};

// Source and destination of one size, both filled with random bytes from a
// fixed seed (the same image on every platform) and touched before timing.
struct BenchImage {
  explicit BenchImage(ImageSize size);
  std::string label;  // "6000x4000"
  int32_t width, height;
  std::vector<uint8_t> src, dst;
};

// A job converts (or copies) `height` rows of `width` pixels, without gaps.
using BenchFn =
    std::function<void(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)>;
struct BenchJob {
  std::string name;
  BenchFn run;
};

// Runs the benchmark and prints its report to `out`: the floor, each kernel
// of the table this processor has, the dispatched path and then `peers`, one
// thread each, on bands of a 6000x4000 image and in cache on 256x256; every
// pixel order against its own floor, and the strengths below full, the same
// two ways; then the engine on the whole 6000x4000 image with 1 to 16
// threads against the floor split over as many. The floor of each section is
// the fastest of its forms in that run (floor_loops.h: with and without
// prefetch, aligned destination, unrolled, each instruction set the
// processor has, and memcpy where whole pixels are copied). `rounds_scale`
// multiplies the rounds (1 normally).
void RunToneBenchmark(std::ostream& out, const std::vector<BenchJob>& peers, double rounds_scale);

// The name the ratio "dispatched / peer" is printed for, if among the peers.
inline constexpr char kLibyuvName[] = "libyuv::ARGBColorMatrix";

}  // namespace sepia

#endif  // SEPIA_BENCH_BENCH_SUPPORT_H_
