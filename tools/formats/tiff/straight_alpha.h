// Premultiplied (associated) colour made straight (unassociated), as PNG,
// WebP and JPEG hold it.
#ifndef SEPIA_TOOLS_FORMATS_TIFF_STRAIGHT_ALPHA_H_
#define SEPIA_TOOLS_FORMATS_TIFF_STRAIGHT_ALPHA_H_

#include <cstdint>

namespace sepia {

// Colour `colour` premultiplied by `alpha`, both out of `max` (255 or
// 65535), as straight colour: colour * max / alpha rounded half up, at most
// max (a damaged file may hold colour above its alpha). Colour under zero
// alpha is invisible and becomes 0.
inline uint32_t StraightColour(uint32_t colour, uint32_t alpha, uint32_t max) {
  if (alpha == 0) return 0;
  const uint64_t straight = (uint64_t{colour} * max + alpha / 2) / alpha;
  return straight < max ? static_cast<uint32_t>(straight) : max;
}

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_TIFF_STRAIGHT_ALPHA_H_
