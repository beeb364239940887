#include "lib/layouts.h"

#include "sepia/tone.h"

namespace sepia {
namespace {

struct LayoutOrders {
  PixelOrder keep, copy;  // the fourth byte kept, or from the source
};

// In the order of sepia_layout: BGRX, RGBX, BGRA, RGBA, RGB, BGR. A 3-byte
// pixel has no fourth byte to keep or copy.
constexpr LayoutOrders kOrders[] = {{kBgrxKeep, kBgrxCopy}, {kRgbxKeep, kRgbxCopy},
                                    {kBgrxKeep, kBgrxCopy}, {kRgbxKeep, kRgbxCopy},
                                    {kRgb, kRgb},           {kBgr, kBgr}};

int Base(int layout) { return layout & ~SEPIA_FOURTH_FROM_SOURCE; }

}  // namespace

bool IsLayout(int layout) { return Base(layout) >= SEPIA_BGRX && Base(layout) <= SEPIA_BGR; }

PixelOrder PixelOrderOf(int layout) {
  const LayoutOrders& orders = kOrders[Base(layout)];
  return (layout & SEPIA_FOURTH_FROM_SOURCE) ? orders.copy : orders.keep;
}

int PixelBytesOf(int layout) { return Base(layout) >= SEPIA_RGB ? 3 : 4; }

}  // namespace sepia
