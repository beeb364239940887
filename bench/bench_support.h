// What the tone benchmarks share: the test images, the paths they force,
// the memory-bound floor and the summary of ratios to it.
#ifndef SEPIA_BENCH_BENCH_SUPPORT_H_
#define SEPIA_BENCH_BENCH_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace sepia {

// A large photograph and a small tile.
struct ImageSize {
  int32_t width, height;
};
inline constexpr ImageSize kBenchSizes[] = {{6000, 4000}, {256, 256}};

// Source and destination of one size, both filled with random bytes from a
// fixed seed (the same image on every platform) and touched before timing.
struct BenchImage {
  explicit BenchImage(ImageSize size);
  std::string label;  // "6000x4000"
  int32_t width, height;
  std::vector<uint8_t> src, dst;
};

// A conversion path forced through ApplyTone by masking processor features.
struct BenchPath {
  std::string name;
  int mask;
};

// The reference path, each fast path this processor has, and the dispatched
// path (nothing masked).
std::vector<BenchPath> BenchPaths();

// The memory-bound floor: the traffic of a conversion, done as fast as this
// processor can. Reads the source and rewrites bytes 0-2 of every
// destination pixel with a copy, keeping its byte 3.
void CopyColourBytes(uint8_t* dst, const uint8_t* src, std::size_t count);

// One measured rate, in megapixels per second.
struct Measured {
  std::string name;
  double mpx_per_s;
};

// Prints the rates of one image size (nothing if there are none) with each as
// a ratio to the entry named `floor`, then the two targets (dispatched over
// reference and over libyuv) where their entries are present.
void PrintRatios(std::ostream& out, const std::string& size_label,
                 const std::vector<Measured>& rates);

inline constexpr char kFloorName[] = "floor";
inline constexpr char kReferenceName[] = "reference";
inline constexpr char kDispatchedName[] = "dispatched";
inline constexpr char kLibyuvName[] = "libyuv::ARGBColorMatrix";

}  // namespace sepia

#endif  // SEPIA_BENCH_BENCH_SUPPORT_H_
