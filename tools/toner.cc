#include "tools/toner.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "host/plugin_host.h"
#include "tone/apply_tone.h"
#include "tone/tone_blend.h"

namespace sepia {
namespace {

// Bands smaller than this are not worth a thread.
constexpr std::size_t kMinBandPixels = 1 << 18;
// Below full strength, a module's rows are toned in runs of about this many
// bytes, each blended with its source kept aside, while both are in the L1
// cache.
constexpr std::size_t kBlendRunBytes = 1 << 14;

class EngineToner : public Toner {
 public:
  void Tone(uint8_t* pixels, int32_t width, int32_t height, int32_t preset,
            int amount) const override {
    // One thread a band: ToneImage decides the bands, so --jobs holds.
    ApplyToneAmount(pixels, pixels, width, height, preset, amount, 1);
  }
};

// A module tones at full strength only: below it, each run of rows is
// copied aside, toned by the module and blended with the copy.
class ModuleToner : public Toner {
 public:
  explicit ModuleToner(std::unique_ptr<PluginModule> module) : module_(std::move(module)) {}

  void Tone(uint8_t* pixels, int32_t width, int32_t height, int32_t preset,
            int amount) const override {
    if (amount == kFullAmount) {
      Convert(pixels, width, height, preset);
      return;
    }
    const std::size_t stride = 4 * static_cast<std::size_t>(width);
    const int32_t run = static_cast<int32_t>(
        std::clamp<std::size_t>(kBlendRunBytes / std::max<std::size_t>(stride, 1), 1, height));
    std::vector<uint8_t> source(static_cast<std::size_t>(run) * stride);
    for (int32_t y = 0; y < height; y += run) {
      const int32_t n = std::min(run, height - y);
      uint8_t* at = pixels + static_cast<std::size_t>(y) * stride;
      const std::size_t bytes = static_cast<std::size_t>(n) * stride;
      std::memcpy(source.data(), at, bytes);
      Convert(at, width, n, preset);
      BlendRow(at, source.data(), bytes, amount);
    }
  }

 private:
  void Convert(uint8_t* pixels, int32_t width, int32_t height, int32_t preset) const {
    std::string error;
    if (!module_->Convert(pixels, pixels, width, height, preset, &error)) {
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
               const std::function<void(int32_t done, int32_t bands)>& band_done, int amount) {
  const int32_t width = image->width;
  const int32_t height = image->height;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t by_size = std::max<std::size_t>(1, pixels / kMinBandPixels);
  const int32_t bands = static_cast<int32_t>(
      std::min<std::size_t>({static_cast<std::size_t>(std::max(threads, 1)), by_size,
                             static_cast<std::size_t>(std::max(height, 1))}));
  const std::size_t stride = 4 * static_cast<std::size_t>(width);
  std::atomic<int32_t> finished{0};
  auto tone_band = [&](int32_t band) {
    const int32_t first = static_cast<int32_t>(static_cast<int64_t>(height) * band / bands);
    const int32_t last = static_cast<int32_t>(static_cast<int64_t>(height) * (band + 1) / bands);
    uint8_t* const rows = image->pixels.get() + first * stride;
    toner.Tone(rows, width, last - first, preset, amount);
    if (band_done) band_done(++finished, bands);
  };
  if (bands <= 1) {
    tone_band(0);
    return;
  }
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(bands));
  auto run_band = [&](int32_t band) {
    try {
      tone_band(band);
    } catch (...) {
      errors[static_cast<std::size_t>(band)] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (int32_t band = 1; band < bands; ++band) {
    try {
      helpers.emplace_back(run_band, band);
    } catch (const std::system_error&) {
      run_band(band);  // no thread to be had: this one does the band
    }
  }
  run_band(0);
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace sepia
