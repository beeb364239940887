// WebP files through libwebp, metadata through its mux API.
#ifndef SEPIA_TOOLS_FORMATS_WEBP_WEBP_CODEC_H_
#define SEPIA_TOOLS_FORMATS_WEBP_WEBP_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/formats/file_format.h"
#include "tools/image.h"

namespace sepia {

// True when `data` starts with a RIFF header of type WEBP.
bool LooksLikeWebp(const uint8_t* data, std::size_t size);

// Decodes a WebP file, lossy or lossless, with alpha: an animation's frames
// each as a whole canvas with its duration, and its loop count. Keeps the
// ICC profile, EXIF and XMP. Throws ImageError.
Image DecodeWebp(const uint8_t* data, std::size_t size, const DecodeOptions& options);

// The size the WebP at the current position of `file` declares. Throws
// ImageError.
ImageSize ProbeWebp(std::FILE* file);

struct WebpSettings {
  int quality = kDefaultJpegQuality;  // lossy: 1 to 100
  bool lossless = false;              // then every byte is kept, under transparent pixels too
};

// Writes `image` to `file` with the ICC profile, EXIF and XMP; an animation
// with every frame, its duration and the loop count. Returns what
// was left out, for the user. Tells `rows_done` how far it has got. Throws
// ImageError.
std::vector<std::string> EncodeWebp(const Image& image, const WebpSettings& settings,
                                    std::FILE* file, const RowsDone& rows_done = {});

// The WebP row of the table of formats: names, signature, coder, save options.
FormatEntry WebpFormat();

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_WEBP_WEBP_CODEC_H_
