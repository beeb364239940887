// Speed of the sepia tool on a folder of photographs: megapixels per second
// with one thread and with every core, next to decoding and encoding alone
// (--no-tone) and toning alone, so that the share of the toning shows.
//
//   tool_bench [FILES]   (default 50 copies of a 24-megapixel JPEG)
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

#include "tools/atomic_file.h"
#include "tools/image_files.h"
#include "tools/jpeg_codec.h"
#include "tools/toner.h"

namespace sepia {
namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A 24-megapixel photograph: the sample photograph enlarged, with a fine
// grain so that the JPEG holds as much detail as a camera's.
Image BenchPhoto(const std::string& sample) {
  const Image small = ReadImageFile(sample, std::nullopt);
  Image photo;
  AllocatePixels(&photo, kWidth, kHeight);
  std::mt19937 random(1);
  std::uniform_int_distribution<int> grain(-12, 12);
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

int Run(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  char folder[] = "/tmp/sepia_tool_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string root = folder;
  // Removes the folder on every way out.
  const std::unique_ptr<const std::string, void (*)(const std::string*)> cleanup(
      &root, [](const std::string* path) { std::system(("rm -rf '" + *path + "'").c_str()); });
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
