// The JPEG thumbnail inside an EXIF block, toned like the image it stands for.
#ifndef SEPIA_TOOLS_METADATA_EXIF_THUMBNAIL_H_
#define SEPIA_TOOLS_METADATA_EXIF_THUMBNAIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/image.h"
#include "tools/toner.h"

namespace sepia {

// Tones the thumbnail of image->exif with `preset` at `amount` percent, so
// that file browsers show the toned picture; at 0 percent it stays as it is.
// A block that fits a JPEG segment keeps fitting: the toned thumbnail is
// encoded at a lower quality, or the original kept, when it would not. A thumbnail that cannot be
// decoded (damaged, too large, or not a JPEG) is removed. Returns what was dropped or kept untoned,
// for the user.
std::vector<std::string> ToneExifThumbnail(const Toner& toner, int32_t preset, Image* image,
                                           int amount = kFullAmount);

}  // namespace sepia

#endif  // SEPIA_TOOLS_METADATA_EXIF_THUMBNAIL_H_
