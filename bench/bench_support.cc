#include "bench/bench_support.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "plugin/plugin_matrix.h"
#include "tone/apply_tone.h"
#include "tone/cpu_features.h"
#include "tone/parallel_bands.h"
#include "tone/tone_kernels.h"

namespace sepia {
namespace {

constexpr ImageSize kLarge{6000, 4000};
constexpr ImageSize kSmall{256, 256};
// Bands of the large image for the single-thread jobs: 12 MB each way, and
// the seven other bands (168 MB) pass between two uses of one, so every job
// reads from memory.
constexpr int32_t kBandRows = 500;
// Pixels per timing of the in-cache image, converted over and over.
constexpr std::size_t kSmallPixelsPerTiming = std::size_t{1} << 22;
constexpr int kSingleThreadRounds = 25;
constexpr int kThreadRounds = 7;
constexpr int kThreadCounts[] = {1, 2, 4, 8, 16};
constexpr int kSepia1 = 0;
constexpr char kFloorName[] = "floor";
constexpr char kDispatchedName[] = "dispatched";

void CopyColourBytesScalar(uint8_t* dst, const uint8_t* src, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) std::memcpy(dst + 4 * i, src + 4 * i, 3);
}

void CopyColourBytesSse2(uint8_t* dst, const uint8_t* src, std::size_t count) {
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    __m128i* d = reinterpret_cast<__m128i*>(dst + 4 * i);
    _mm_storeu_si128(d, _mm_or_si128(_mm_and_si128(s, colour),
                                     _mm_andnot_si128(colour, _mm_loadu_si128(d))));
  }
  CopyColourBytesScalar(dst + 4 * i, src + 4 * i, count - i);
}

__attribute__((target("avx2"))) void CopyColourBytesAvx2(uint8_t* dst, const uint8_t* src,
                                                         std::size_t count) {
  const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
    __m256i* d = reinterpret_cast<__m256i*>(dst + 4 * i);
    _mm256_storeu_si256(d, _mm256_blendv_epi8(_mm256_loadu_si256(d), s, colour));
  }
  CopyColourBytesScalar(dst + 4 * i, src + 4 * i, count - i);
}

void CopyColourBytesOnThreads(uint8_t* dst, const uint8_t* src, std::size_t count, int threads) {
  RunBands(count, 1024, threads, [=](std::size_t begin, std::size_t end) {
    CopyColourBytes(dst + 4 * begin, src + 4 * begin, end - begin);
  });
}

// The median, quartiles and extremes of per-round values.
struct Spread {
  double median = 0, low_quartile = 0, high_quartile = 0, min = 0, max = 0;
};

Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    const double pos = q * static_cast<double>(values.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
  };
  s.median = at(0.5);
  s.low_quartile = at(0.25);
  s.high_quartile = at(0.75);
  s.min = values.front();
  s.max = values.back();
  return s;
}

std::string Format(const Spread& s, int precision = 2) {
  char text[96];
  std::snprintf(text, sizeof(text), "%.*f [%.*f-%.*f] (%.*f-%.*f)", precision, s.median,
                precision, s.low_quartile, precision, s.high_quartile, precision, s.min,
                precision, s.max);
  return text;
}

// Megapixels per second of one call of `run`, repeated `passes` times.
double Rate(const BenchFn& run, uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
            int passes) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < passes; ++i) run(dst, src, width, height);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  return static_cast<double>(PixelCount(width, height)) * passes / elapsed.count() / 1e6;
}

// Rates of every job in every round: rates[job][round].
using Rates = std::vector<std::vector<double>>;

