// Conversion of rows in any of the library's layouts through the engine.
#ifndef SEPIA_LIB_LAYOUTS_H_
#define SEPIA_LIB_LAYOUTS_H_

#include <cstddef>
#include <cstdint>

namespace sepia {

// A layout by where its colour bytes are.
struct Layout {
  int bytes;      // per pixel: 3 or 4
  bool red_first; // red, green, blue (else blue, green, red)
};

// `layout` is already known to be a sepia_layout.
Layout LayoutOf(int layout);

// What to do with each row; all already checked.
struct RowJob {
  Layout layout;
  int32_t width;
  int32_t preset;
  int32_t amount;
};

// Converts `rows` rows of job.width pixels. Writes only the colour bytes of
// each destination pixel. In place when dst == src and the strides are the
// same; otherwise the images do not overlap. Allocates nothing.
void ToneRows(const RowJob& job, uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src,
              ptrdiff_t src_stride, int32_t rows);

}  // namespace sepia

#endif  // SEPIA_LIB_LAYOUTS_H_
