#include "bench/bench_support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "bench/floor_loops.h"
#include "plugin/plugin_matrix.h"
#include "tone/apply_tone.h"
#include "tone/cpu_features.h"
#include "tone/parallel_bands.h"
#include "tone/tone_blend.h"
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
constexpr char kDispatchedName[] = "dispatched";
constexpr char kFloorMark[] = "floor: ";  // names of the floor's forms begin so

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
  std::snprintf(text, sizeof(text), "%.*f [%.*f-%.*f] (%.*f-%.*f)", precision, s.median, precision,
                s.low_quartile, precision, s.high_quartile, precision, s.min, precision, s.max);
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

bool IsFloor(const BenchJob& job) { return job.name.rfind(kFloorMark, 0) == 0; }

// The traffic of a conversion in one pixel order: a copy of whole pixels,
// or (the destination's fourth byte kept) of the colour bytes.
struct Traffic {
  int bytes;  // per pixel
  bool merge;
};

Traffic TrafficOf(int order) {
  if (order == kBgr || order == kRgb) return {3, false};
  return {4, order == kBgrxKeep || order == kRgbxKeep};
}

// The floor's forms for `traffic`: every loop of floor_loops.h this
// processor can run, and memcpy where whole pixels are copied.
std::vector<BenchJob> FloorJobs(Traffic traffic) {
  struct Isa {
    const FloorForm* forms;
    int features;
  };
  const Isa isas[] = {{kFloorForms_sse2, kCpuHasSSE2},
                      {kFloorForms_avx2, kCpuHasAVX2},
                      {kFloorForms_avx512, kCpuHasAVX512}};
  std::vector<BenchJob> jobs;
  for (const Isa& isa : isas) {
    if (!TestCpuFlag(isa.features)) continue;
    for (int f = 0; f < kFloorFormCount; ++f) {
      const FloorForm& form = isa.forms[f];
      const FloorFn fn = traffic.merge ? form.merge : form.copy;
      const int bytes = traffic.bytes;
      jobs.push_back({std::string(kFloorMark) + form.name,
                      [fn, bytes](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
                        fn(dst, src, bytes * PixelCount(width, height));
                      }});
    }
  }
  if (!traffic.merge) {
    const int bytes = traffic.bytes;
    jobs.push_back({std::string(kFloorMark) + "memcpy",
                    [bytes](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
                      std::memcpy(dst, src, bytes * PixelCount(width, height));
                    }});
  }
  return jobs;
}

// The floor of a run: its fastest form, by the median rate.
std::size_t FloorOf(const std::vector<BenchJob>& jobs, const Rates& rates) {
  std::size_t best = jobs.size();
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (IsFloor(jobs[j]) &&
        (best == jobs.size() || SpreadOf(rates[j]).median > SpreadOf(rates[best]).median))
      best = j;
  }
  return best;
}

// One pixel order on one thread, through the engine's entry for rows.
BenchJob OrderJob(const std::string& name, int order, int amount) {
  return {name, [order, amount](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
            ToneRowsInOrder(dst, 0, src, 0, width * height, 1, static_cast<PixelOrder>(order),
                            kSepia1, amount);
          }};
}

// The floor, each kernel this processor has (forced through ApplyTone), the
// dispatched path and the peers, all on one thread.
std::vector<BenchJob> SingleThreadJobs(const std::vector<BenchJob>& peers) {
  std::vector<BenchJob> jobs = FloorJobs(TrafficOf(kBgrxKeep));
  MaskCpuFeatures(-1);
  for (const ToneKernel& kernel : kToneKernels) {
    if (!ToneKernelUsable(kernel)) continue;
    const int mask = MaskForToneKernel(kernel);
    jobs.push_back(
        {kernel.name, [mask](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
           MaskCpuFeatures(mask);
           ApplyToneThreads(dst, src, width, height, kSepia1, 1);
           MaskCpuFeatures(-1);
         }});
  }
  jobs.push_back(
      {kDispatchedName, [](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
         ApplyToneThreads(dst, src, width, height, kSepia1, 1);
       }});
  jobs.insert(jobs.end(), peers.begin(), peers.end());
  return jobs;
}

