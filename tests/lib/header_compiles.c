/* The public header alone in a C99 translation unit (and, built again as
 * C++11, in C++), used the way a program uses it. */
#include "sepia/tone.h"

int sepia_header_compiles(uint8_t* pixels, int32_t width, int32_t height) {
  const sepia_layout layout = SEPIA_RGBA;
  int status = sepia_tone(pixels, 4 * (ptrdiff_t)width, pixels, 4 * (ptrdiff_t)width, width, height,
                          layout, sepia_preset_count() - 1, 50, 0);
  return status == SEPIA_OK ? 0 : (sepia_status_text(status)[0] != '\0');
}
