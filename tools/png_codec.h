// PNG through libpng: any bit depth and colour type in, 8-bit RGB(A) out.
#ifndef SEPIA_TOOLS_PNG_CODEC_H_
#define SEPIA_TOOLS_PNG_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tools/image.h"

namespace sepia {

// True when `data` starts with the PNG signature.
bool LooksLikePng(const uint8_t* data, std::size_t size);

// Decodes a whole PNG file held in memory. Grey, palette and low-bit images
// are expanded to RGB, transparency to alpha; 16-bit samples are scaled to
// 8 bits. Keeps the ICC profile and the EXIF block. Throws ImageError.
Image DecodePng(const uint8_t* data, std::size_t size);

// DecodePng with a limit on the declared size and a report of rows done.
// Non-interlaced images are decoded row by row into the pixels.
Image DecodePngWith(const uint8_t* data, std::size_t size, const DecodeOptions& options);

// The size the PNG at the current position of `file` declares, from its
// header alone. Throws ImageError.
ImageSize ProbePng(std::FILE* file);

// Writes `image` to `file` as 8-bit RGB, or RGBA when it has alpha, with its
// ICC profile and EXIF block. Throws ImageError.
void EncodePng(const Image& image, std::FILE* file);

}  // namespace sepia

#endif  // SEPIA_TOOLS_PNG_CODEC_H_
