// Speed of the sepia tool on a folder of photographs: megapixels per second
// with one thread and with every core, next to decoding and encoding alone
// (--no-tone) and toning alone, so that the share of the toning shows; the
// cost of --amount below 100 against toning alone, in paired rounds. Then
// PNG writing side by side with `vips copy`: in each round a fresh
// photograph, converted from JPEG to PNG by every job in shuffled order;
// the table gives each job's median time and size as ratios to vips's in
// the same round, with their spread.
//
//   tool_bench [FILES [ROUNDS]]   (default 50 copies of a 24-megapixel
//                                  JPEG; 7 rounds of PNG writing)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tone/apply_tone.h"
#include "tools/atomic_file.h"
#include "tools/formats/image_files.h"
#include "tools/formats/jpeg/jpeg_codec.h"
#include "tools/toner.h"

namespace sepia {
namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A 24-megapixel photograph: the sample photograph enlarged, with a fine
// grain of up to `strength` levels (from `seed`) so that the JPEG holds as
// much detail as a camera's.
Image BenchPhoto(const std::string& sample, int strength = 12, unsigned seed = 1) {
  const Image small = ReadImageFile(sample, std::nullopt);
  Image photo;
  AllocatePixels(&photo, kWidth, kHeight);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> grain(-strength, strength);
  for (int32_t y = 0; y < kHeight; ++y) {
    const int32_t sy = static_cast<int32_t>(static_cast<int64_t>(y) * small.height / kHeight);
    for (int32_t x = 0; x < kWidth; ++x) {
      const int32_t sx = static_cast<int32_t>(static_cast<int64_t>(x) * small.width / kWidth);
      const uint8_t* s = small.pixels.get() + 4 * (static_cast<std::size_t>(sy) * small.width + sx);
      uint8_t* d = photo.pixels.get() + 4 * (static_cast<std::size_t>(y) * kWidth + x);
      const int noise = grain(random);
      for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(std::clamp(s[c] + noise, 0, 255));
      d[3] = 255;
    }
  }
  return photo;
}

void Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// Runs the tool over every file of `in` into `out` and returns the seconds.
double TimeTool(const std::string& in, const std::string& out, const std::string& options) {
  Shell("rm -rf '" + out + "'");
  const auto start = std::chrono::steady_clock::now();
  Shell("'" SEPIA_TOOL_PATH "' " + options + " --out-dir '" + out + "' '" + in + "'/*.jpg 2>/dev/null");
  return Seconds(start);
}

// Toning alone: ToneImage over one photograph, best of three.
double ToneSeconds(Image* photo, int threads) {
  const std::unique_ptr<Toner> engine = MakeEngineToner();
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ToneImage(*engine, photo, 0, threads);
    best = std::min(best, Seconds(start));
  }
  return best;
}

std::size_t FileSize(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("no output " + path);
  return static_cast<std::size_t>(info.st_size);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The cost of --amount below 100: the engine's toning with the blend
// against toning alone on `threads` threads, in paired rounds. Each job
// converts its own band of the photograph in place, the bands in turn
// through the whole photograph, so that each reads from memory, not from a
// cache; the jobs of a round run in shuffled order.
void CompareAmount(Image* photo, int rounds, int threads) {
  constexpr int32_t kBandRows = 1000;
  const int amounts[] = {kFullAmount, 50, 0};
  std::vector<std::vector<double>> ratios(std::size(amounts));
  std::vector<std::vector<double>> seconds(std::size(amounts));
  std::mt19937 shuffle(777);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::size_t> order = {0, 1, 2};
    std::shuffle(order.begin(), order.end(), shuffle);
    std::vector<double> time(std::size(amounts));
    for (std::size_t i : order) {
      const int32_t first = (round * static_cast<int32_t>(std::size(amounts)) +
                             static_cast<int32_t>(i)) * kBandRows % (kHeight - kBandRows + 1);
      uint8_t* band = photo->pixels.get() + 4 * static_cast<std::size_t>(first) * kWidth;
      const auto start = std::chrono::steady_clock::now();
      ApplyToneAmount(band, band, kWidth, kBandRows, 0, amounts[i], threads);
      time[i] = Seconds(start);
    }
    for (std::size_t i = 0; i < time.size(); ++i) {
      ratios[i].push_back(time[i] / time[0]);
      seconds[i].push_back(time[i]);
    }
  }
  std::printf("\n--amount, %d thread%s, %d x %d bands, %d paired rounds (time / --amount 100)\n",
              threads, threads == 1 ? "" : "s", kWidth, kBandRows, rounds);
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    const auto [low, high] = std::minmax_element(ratios[i].begin(), ratios[i].end());
    std::printf("  --amount %-3d %8.1f Mpx/s %6.3f [%.3f-%.3f]\n", amounts[i],
                kWidth * kBandRows / 1e6 / Median(seconds[i]), Median(ratios[i]), *low, *high);
  }
}