// Every job's rate and its ratio to the run's floor, the floor's forms
// first (the chosen one marked).
void Report(std::ostream& out, const std::string& title, const std::vector<BenchJob>& jobs,
            const Rates& rates) {
  const std::size_t floor = FloorOf(jobs, rates);
  char line[240];
  std::snprintf(line, sizeof(line), "\n%s\n  %-36s %9s   %s\n", title.c_str(), "", "Mpx/s",
                "x floor: median [IQR] (range) per round");
  out << line;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    std::snprintf(line, sizeof(line), "  %-36s %9.1f   %s%s\n", jobs[j].name.c_str(),
                  SpreadOf(rates[j]).median,
                  Format(SpreadOf(RatiosPerRound(rates, j, floor))).c_str(),
                  j == floor ? "   <- the floor of this run" : "");
    out << line;
  }
}

// Rounds of `jobs` on `size`: on fresh bands of the large image, or in
// cache, over and over, on the small one.
Rates TimeOn(const std::vector<BenchJob>& jobs, ImageSize size, int rounds, std::string* title) {
  BenchImage image(size);
  const bool banded = image.height > kBandRows;
  const int32_t band_rows = banded ? kBandRows : image.height;
  const int passes = banded ? 1
                            : static_cast<int>(std::max<std::size_t>(
                                  1, kSmallPixelsPerTiming / PixelCount(size.width, size.height)));
  *title += image.label + ", one thread, " + std::to_string(rounds) + " rounds" +
            (banded ? ", each job on a fresh band of " + std::to_string(kBandRows) + " rows"
                    : ", in cache, " + std::to_string(passes) + " passes per timing");
  return TimeRounds(jobs, &image, band_rows, passes, rounds);
}

void RunSingleThread(std::ostream& out, const std::vector<BenchJob>& peers, ImageSize size,
                     int rounds, double libyuv_target) {
  const std::vector<BenchJob> jobs = SingleThreadJobs(peers);
  std::string title;
  const Rates rates = TimeOn(jobs, size, rounds, &title);
  Report(out, title, jobs, rates);
  const std::size_t dispatched = IndexOf(jobs, kDispatchedName);
  const std::size_t libyuv = IndexOf(jobs, kLibyuvName);
  if (libyuv < jobs.size()) {
    char line[200];
    std::snprintf(line, sizeof(line), "  dispatched / libyuv per round: %s, target >= %.1f\n",
                  Format(SpreadOf(RatiosPerRound(rates, dispatched, libyuv))).c_str(),
                  libyuv_target);
    out << line;
  }
}

// Each pixel order, the dispatched kernel, against the floor of its own
// traffic.
void RunOrders(std::ostream& out, ImageSize size, int rounds) {
  static const char* const kOrderNames[kPixelOrderCount] = {"BGRX, fourth byte kept",
                                                            "RGBX, fourth byte kept",
                                                            "BGRX, fourth byte from the source",
                                                            "RGBX, fourth byte from the source",
                                                            "BGR",
                                                            "RGB"};
  for (int order = 0; order < kPixelOrderCount; ++order) {
    std::vector<BenchJob> jobs = FloorJobs(TrafficOf(order));
    jobs.push_back(OrderJob(kOrderNames[order], order, kFullAmount));
    std::string title = std::string(kOrderNames[order]) + ": ";
    const Rates rates = TimeOn(jobs, size, rounds, &title);
    Report(out, title, jobs, rates);
  }
}

