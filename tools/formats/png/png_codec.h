// PNG through libpng: any bit depth and colour type in, 8-bit RGB(A) out.
#ifndef SEPIA_TOOLS_FORMATS_PNG_PNG_CODEC_H_
#define SEPIA_TOOLS_FORMATS_PNG_PNG_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/formats/file_format.h"
#include "tools/image.h"

namespace sepia {

// True when `data` starts with the PNG signature.
bool LooksLikePng(const uint8_t* data, std::size_t size);

// Decodes a whole PNG file held in memory. Grey, palette and low-bit images
// are expanded to RGB, transparency to alpha; 16-bit samples are scaled to
// 8 bits. An APNG gives its frames, each the whole canvas with its duration,
// and its play count. Keeps the ICC profile, the EXIF block, XMP, text
// chunks, pHYs and tIME. Throws ImageError.
Image DecodePng(const uint8_t* data, std::size_t size);

// DecodePng with a limit on the declared size and a report of rows done.
// Non-interlaced images are decoded row by row into the pixels.
Image DecodePngWith(const uint8_t* data, std::size_t size, const DecodeOptions& options);

// The size the PNG at the current position of `file` declares, from its
// header and its chunks' headers; in order (read in strips) when it is not
// interlaced, not animated, and every chunk the decoder keeps comes before
// the image data. Throws ImageError.
ImageSize ProbePng(std::FILE* file);

struct PngSettings {
  int compression = kDefaultPngCompression;  // zlib level 0 (none) to 9 (smallest)
  int threads = 1;                           // compressing parts of the image at once
};

// Writes `image` to `file` as 8-bit RGB, or RGBA when it has alpha, with its
// ICC profile, EXIF block, XMP (iTXt XML:com.adobe.xmp), text chunks, JPEG
// comments (as "Comment" text), density (pHYs) and tIME; an animation as an
// APNG of its frames, each the whole canvas, with their durations. Each row
// gets the filter libpng's heuristic would choose; the image is compressed
// in parts of a few megabytes, several at a time, as one zlib stream: the
// bytes are those of the format's strip writer, whatever the number of
// threads. Returns what was left out, for the user. Throws ImageError.
std::vector<std::string> EncodePng(const Image& image, std::FILE* file,
                                   const PngSettings& settings = {});

// The PNG row of the table of formats: names, signature, coder, save options.
FormatEntry PngFormat();

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_PNG_PNG_CODEC_H_
