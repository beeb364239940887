/*
 * Divides 8-bit RGBA colour by its alpha, in place.
 */
#include "tools/formats/tiff/straight_alpha.h"

#include <cstddef>

namespace sepia {

void StraightenAlpha(Image* image) {
  if (!image->has_alpha || !image->associated_alpha) return;
  uint8_t* p = image->pixels.get();
  for (std::size_t i = 0; i < image->byte_count(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      // Colour 64 at alpha 128 becomes 16384 / 128 = 128.
      p[i + c] = static_cast<uint8_t>(StraightColour(p[i + c], p[i + 3], 255));
    }
  }
  // Keeps a second call from dividing again.
  image->associated_alpha = false;
}

}  // namespace sepia
