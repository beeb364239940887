// Who converts the pixels: the built-in tone engine or a loaded plug-in module.
#ifndef SEPIA_TOOLS_TONER_H_
#define SEPIA_TOOLS_TONER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tone/tone_row.h"
#include "tools/image.h"

namespace sepia {

class Toner {
 public:
  virtual ~Toner() = default;
  // Converts `count` pixels in place with `preset` (0 to 10) at strength
  // `amount` (0 to 100; BlendByte below kFullAmount). Safe to call from
  // several threads on disjoint pixels. Throws ImageError.
  virtual void Tone(uint8_t* pixels, int32_t count, int32_t preset, int amount) const = 0;
};

// ApplyTone of the tone engine.
std::unique_ptr<Toner> MakeEngineToner();

// Process of the plug-in module at `path`, through the stand-in host.
// Throws ImageError, its message naming the module, when it cannot be
// loaded.
std::unique_ptr<Toner> MakeModuleToner(const std::string& path);

// Converts `image` in place at strength `amount` on up to `threads` threads,
// its pixels split by the engine's rule (ToneThreadsUpTo): a small image
// stays on the calling thread. The bytes do not depend on the split.
// `pixels_done`, when given, is called (from any of the threads) with the
// pixels finished so far and the image's pixels, as each band ends.
void ToneImage(const Toner& toner, Image* image, int32_t preset, int threads,
               const std::function<void(std::size_t done, std::size_t pixels)>& pixels_done = {},
               int amount = kFullAmount);

// The same for the `count` pixels at `pixels`: a strip of an image.
void TonePixels(const Toner& toner, uint8_t* pixels, std::size_t count, int32_t preset, int threads,
                const std::function<void(std::size_t done, std::size_t pixels)>& pixels_done = {},
                int amount = kFullAmount);

}  // namespace sepia

#endif  // SEPIA_TOOLS_TONER_H_
