// JPEG through libjpeg-turbo: baseline and progressive in, baseline out.
#ifndef SEPIA_TOOLS_JPEG_CODEC_H_
#define SEPIA_TOOLS_JPEG_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/image.h"

namespace sepia {

constexpr int kDefaultJpegQuality = 92;

// True when `data` starts with a JPEG start-of-image marker.
bool LooksLikeJpeg(const uint8_t* data, std::size_t size);

// Decodes a whole JPEG file held in memory; grey becomes RGB. Any damage
// libjpeg notices (a truncated file, corrupt data) fails the image rather
// than leaving grey areas. Keeps the ICC profile and the EXIF block.
// Throws ImageError.
Image DecodeJpeg(const uint8_t* data, std::size_t size);

// DecodeJpeg with a limit on the declared size and a report of rows done.
Image DecodeJpegWith(const uint8_t* data, std::size_t size, const DecodeOptions& options);

// The size the JPEG at the current position of `file` declares, from the
// markers before its first scan. Throws ImageError.
ImageSize ProbeJpeg(std::FILE* file);

// Writes the colour of `image` to `file` at `quality` (1 to 100) with its
// ICC profile and its EXIF block. JPEG has no alpha: the fourth byte is
// dropped. Throws ImageError.
void EncodeJpeg(const Image& image, int quality, std::FILE* file);

}  // namespace sepia

#endif  // SEPIA_TOOLS_JPEG_CODEC_H_
