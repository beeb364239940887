// Megapixels per second of every tone path and the memory-bound floor, timed
// with a plain clock for the builds without Google Benchmark (win32, under
// Wine); each as a ratio to the floor. Single thread; the median of several
// rounds, each round timing every job once.
#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tone/apply_tone.h"
#include "tone/cpu_features.h"

namespace sepia {
namespace {

constexpr int kRounds = 5;
constexpr double kSecondsPerTiming = 0.3;
constexpr int kSepia1 = 0;

struct Job {
  std::string name;
  std::function<void()> run;
  std::vector<double> rates;
};

// Megapixels per second of `run`, repeated for at least kSecondsPerTiming
// after one untimed pass.
double TimeJob(const std::function<void()>& run, std::size_t pixels) {
  using Clock = std::chrono::steady_clock;
  run();
  long passes = 0;
  const Clock::time_point start = Clock::now();
  std::chrono::duration<double> elapsed{0};
  do {
    run();
    ++passes;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < kSecondsPerTiming);
  return static_cast<double>(pixels) * static_cast<double>(passes) / elapsed.count() / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void TimeImage(ImageSize size) {
  BenchImage image(size);
  const std::size_t pixels = PixelCount(image.width, image.height);
  std::vector<Job> jobs;
  jobs.push_back(
      {kFloorName, [&] { CopyColourBytes(image.dst.data(), image.src.data(), pixels); }, {}});
  for (const BenchPath& path : BenchPaths()) {
    jobs.push_back({path.name, [&image, path] {
                      MaskCpuFeatures(path.mask);
                      ApplyTone(image.dst.data(), image.src.data(), image.width, image.height,
                                kSepia1);
                      MaskCpuFeatures(-1);
                    }, {}});
  }
  for (int round = 0; round < kRounds; ++round) {
    for (Job& job : jobs) job.rates.push_back(TimeJob(job.run, pixels));
  }
  std::vector<Measured> rates;
  for (const Job& job : jobs) rates.push_back({job.name, Median(job.rates)});
  PrintRatios(std::cout, image.label, rates);
}

}  // namespace
}  // namespace sepia

int main() {
  for (const sepia::ImageSize& size : sepia::kBenchSizes) sepia::TimeImage(size);
  return 0;
}
