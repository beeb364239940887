// One picture of a photograph under every preset.
#ifndef SEPIA_TOOLS_CONTACT_SHEET_H_
#define SEPIA_TOOLS_CONTACT_SHEET_H_

#include "tools/image.h"
#include "tools/toner.h"

namespace sepia {

// Where things go on a sheet: tile 0 is the photo as it is, tile k + 1 the
// photo under preset k, in rows of four, each with its label below.
struct SheetLayout {
  int tile_width;
  int tile_height;
  int cell_width;  // the tile is centred in its cell
  int sheet_width;
  int sheet_height;

  int TileX(int tile) const;
  int TileY(int tile) const;
};

// The layout for a photo of this size: tiles are the photo scaled down
// (never up) to fit 320 x 320.
SheetLayout LayoutForPhoto(int32_t width, int32_t height);

// Draws the sheet. A tile is the photo turned upright by the orientation in
// its EXIF block (so the layout is that of the turned size), scaled, then
// toned, so its colour bytes are the toner's; transparency is not shown. The
// sheet is opaque. Throws ImageError.
Image MakeContactSheet(const Image& photo, const Toner& toner);

}  // namespace sepia

#endif  // SEPIA_TOOLS_CONTACT_SHEET_H_