// Strengths below full in the engine's order: the one pass, the tone and
// a blend after it (two passes), and strength 0 (a copy), against toning
// alone and the floor.
void RunStrengths(std::ostream& out, ImageSize size, int rounds) {
  std::vector<BenchJob> jobs = FloorJobs(TrafficOf(kBgrxKeep));
  jobs.push_back(OrderJob("tone alone (100)", kBgrxKeep, kFullAmount));
  jobs.push_back(OrderJob("one pass at 50", kBgrxKeep, 50));
  jobs.push_back({"tone, then blend at 50",
                  [](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
                    ToneRowsInOrder(dst, 0, src, 0, width * height, 1, kBgrxKeep, kSepia1,
                                    kFullAmount);
                    BlendRow(dst, src, 4 * PixelCount(width, height), 50);
                  }});
  jobs.push_back(OrderJob("strength 0", kBgrxKeep, 0));
  std::string title = "Strengths: ";
  const Rates rates = TimeOn(jobs, size, rounds, &title);
  Report(out, title, jobs, rates);
  const std::size_t tone = IndexOf(jobs, "tone alone (100)");
  char line[200];
  for (const char* name : {"one pass at 50", "tone, then blend at 50", "strength 0"}) {
    std::snprintf(line, sizeof(line), "  %-36s x tone alone: %s\n", name,
                  Format(SpreadOf(RatiosPerRound(rates, IndexOf(jobs, name), tone))).c_str());
    out << line;
  }
}

// The fastest form of the floor for the engine's order, on one thread from
// memory, for the floor split over threads.
FloorFn FastestMergeFloor() {
  std::vector<BenchJob> jobs = FloorJobs(TrafficOf(kBgrxKeep));
  std::string title;
  const Rates rates = TimeOn(jobs, kLarge, 5, &title);
  const std::string name = jobs[FloorOf(jobs, rates)].name.substr(sizeof(kFloorMark) - 1);
  for (const FloorForm* forms : {kFloorForms_sse2, kFloorForms_avx2, kFloorForms_avx512})
    for (int f = 0; f < kFloorFormCount; ++f)
      if (name == forms[f].name) return forms[f].merge;
  return kFloorForms_sse2[0].merge;
}

void RunThreadScaling(std::ostream& out, int rounds) {
  const FloorFn floor = FastestMergeFloor();
  BenchImage image(kLarge);
  const std::size_t pixels = PixelCount(image.width, image.height);
  std::vector<int> counts;
  for (int threads : kThreadCounts) {
    if (threads <= UsableCores()) counts.push_back(threads);
  }
  // Pairs of jobs: the floor on n threads, then the engine on as many.
  std::vector<BenchJob> jobs;
  auto floor_on = [floor](int threads) {
    return [floor, threads](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
      RunBands(PixelCount(width, height), 1024, threads, [=](std::size_t begin, std::size_t end) {
        floor(dst + 4 * begin, src + 4 * begin, 4 * (end - begin));
      });
    };
  };
  for (int threads : counts) {
    jobs.push_back({std::string(kFloorMark) + std::to_string(threads), floor_on(threads)});
    jobs.push_back({std::to_string(threads) + (threads == 1 ? " thread" : " threads"),
                    [threads](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
                      ApplyToneThreads(dst, src, width, height, kSepia1, threads);
                    }});
  }
  const int decided = ToneThreads(pixels);
  jobs.push_back({std::string(kFloorMark) + std::to_string(decided), floor_on(decided)});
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
    std::snprintf(line, sizeof(line), "  %-22s %8.0f %12.0f   %-34s %.2f\n", jobs[j].name.c_str(),
                  SpreadOf(rates[j]).median, SpreadOf(rates[j - 1]).median,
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

void RunToneBenchmark(std::ostream& out, const std::vector<BenchJob>& peers, double rounds_scale) {
  auto rounds = [&](int base) { return std::max(3, static_cast<int>(base * rounds_scale)); };
  out << "Sepia 1 preset; " << UsableCores() << " usable processors\n";
  RunSingleThread(out, peers, kLarge, rounds(kSingleThreadRounds), 1.2);
  RunSingleThread(out, peers, kSmall, rounds(kSingleThreadRounds), 1.5);
  for (ImageSize size : {kLarge, kSmall}) RunOrders(out, size, rounds(kSingleThreadRounds));
  for (ImageSize size : {kLarge, kSmall}) RunStrengths(out, size, rounds(kSingleThreadRounds));
  RunThreadScaling(out, rounds(kThreadRounds));
}

}  // namespace sepia
