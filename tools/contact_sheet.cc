/*
 * Builds the contact sheet in memory with Cairo, from a decoded photo to an opaque image ready to
 * be encoded. The photo is turned upright if needed and scaled down once; every toned tile then
 * starts from a copy of that small tile, so the toner never runs over the full-size pixels.
 * LayoutForPhoto fixes the sizes first, and the drawing loop asks the layout for each position.
 * Surfaces and contexts are owned by smart pointers, so a thrown ImageError releases them.
 */
#include "tools/contact_sheet.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tone/tone_presets.h"
#include "tools/metadata/exif_orientation.h"
#include "tools/orient_image.h"

namespace sepia {
namespace {

constexpr int kTileSize = 320;
constexpr int kColumns = 4;
constexpr int kTiles = 1 + kPresetCount;
// Rounds up, so a partly filled last row still gets its space: 12 tiles give (12 + 3) / 4 = 3
// rows, and 13 would give 4.
constexpr int kRows = (kTiles + kColumns - 1) / kColumns;
constexpr int kMargin = 16;
constexpr int kLabelHeight = 30;
constexpr double kFontSize = 15;
constexpr int kMinCellWidth = 100;  // room for the longest label
constexpr const char* kFont = "DejaVu Sans";

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// An opaque Cairo image: in memory blue, green, red, unused per pixel on a
// little-endian machine, the layout the tone engine reads.
Surface NewSurface(int width, int height) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  // Cairo reports failure through the status of the surface it returns, not through a null
  // pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    throw ImageError("cannot draw the contact sheet: out of memory");
  }
  return surface;
}

// `photo` scaled to `width` x `height`.
Surface ScaledTile(const Image& photo, int width, int height) {
  // Cairo only reads the source, whatever its signature says.
  Surface source(cairo_image_surface_create_for_data(photo.pixels.get(), CAIRO_FORMAT_RGB24,
                                                     photo.width, photo.height, 4 * photo.width));
  if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS) {
    throw ImageError("too large for a contact sheet (at most 32767 pixels a side)");
  }
  Surface tile = NewSurface(width, height);
  Context cr(cairo_create(tile.get()));
  // Must come before the source is set: Cairo fixes a source to the coordinates in force at that
  // moment, so a later scale would leave the photo at full size.
  cairo_scale(cr.get(), static_cast<double>(width) / photo.width,
              static_cast<double>(height) / photo.height);
  cairo_set_source_surface(cr.get(), source.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
  cairo_paint(cr.get());
  // Finishes pending drawing, because TonedTile reads these pixels directly from memory.
  cairo_surface_flush(tile.get());
  return tile;
}

// A copy of `tile` toned with `preset`; rows of RGB24 are a multiple of 4
// bytes, so the padding, if any, is whole pixels and toned with the rest.
Surface TonedTile(cairo_surface_t* tile, const Toner& toner, int32_t preset) {
  const int width = cairo_image_surface_get_width(tile);
  const int height = cairo_image_surface_get_height(tile);
  const int stride = cairo_image_surface_get_stride(tile);
  Surface toned = NewSurface(width, height);
  std::memcpy(cairo_image_surface_get_data(toned.get()), cairo_image_surface_get_data(tile),
              static_cast<std::size_t>(stride) * height);
  // Equal widths give both surfaces the same stride, and stride / 4 counts the pixels of a row
  // with its padding.
  toner.Tone(cairo_image_surface_get_data(toned.get()), stride / 4 * height, preset, kFullAmount);
  // Tells Cairo that the pixels were changed behind its back, before the tile is used as a source.
  cairo_surface_mark_dirty(toned.get());
  return toned;
}

// Centres the inked part of the text, hence the bearing correction, using the font already
// selected in `cr`. The baseline falls (30 + 15) / 2 - 2 = 20.5 below `top`.
void DrawLabel(cairo_t* cr, const char* text, double center_x, double top) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text, &extents);
  cairo_move_to(cr, center_x - extents.width / 2 - extents.x_bearing,
                top + (kLabelHeight + kFontSize) / 2 - 2);
  cairo_show_text(cr, text);
}

}  // namespace

