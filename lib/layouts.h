// The library's layouts as the engine's pixel orders.
#ifndef SEPIA_LIB_LAYOUTS_H_
#define SEPIA_LIB_LAYOUTS_H_

#include "tone/tone_row.h"

namespace sepia {

// Whether `layout` is a sepia_layout, with or without
// SEPIA_FOURTH_FROM_SOURCE.
bool IsLayout(int layout);

// For a value IsLayout accepts: the engine's order, and bytes per pixel.
PixelOrder PixelOrderOf(int layout);
int PixelBytesOf(int layout);

}  // namespace sepia

#endif  // SEPIA_LIB_LAYOUTS_H_
