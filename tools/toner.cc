#include "tools/toner.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "host/plugin_host.h"
#include "tone/apply_tone.h"
#include "tone/parallel_bands.h"
#include "tone/tone_blend.h"

namespace sepia {
namespace {

// Below full strength, a module tones runs of this many pixels, each blended
// with its source kept aside, while both are in the L1 cache.
constexpr int32_t kBlendRunPixels = (1 << 14) / 4;
// The longest run of pixels handed to a toner at once: its width is 32-bit.
constexpr std::size_t kMaxRunPixels = std::size_t{1} << 30;

class EngineToner : public Toner {
 public:
  void Tone(uint8_t* pixels, int32_t count, int32_t preset, int amount) const override {
    // One thread: ToneImage decides the bands, so --jobs holds.
    ApplyToneAmount(pixels, pixels, count, 1, preset, amount, 1);
  }
};

// A module tones at full strength only: below it, each run of pixels is
// copied aside, toned by the module and blended with the copy.
class ModuleToner : public Toner {
 public:
  explicit ModuleToner(std::unique_ptr<PluginModule> module) : module_(std::move(module)) {}

  void Tone(uint8_t* pixels, int32_t count, int32_t preset, int amount) const override {
    if (amount == kFullAmount) {
      Process(pixels, count, preset);
      return;
    }
    uint8_t source[4 * kBlendRunPixels];
    for (int32_t done = 0; done < count; done += kBlendRunPixels) {
      const int32_t n = std::min(kBlendRunPixels, count - done);
      uint8_t* at = pixels + 4 * static_cast<std::size_t>(done);
      std::memcpy(source, at, 4 * static_cast<std::size_t>(n));
      Process(at, n, preset);
      BlendRow(at, source, 4 * static_cast<std::size_t>(n), amount);
    }
  }

 private:
  // The module's Process over `count` pixels as one row.
  void Process(uint8_t* pixels, int32_t count, int32_t preset) const {
    std::string error;
    if (!module_->Convert(pixels, pixels, count, 1, preset, &error)) {
      throw ImageError("module: " + error);
    }
  }

  std::unique_ptr<PluginModule> module_;
};

}  // namespace

std::unique_ptr<Toner> MakeEngineToner() { return std::make_unique<EngineToner>(); }

std::unique_ptr<Toner> MakeModuleToner(const std::string& path) {
  std::string error;
  std::unique_ptr<PluginModule> module = PluginModule::Load(path, &error);
  if (module == nullptr) throw ImageError(error);
  return std::make_unique<ModuleToner>(std::move(module));
}

void ToneImage(const Toner& toner, Image* image, int32_t preset, int threads,
               const std::function<void(std::size_t done, std::size_t pixels)>& pixels_done,
               int amount) {
  // Rows have no gap: the image is one run of pixels, split as the engine
  // splits it, whatever its shape (a single long row included).
  TonePixels(toner, image->pixels.get(), PixelCount(image->width, image->height), preset, threads,
             pixels_done, amount);
}

void TonePixels(const Toner& toner, uint8_t* pixels, std::size_t count, int32_t preset, int threads,
                const std::function<void(std::size_t done, std::size_t pixels)>& pixels_done,
                int amount) {
  std::atomic<std::size_t> finished{0};
  RunBands(count, kToneBandGranule, ToneThreadsUpTo(count, threads),
           [&](std::size_t begin, std::size_t end) {
             for (std::size_t at = begin; at < end; at += kMaxRunPixels) {
               const std::size_t n = std::min(kMaxRunPixels, end - at);
               toner.Tone(pixels + 4 * at, static_cast<int32_t>(n), preset, amount);
             }
             if (pixels_done) pixels_done(finished += end - begin, count);
           });
}

}  // namespace sepia
