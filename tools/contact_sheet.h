// One picture of a photograph under every preset.
#ifndef SEPIA_TOOLS_CONTACT_SHEET_H_
#define SEPIA_TOOLS_CONTACT_SHEET_H_

#include "tools/image.h"
#include "tools/toner.h"

namespace sepia {

// The largest side of a tile, in pixels.
constexpr int kTileSize = 320;

// A grid of tiles: `photo` as it is, then under each preset in index order,
// each tile labelled below with "Original" or its preset's label. A tile is
// the photo scaled to fit kTileSize, then toned, so its colour bytes are the
// toner's. Transparency is not shown. The sheet is opaque.
Image MakeContactSheet(const Image& photo, const Toner& toner);

}  // namespace sepia

#endif  // SEPIA_TOOLS_CONTACT_SHEET_H_