// Each round runs every job once in shuffled order. Over bands (`band_rows`
// below the image's height) each timing takes the next band, so that no job
// finds its data in cache; otherwise all run on the whole image, `passes`
// times after one untimed pass (in cache, if it fits).
Rates TimeRounds(const std::vector<BenchJob>& jobs, BenchImage* image, int32_t band_rows,
                 int passes, int rounds) {
  std::mt19937 random(7);
  Rates rates(jobs.size());
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) order[j] = j;
  const int32_t bands = image->height / band_rows;
  const std::size_t band_bytes = 4 * PixelCount(image->width, band_rows);
  int32_t next_band = 0;
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t j : order) {
      const std::size_t offset = band_bytes * static_cast<std::size_t>(next_band);
      next_band = (next_band + 1) % bands;
      uint8_t* dst = image->dst.data() + offset;
      const uint8_t* src = image->src.data() + offset;
      if (passes > 1) jobs[j].run(dst, src, image->width, band_rows);
      rates[j].push_back(Rate(jobs[j].run, dst, src, image->width, band_rows, passes));
    }
  }
  return rates;
}

// Per round, the rate of job `over` divided by that of job `under`.
std::vector<double> RatiosPerRound(const Rates& rates, std::size_t over, std::size_t under) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < rates[over].size(); ++r) {
    ratios.push_back(rates[over][r] / rates[under][r]);
  }
  return ratios;
}

std::size_t IndexOf(const std::vector<BenchJob>& jobs, const std::string& name) {
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (jobs[j].name == name) return j;
  }
  return jobs.size();
}

// The floor, each kernel this processor has (forced through ApplyTone), the
// dispatched path and the peers, all on one thread.
std::vector<BenchJob> SingleThreadJobs(const std::vector<BenchJob>& peers) {
  std::vector<BenchJob> jobs = {
      {kFloorName, [](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
         CopyColourBytes(dst, src, PixelCount(width, height));
       }}};
  MaskCpuFeatures(-1);
  for (const ToneKernel& kernel : kToneKernels) {
    if (!ToneKernelUsable(kernel)) continue;
    const int mask = MaskForToneKernel(kernel);
    jobs.push_back({kernel.name, [mask](uint8_t* dst, const uint8_t* src, int32_t width,
                                        int32_t height) {
                      MaskCpuFeatures(mask);
                      ApplyToneThreads(dst, src, width, height, kSepia1, 1);
                      MaskCpuFeatures(-1);
                    }});
  }
  jobs.push_back({kDispatchedName, [](uint8_t* dst, const uint8_t* src, int32_t width,
                                      int32_t height) {
                    ApplyToneThreads(dst, src, width, height, kSepia1, 1);
                  }});
  jobs.insert(jobs.end(), peers.begin(), peers.end());
  return jobs;
}

void ReportSingleThread(std::ostream& out, const std::string& title,
                        const std::vector<BenchJob>& jobs, const Rates& rates,
                        double libyuv_target) {
  char line[200];
  std::snprintf(line, sizeof(line), "\n%s\n  %-28s %9s   %s\n", title.c_str(), "", "Mpx/s",
                "x floor: median [IQR] (range) per round");
  out << line;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    std::snprintf(line, sizeof(line), "  %-28s %9.1f   %s\n", jobs[j].name.c_str(),
                  SpreadOf(rates[j]).median, Format(SpreadOf(RatiosPerRound(rates, j, 0))).c_str());
    out << line;
  }
  const std::size_t dispatched = IndexOf(jobs, kDispatchedName);
  const std::size_t libyuv = IndexOf(jobs, kLibyuvName);
  if (libyuv < jobs.size()) {
    std::snprintf(line, sizeof(line), "  dispatched / libyuv per round: %s, target >= %.1f\n",
                  Format(SpreadOf(RatiosPerRound(rates, dispatched, libyuv))).c_str(),
                  libyuv_target);
    out << line;
  }
}

void RunSingleThread(std::ostream& out, const std::vector<BenchJob>& peers, ImageSize size,
                     int rounds, double libyuv_target) {
  BenchImage image(size);
  const std::vector<BenchJob> jobs = SingleThreadJobs(peers);
  const bool banded = image.height > kBandRows;
  const int32_t band_rows = banded ? kBandRows : image.height;
  const int passes = banded ? 1
                            : static_cast<int>(std::max<std::size_t>(
                                  1, kSmallPixelsPerTiming / PixelCount(size.width, size.height)));
  const Rates rates = TimeRounds(jobs, &image, band_rows, passes, rounds);
  const std::string title =
      image.label + ", one thread, " + std::to_string(rounds) + " rounds" +
      (banded ? ", each job on a fresh band of " + std::to_string(kBandRows) + " rows"
              : ", in cache, " + std::to_string(passes) + " passes per timing");
  ReportSingleThread(out, title, jobs, rates, libyuv_target);
}

