/*
 * Builds an upright copy by walking the output pixels and computing, for each, the stored pixel it
 * comes from, so every output pixel is written exactly once. The input stays untouched. Pixels
 * move as whole 4-byte units, so the order of the channels does not matter here.
 */
#include "tools/orient_image.h"

#include <cstring>

namespace sepia {

Image OrientImage(const Image& image, int orientation) {
  if (orientation < 1 || orientation > 8) orientation = 1;
  const std::size_t w = static_cast<std::size_t>(image.width);
  const std::size_t h = static_cast<std::size_t>(image.height);
  const bool swaps = orientation >= 5;
  const std::size_t out_w = swaps ? h : w;
  const std::size_t out_h = swaps ? w : h;
  Image result;
  AllocatePixels(&result, static_cast<uint32_t>(out_w), static_cast<uint32_t>(out_h));
  result.has_alpha = image.has_alpha;

  // Shown pixel (x, y) is stored pixel (sx, sy).
  for (std::size_t y = 0; y < out_h; ++y) {
    for (std::size_t x = 0; x < out_w; ++x) {
      std::size_t sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        // With a stored image 3 wide and 2 high the output is 2 by 3, and its (0, 0) comes from
        // stored (0, 1), the bottom-left corner.
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
        default:
          break;
      }
      std::memcpy(result.pixels.get() + 4 * (y * out_w + x), image.pixels.get() + 4 * (sy * w + sx),
                  4);
    }
  }
  return result;
}

}  // namespace sepia
