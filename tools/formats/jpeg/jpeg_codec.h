// JPEG through libjpeg-turbo: baseline and progressive in, baseline out.
#ifndef SEPIA_TOOLS_FORMATS_JPEG_JPEG_CODEC_H_
#define SEPIA_TOOLS_FORMATS_JPEG_JPEG_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/formats/file_format.h"
#include "tools/image.h"

namespace sepia {

// True when `data` starts with a JPEG start-of-image marker.
bool LooksLikeJpeg(const uint8_t* data, std::size_t size);

// Decodes a whole JPEG file held in memory; grey becomes RGB. Damage
// libjpeg notices in the image data (a truncated file, corrupt data) fails
// the image rather than leaving grey areas; damage outside it (junk before
// a marker) is named in read_notes. Keeps the ICC profile, the EXIF block,
// XMP, comments, the JFIF density, the chroma subsampling and what follows
// the end-of-image marker. Throws ImageError.
Image DecodeJpeg(const uint8_t* data, std::size_t size);

// DecodeJpeg with a limit on the declared size and a report of rows done.
Image DecodeJpegWith(const uint8_t* data, std::size_t size, const DecodeOptions& options);

// The size the JPEG at the start of `file` declares, from the markers
// before its first scan, and what decoding it takes beyond its pixels. Any
// JPEG but CMYK is read in strips (in order): the decoder keeps a band of
// rows or, for a progressive file, the coefficients of the whole image.
// Throws ImageError.
ImageSize ProbeJpeg(std::FILE* file);

// The subsampling a JPEG of `image` gets without a choice of the user's:
// the source JPEG's, else 4:4:4 at quality 90 and above and 4:2:0 below.
ChromaSubsampling DefaultSubsampling(const Image& image, int quality);

// Writes the colour of `image` to `file` at `quality` (1 to 100) with
// `subsampling` (DefaultSubsampling when not given) and the metadata JPEG
// can hold: ICC profile, EXIF (its thumbnail dropped, or all but the
// orientation, when it exceeds a segment), XMP, comments (and PNG "Comment"
// text), density, and after the end-of-image marker the source JPEG's
// trailer, untoned. JPEG has no alpha: the fourth byte is dropped. Returns
// what was left out, for the user. Tells `rows_done` how far it has got.
// Throws ImageError.
std::vector<std::string> EncodeJpeg(const Image& image, int quality, std::FILE* file,
                                    std::optional<ChromaSubsampling> subsampling = std::nullopt,
                                    const RowsDone& rows_done = {});

// The JPEG row of the table of formats: names, signature, coder, save options.
FormatEntry JpegFormat();

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_JPEG_JPEG_CODEC_H_