void ComparePngWithVips(const std::string& root, int rounds, int cores) {
  if (std::system("vips --version >/dev/null 2>&1") != 0) {
    std::printf("\nvips not found (libvips-tools): PNG comparison skipped\n");
    return;
  }
  struct Job {
    std::string name;
    std::string command;  // reads IN, writes OUT
    std::vector<double> time_ratio, size_ratio, seconds;
    double megabytes = 0;
  };
  const std::string sepia = "'" SEPIA_TOOL_PATH "' --no-tone ";
  const std::string all = "--jobs " + std::to_string(cores);
  std::vector<Job> jobs = {
      {"vips copy", "vips copy IN OUT", {}, {}, {}},
      {"sepia, all cores", sepia + all + " IN -o OUT", {}, {}, {}},
      {"sepia, 1 thread", sepia + "--jobs 1 IN -o OUT", {}, {}, {}},
      {"sepia --png-compression 6, all cores", sepia + all + " --png-compression 6 IN -o OUT",
       {}, {}, {}},
      {"sepia --png-compression 1, 1 thread", sepia + "--jobs 1 --png-compression 1 IN -o OUT",
       {}, {}, {}},
  };
  const std::string in = root + "/png-round.jpg";
  std::mt19937 shuffle(12345);
  for (int round = 0; round < rounds; ++round) {
    {
      const Image photo = BenchPhoto(SEPIA_SAMPLE_PHOTO, 4, 100 + static_cast<unsigned>(round));
      AtomicFile file(in);
      EncodeJpeg(photo, kDefaultJpegQuality, file.stream());
      file.Commit();
    }
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), shuffle);
    std::vector<double> seconds(jobs.size());
    std::vector<double> bytes(jobs.size());
    for (std::size_t i : order) {
      const std::string out = root + "/png-out-" + std::to_string(i) + ".png";
      std::string command = jobs[i].command;
      command.replace(command.find("IN"), 2, "'" + in + "'");
      command.replace(command.find("OUT"), 3, "'" + out + "'");
      const auto start = std::chrono::steady_clock::now();
      Shell(command + " 2>/dev/null");
      seconds[i] = Seconds(start);
      bytes[i] = static_cast<double>(FileSize(out));
      std::remove(out.c_str());
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      jobs[i].time_ratio.push_back(seconds[i] / seconds[0]);
      jobs[i].size_ratio.push_back(bytes[i] / bytes[0]);
      jobs[i].seconds.push_back(seconds[i]);
      jobs[i].megabytes = bytes[i] / 1e6;  // the same photograph class each round
    }
  }
  std::printf("\nJPEG to PNG, %d x %d, %d paired rounds (ratios to vips in the same round)\n",
              kWidth, kHeight, rounds);
  std::printf("%-38s %8s %18s %9s %16s\n", "", "median s", "time / vips", "MB", "size / vips");
  for (const Job& job : jobs) {
    const auto [t_min, t_max] = std::minmax_element(job.time_ratio.begin(), job.time_ratio.end());
    const auto [s_min, s_max] = std::minmax_element(job.size_ratio.begin(), job.size_ratio.end());
    std::printf("%-38s %8.2f %6.2f [%.2f-%.2f] %9.1f %5.3f [%.3f-%.3f]\n", job.name.c_str(),
                Median(job.seconds), Median(job.time_ratio), *t_min, *t_max, job.megabytes,
                Median(job.size_ratio), *s_min, *s_max);
  }
}

int Run(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  char folder[] = "/tmp/sepia_tool_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string root = folder;
  // Removes the folder on every way out.
  const std::unique_ptr<const std::string, void (*)(const std::string*)> cleanup(
      &root, [](const std::string* path) {
        if (std::system(("rm -rf '" + *path + "'").c_str()) != 0) {
          std::fprintf(stderr, "cannot remove %s\n", path->c_str());
        }
      });
  const std::string in = root + "/in";
  Shell("mkdir '" + in + "'");

  Image photo = BenchPhoto(SEPIA_SAMPLE_PHOTO);
  {
    AtomicFile file(in + "/photo-00.jpg");
    EncodeJpeg(photo, kDefaultJpegQuality, file.stream());
    file.Commit();
  }
  for (int i = 1; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "/photo-%02d.jpg", i);
    Shell("cp '" + in + "/photo-00.jpg' '" + in + name + "'");
  }
  const double megapixels = files * (kWidth * static_cast<double>(kHeight)) / 1e6;
  std::printf("%d JPEG files of %d x %d (%.0f megapixels in all), %d cores\n\n", files, kWidth,
              kHeight, megapixels, cores);
  std::printf("%-32s %10s %10s\n", "", "1 thread", "all cores");

  const std::string out = root + "/out";
  const double tool_1 = TimeTool(in, out, "--jobs 1");
  const double tool_n = TimeTool(in, out, "--jobs " + std::to_string(cores));
  const double codec_1 = TimeTool(in, out, "--no-tone --jobs 1");
  const double codec_n = TimeTool(in, out, "--no-tone --jobs " + std::to_string(cores));
  const double photo_mpx = kWidth * static_cast<double>(kHeight) / 1e6;
  const double tone_1 = ToneSeconds(&photo, 1);
  const double tone_n = ToneSeconds(&photo, cores);
  std::printf("%-32s %7.1f Mpx/s %7.1f Mpx/s\n", "sepia (decode, tone, encode)",
              megapixels / tool_1, megapixels / tool_n);
  std::printf("%-32s %7.1f Mpx/s %7.1f Mpx/s\n", "sepia --no-tone (decode, encode)",
              megapixels / codec_1, megapixels / codec_n);
  std::printf("%-32s %7.1f Mpx/s %7.1f Mpx/s\n", "toning alone (one photo in bands)",
              photo_mpx / tone_1, photo_mpx / tone_n);
  std::printf("\nshare of toning in the tool's time: %.1f%% (1 thread), %.1f%% (all cores)\n",
              100.0 * (tool_1 - codec_1) / tool_1, 100.0 * (tool_n - codec_n) / tool_n);
  CompareAmount(&photo, 31, 1);
  CompareAmount(&photo, 31, ToneThreads(PixelCount(kWidth, 1000)));
  ComparePngWithVips(root, rounds, cores);
  return 0;
}

}  // namespace
}  // namespace sepia

int main(int argc, char** argv) {
  try {
    return sepia::Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tool_bench: %s\n", error.what());
    return 1;
  }
}