// A tile narrower than its cell is indented by half the difference: with a tile 5 wide in a cell
// of 100, tile 5 is in column 1, at 16 + 116 + 47 = 179.
int SheetLayout::TileX(int tile) const {
  return kMargin + (tile % kColumns) * (cell_width + kMargin) + (cell_width - tile_width) / 2;
}

int SheetLayout::TileY(int tile) const {
  return kMargin + (tile / kColumns) * (tile_height + kLabelHeight + kMargin);
}

// A 6000 x 4000 photo gives tiles of 320 x 213 and a sheet of 1360 x 793. The lower bound of 1
// keeps very thin photos drawable: 20000 x 10 would otherwise round to a height of 0.
SheetLayout LayoutForPhoto(int32_t width, int32_t height) {
  const double scale = std::min(1.0, static_cast<double>(kTileSize) / std::max(width, height));
  SheetLayout layout;
  layout.tile_width = std::max(1, static_cast<int>(width * scale + 0.5));
  layout.tile_height = std::max(1, static_cast<int>(height * scale + 0.5));
  layout.cell_width = std::max(layout.tile_width, kMinCellWidth);
  layout.sheet_width = kMargin + kColumns * (layout.cell_width + kMargin);
  layout.sheet_height = kMargin + kRows * (layout.tile_height + kLabelHeight + kMargin);
  return layout;
}

Image MakeContactSheet(const Image& stored, const Toner& toner) {
  // Tiles show the photo upright; a copy only when it must be turned.
  const int orientation = ExifOrientation(stored.exif.data(), stored.exif.size());
  const Image upright = orientation == 1 ? Image() : OrientImage(stored, orientation);
  const Image& photo = orientation == 1 ? stored : upright;
  const SheetLayout layout = LayoutForPhoto(photo.width, photo.height);
  const Surface tile = ScaledTile(photo, layout.tile_width, layout.tile_height);
  const int width = layout.sheet_width;
  const int height = layout.sheet_height;

  const Surface sheet = NewSurface(width, height);
  Context cr(cairo_create(sheet.get()));
  cairo_set_source_rgb(cr.get(), 0.12, 0.12, 0.12);
  cairo_paint(cr.get());
  cairo_select_font_face(cr.get(), kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr.get(), kFontSize);
  for (int i = 0; i < kTiles; ++i) {
    const int32_t preset = i - 1;
    const Surface toned = i == 0 ? nullptr : TonedTile(tile.get(), toner, preset);
    const int x = layout.TileX(i);
    const int y = layout.TileY(i);
    // Outside its own area the tile is transparent as a source, so painting the whole sheet leaves
    // the other tiles and the background alone.
    cairo_set_source_surface(cr.get(), i == 0 ? tile.get() : toned.get(), x, y);
    cairo_paint(cr.get());
    cairo_set_source_rgb(cr.get(), 0.92, 0.92, 0.92);
    DrawLabel(cr.get(), i == 0 ? "Original" : TonePresets[preset].label,
              x + layout.tile_width / 2.0, y + layout.tile_height);
  }
  cairo_surface_flush(sheet.get());
  // Errors stick to a Cairo context, so one check here covers the whole loop.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    throw ImageError(std::string("cannot draw the contact sheet: ") +
                     cairo_status_to_string(cairo_status(cr.get())));
  }

  Image result;
  AllocatePixels(&result, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  const uint8_t* data = cairo_image_surface_get_data(sheet.get());
  const int stride = cairo_image_surface_get_stride(sheet.get());
  for (int y = 0; y < height; ++y) {
    // Copied row by row, since Cairo may pad its rows while the result's rows are packed at 4
    // bytes per pixel.
    std::memcpy(result.pixels.get() + 4 * static_cast<std::size_t>(width) * y,
                data + static_cast<std::size_t>(stride) * y, 4 * static_cast<std::size_t>(width));
  }
  // The fourth byte of RGB24 is undefined; the sheet is written without it.
  return result;
}

}  // namespace sepia
