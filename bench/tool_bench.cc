// Speed of the sepia tool's own pipeline, stage by stage: for a
// 24-megapixel photograph in each format, decoding (its pixel buffer's
// allocation shown apart), toning and encoding, in paired rounds on one
// thread and on every core, each stage as a share of the round's whole.
// Then the cost of --amount below 100 against toning alone, and PNG writing
// side by side with `vips copy`: in each round a fresh photograph,
// converted from JPEG to PNG by every job in shuffled order; the table
// gives each job's median time and size as ratios to vips's in the same
// round, with their spread.
//
//   tool_bench [ROUNDS]   (default 7)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The pipeline's stages on `threads` threads, in paired rounds: in each
// round every stage runs once, in shuffled order, on data from memory.
// Allocation is a fresh pixel buffer written once (its page faults);
// decoding reads the file (from the page cache) into a buffer of its own,
// that allocation included; toning tones a fresh copy of the photograph;
// encoding writes the toned photograph, as the tool does, in the input's
// format. Each stage is given as its median time and its median share of the
// round's decode + tone + encode, with the spread of the shares.
void CompareStages(const std::string& root, const Image& photo, int rounds, int threads) {
  struct Format {
    const char* name;
    const char* extension;
    SaveOptions save;
  };
  SaveOptions jpeg_420;
  jpeg_420.jpeg_subsampling = ChromaSubsampling{2, 2};
  const Format formats[] = {{"JPEG 4:2:0", ".jpg", jpeg_420},
                            {"PNG", ".png", {}},
                            {"TIFF deflate", ".tif", {}},
                            {"WebP lossy", ".webp", {}}};
  const char* const stages[] = {"allocation", "decode", "tone", "encode"};
  constexpr std::size_t kStages = std::size(stages);
  const std::unique_ptr<Toner> engine = MakeEngineToner();
  EncodeContext context;
  context.threads = threads;
  DecodeOptions decode;
  decode.threads = threads;
  std::printf("\nThe pipeline by stage, %d x %d, %d thread%s, %d paired rounds\n", kWidth, kHeight,
              threads, threads == 1 ? "" : "s", rounds);
  std::printf("%-14s", "");
  for (const char* stage : stages) std::printf(" %26s", stage);
  std::printf("\n");
  std::mt19937 shuffle(2024);
  for (const Format& format : formats) {
    const std::string in = root + "/stages-in" + format.extension;
    const std::string out = root + "/stages-out" + format.extension;
    WriteImageFile(in, photo, format.save, context);
    Image toned = ReadImageFile(in, std::nullopt);
    Image copy;
    AllocatePixels(&copy, toned.width, toned.height);
    ToneImage(*engine, &toned, 0, threads);
    std::vector<std::vector<double>> seconds(kStages), shares(kStages);
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::size_t> order = {0, 1, 2, 3};
      std::shuffle(order.begin(), order.end(), shuffle);
      double time[kStages] = {};
      for (std::size_t stage : order) {
        if (stage == 2) std::memcpy(copy.pixels.get(), photo.pixels.get(), photo.byte_count());
        const auto start = std::chrono::steady_clock::now();
        switch (stage) {
          case 0: {
            Image fresh;
            AllocatePixels(&fresh, kWidth, kHeight);
            std::memset(fresh.pixels.get(), round, fresh.byte_count());
            time[stage] = Seconds(start);
            break;
          }
          case 1:
            ReadImageFile(in, std::nullopt, decode);
            time[stage] = Seconds(start);
            break;
          case 2:
            ToneImage(*engine, &copy, 0, threads);
            time[stage] = Seconds(start);
            break;
          case 3:
            WriteImageFile(out, toned, format.save, context);
            time[stage] = Seconds(start);
            break;
        }
      }
      const double whole = time[1] + time[2] + time[3];
      for (std::size_t i = 0; i < kStages; ++i) {
        seconds[i].push_back(time[i]);
        shares[i].push_back(time[i] / whole);
      }
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::printf("%-14s", format.name);
    for (std::size_t i = 0; i < kStages; ++i) {
      const auto [low, high] = std::minmax_element(shares[i].begin(), shares[i].end());
      std::printf("  %6.3f s %5.1f%% [%4.1f-%4.1f]", Median(seconds[i]), 100 * Median(shares[i]),
                  100 * *low, 100 * *high);
    }
    std::printf("\n");
  }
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
      const int32_t first =
          (round * static_cast<int32_t>(std::size(amounts)) + static_cast<int32_t>(i)) * kBandRows %
          (kHeight - kBandRows + 1);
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
      {"sepia --png-compression 6, all cores",
       sepia + all + " --png-compression 6 IN -o OUT",
       {},
       {},
       {}},
      {"sepia --png-compression 1, 1 thread",
       sepia + "--jobs 1 --png-compression 1 IN -o OUT",
       {},
       {},
       {}},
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
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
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

  Image photo = BenchPhoto(SEPIA_SAMPLE_PHOTO);
  CompareStages(root, photo, rounds, 1);
  CompareStages(root, photo, rounds, cores);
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