void RunThreadScaling(std::ostream& out, int rounds) {
  BenchImage image(kLarge);
  const std::size_t pixels = PixelCount(image.width, image.height);
  std::vector<int> counts;
  for (int threads : kThreadCounts) {
    if (threads <= UsableCores()) counts.push_back(threads);
  }
  // Pairs of jobs: the floor on n threads, then the engine on as many.
  std::vector<BenchJob> jobs;
  auto floor_on = [](int threads) {
    return [threads](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
      CopyColourBytesOnThreads(dst, src, PixelCount(width, height), threads);
    };
  };
  for (int threads : counts) {
    jobs.push_back({"floor", floor_on(threads)});
    jobs.push_back({std::to_string(threads) + (threads == 1 ? " thread" : " threads"),
                    [threads](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
                      ApplyToneThreads(dst, src, width, height, kSepia1, threads);
                    }});
  }
  const int decided = ToneThreads(pixels);
  jobs.push_back({"floor", floor_on(decided)});
  PluginMatrix plugin;
  ParameterInfo record{};
  record.value = kSepia1;
  jobs.push_back({"Process (" + std::to_string(decided) + " threads)",
                  [&](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
                    plugin.Process(dst, src, width, height, &record);
                  }});

  const Rates rates = TimeRounds(jobs, &image, image.height, 1, rounds);
  char line[220];
  std::snprintf(line, sizeof(line),
                "\n%s, whole image, wall time, %d rounds\n  %-22s %8s %12s   %-34s %s\n",
                image.label.c_str(), rounds, "", "Mpx/s", "floor Mpx/s",
                "x floor on as many threads", "x one thread");
  out << line;
  for (std::size_t j = 1; j < jobs.size(); j += 2) {
    std::snprintf(line, sizeof(line), "  %-22s %8.0f %12.0f   %-34s %.2f\n",
                  jobs[j].name.c_str(), SpreadOf(rates[j]).median, SpreadOf(rates[j - 1]).median,
                  Format(SpreadOf(RatiosPerRound(rates, j, j - 1))).c_str(),
                  SpreadOf(RatiosPerRound(rates, j, 1)).median);
    out << line;
  }
  out << "  target: >= 0.80 of the floor on as many threads\n";
}

}  // namespace

BenchImage::BenchImage(ImageSize size)
    : label(std::to_string(size.width) + "x" + std::to_string(size.height)),
      width(size.width),
      height(size.height),
      src(4 * PixelCount(size.width, size.height)) {
  std::mt19937 random(2024);
  for (std::size_t i = 0; i < src.size(); i += 4) {
    const uint32_t word = random();
    std::memcpy(&src[i], &word, 4);
  }
  dst = src;
}

void CopyColourBytes(uint8_t* dst, const uint8_t* src, std::size_t count) {
  if (TestCpuFlag(kCpuHasAVX2)) {
    CopyColourBytesAvx2(dst, src, count);
  } else {
    CopyColourBytesSse2(dst, src, count);
  }
}

void RunToneBenchmark(std::ostream& out, const std::vector<BenchJob>& peers,
                      double rounds_scale) {
  auto rounds = [&](int base) { return std::max(3, static_cast<int>(base * rounds_scale)); };
  out << "Sepia 1 preset; " << UsableCores() << " usable processors\n";
  RunSingleThread(out, peers, kLarge, rounds(kSingleThreadRounds), 1.2);
  RunSingleThread(out, peers, kSmall, rounds(kSingleThreadRounds), 1.5);
  RunThreadScaling(out, rounds(kThreadRounds));
}

}  // namespace sepia
