// Megapixels per second of every tone path, the memory-bound floor and two
// inexact peers doing the same job with the Sepia 1 matrix, single thread;
// after the run, each as a ratio to the floor.
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>

#include <array>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tone/apply_tone.h"
#include "tone/cpu_features.h"
#include "tone/tone_presets.h"

namespace sepia {
namespace {

constexpr char kRate[] = "Mpx/s";
constexpr int kSepia1 = 0;
const TonePreset& kPeerPreset = TonePresets[kSepia1];

void CountPixels(benchmark::State& state, const BenchImage& image) {
  state.counters[kRate] =
      benchmark::Counter(static_cast<double>(PixelCount(image.width, image.height)) / 1e6,
                         benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Tone(benchmark::State& state, BenchImage* image, int mask) {
  MaskCpuFeatures(mask);
  for (auto _ : state) {
    ApplyTone(image->dst.data(), image->src.data(), image->width, image->height, kSepia1);
    benchmark::ClobberMemory();
  }
  MaskCpuFeatures(-1);
  CountPixels(state, *image);
}

void BM_Floor(benchmark::State& state, BenchImage* image) {
  for (auto _ : state) {
    CopyColourBytes(image->dst.data(), image->src.data(), PixelCount(image->width, image->height));
    benchmark::ClobberMemory();
  }
  CountPixels(state, *image);
}

// The preset as libyuv wants it: weights in 1/64, output rows B, G, R, A,
// input columns B, G, R, A (the reverse of the preset's red-first order);
// the last row copies the fourth byte.
std::array<int8_t, 16> LibyuvMatrix(const TonePreset& preset) {
  std::array<int8_t, 16> m{};
  for (int out = 0; out < 3; ++out) {
    for (int in = 0; in < 3; ++in) {
      m[4 * out + in] = static_cast<int8_t>(std::lround(preset.matrix[2 - out][2 - in] * 64));
    }
  }
  m[15] = 64;
  return m;
}

void BM_Libyuv(benchmark::State& state, BenchImage* image) {
  const std::array<int8_t, 16> matrix = LibyuvMatrix(kPeerPreset);
  const int stride = 4 * image->width;
  for (auto _ : state) {
    libyuv::ARGBColorMatrix(image->src.data(), stride, image->dst.data(), stride, matrix.data(),
                            image->width, image->height);
    benchmark::ClobberMemory();
  }
  CountPixels(state, *image);
}

// The same layout for OpenCV, in single precision.
cv::Matx44f OpenCvMatrix(const TonePreset& preset) {
  cv::Matx44f m = cv::Matx44f::zeros();
  for (int out = 0; out < 3; ++out) {
    for (int in = 0; in < 3; ++in) {
      m(out, in) = static_cast<float>(preset.matrix[2 - out][2 - in]);
    }
  }
  m(3, 3) = 1.0f;
  return m;
}

void BM_OpenCv(benchmark::State& state, BenchImage* image) {
  const cv::Matx44f matrix = OpenCvMatrix(kPeerPreset);
  const cv::Mat src(image->height, image->width, CV_8UC4, image->src.data());
  cv::Mat dst(image->height, image->width, CV_8UC4, image->dst.data());
  for (auto _ : state) {
    cv::transform(src, dst, matrix);
    benchmark::ClobberMemory();
  }
  CountPixels(state, *image);
}

// Console output as usual; keeps each rate for the summary, the median when
// the run has repetitions.
class RateCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
      const auto rate = run.counters.find(kRate);
      if (rate != run.counters.end()) rates_[run.run_name.str()] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The rates of one image, in the order given, leaving out those not run.
  std::vector<Measured> RatesOf(const std::string& size_label,
                                const std::vector<std::string>& names) const {
    std::vector<Measured> rates;
    for (const std::string& name : names) {
      const auto found = rates_.find(size_label + "/" + name);
      if (found != rates_.end()) rates.push_back({name, found->second});
    }
    return rates;
  }

 private:
  std::map<std::string, double> rates_;
};

int Run(int argc, char** argv) {
  constexpr char kOpenCvName[] = "cv::transform";
  cv::setNumThreads(1);
  std::vector<std::unique_ptr<BenchImage>> images;
  std::vector<std::string> names = {kFloorName};
  for (const BenchPath& path : BenchPaths()) names.push_back(path.name);
  names.push_back(kLibyuvName);
  names.push_back(kOpenCvName);

  for (const ImageSize& size : kBenchSizes) {
    images.push_back(std::make_unique<BenchImage>(size));
    BenchImage* image = images.back().get();
    const std::string prefix = image->label + "/";
    benchmark::RegisterBenchmark((prefix + kFloorName).c_str(), BM_Floor, image);
    for (const BenchPath& path : BenchPaths()) {
      benchmark::RegisterBenchmark((prefix + path.name).c_str(), BM_Tone, image, path.mask);
    }
    benchmark::RegisterBenchmark((prefix + kLibyuvName).c_str(), BM_Libyuv, image);
    benchmark::RegisterBenchmark((prefix + kOpenCvName).c_str(), BM_OpenCv, image);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& image : images) {
    PrintRatios(std::cout, image->label, reporter.RatesOf(image->label, names));
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace sepia

int main(int argc, char** argv) { return sepia::Run(argc, argv); }
