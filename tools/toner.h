// Who converts the pixels: the built-in tone engine or a loaded plug-in module.
#ifndef SEPIA_TOOLS_TONER_H_
#define SEPIA_TOOLS_TONER_H_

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
  // Converts `height` rows of `width` pixels in place with `preset` (0 to
  // 10) at strength `amount` (0 to 100; BlendByte below kFullAmount). Safe
  // to call from several threads on disjoint rows. Throws ImageError.
  virtual void Tone(uint8_t* pixels, int32_t width, int32_t height, int32_t preset,
                    int amount) const = 0;
};

// ApplyTone of the tone engine.
std::unique_ptr<Toner> MakeEngineToner();

// Process of the plug-in module at `path`, through the stand-in host.
// Throws ImageError, its message naming the module, when it cannot be
// loaded.
std::unique_ptr<Toner> MakeModuleToner(const std::string& path);

// Converts `image` in place at strength `amount`, its rows split into
// `threads` bands converted at the same time. The bytes do not depend on the
// split. `band_done`, when given, is called (from any of the threads)
// with the number of bands finished and the number of bands.
void ToneImage(const Toner& toner, Image* image, int32_t preset, int threads,
               const std::function<void(int32_t done, int32_t bands)>& band_done = {},
               int amount = kFullAmount);

}  // namespace sepia

#endif  // SEPIA_TOOLS_TONER_H_
