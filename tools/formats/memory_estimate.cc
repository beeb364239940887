#include "tools/formats/memory_estimate.h"

#include <algorithm>
#include <optional>

#include "tools/formats/file_formats.h"
#include "tools/formats/png/png_deflate.h"
#include "tools/formats/tiff/tiff_strips.h"

namespace sepia {
namespace {

// Metadata, the EXIF thumbnail toned and re-encoded, codec structures.
constexpr uint64_t kMargin = uint64_t{4} << 20;

// A whole encoded file held in memory: output that may be as large as the
// pixels (deflate of noise), in a buffer grown by doubling.
uint64_t WholeFileBytes(uint64_t pixels) {
  return 2 * (4 * pixels + pixels / 64 + (uint64_t{64} << 10));
}

// What the encoder of `format` takes beyond the pixels, for `pixels` pixels
// in rows of `width`, and holds of its output in memory. The constants are
// measured peaks of noisy images (which compress worst) with room to spare.
uint64_t EncodeBytes(FileFormat format, int threads, uint64_t width, uint64_t pixels) {
  switch (format) {
    case FileFormat::kPng:
      // Written as its parts are compressed, whole image or strips alike:
      // the rows of a part not yet whole and a part in the making per thread.
      return PartDeflaterBytes(width, threads);
    case FileFormat::kJpeg:
      return 64 * width + (uint64_t{2} << 20);  // a band of rows
    case FileFormat::kTiff: {
      // Written to the file as it goes. Each thread compressing a strip
      // holds its rows packed, the compressed strip as it grows and its
      // copy, and the codec's state, and two compressed strips may wait for
      // those before them; the start of the next strip is kept.
      const uint64_t strip = 4 * uint64_t{kTiffRowsPerStrip} * width;
      return static_cast<uint64_t>(std::max(threads, 1)) * (5 * strip + (uint64_t{1} << 20)) +
             strip;
    }
    case FileFormat::kWebp:
      // The encoder's ARGB and YUV copies, its analysis and the output. The
      // lossy encoder compresses an alpha plane losslessly, which takes as
      // much as lossless output, and the header does not say whether the
      // image has one.
      return 40 * pixels + (uint64_t{2} << 20);
    case FileFormat::kRaw:
      return 0;
  }
  return WholeFileBytes(pixels);
}

}  // namespace

uint64_t ConversionBytes(const ImageHeader& header, const std::string& output, int threads,
                         std::optional<FileFormat> stdout_format, bool in_strips) {
  const uint64_t width = header.size.width;
  // The first page's pixels and those of the pages or frames after it, all
  // encoded, and all held at once unless a strip at a time.
  const uint64_t pixels = width * header.size.height + header.size.later_pages_bytes / 4;
  const uint64_t strip_rows = std::min<uint64_t>(
      header.size.height, static_cast<uint64_t>(StripRows(header.size.width, threads)));
  // In strips, one strip is filled while the one before is written.
  const uint64_t held = in_strips ? 2 * 4 * width * strip_rows : 4 * pixels;
  const bool standard_output = output == "-";
  const std::optional<FileFormat> format =
      standard_output ? stdout_format : FormatFromExtension(output);
  uint64_t writing = EncodeBytes(format.value_or(FileFormat::kTiff), threads, width, pixels);
  // Standard output gets the whole file encoded in memory first.
  if (standard_output) writing += WholeFileBytes(pixels);
  const uint64_t reading = (header.file_held ? header.file_bytes : 0) + header.size.work_bytes;
  if (in_strips) return held + reading + writing + kMargin;
  return held + std::max(reading, writing) + kMargin;
}

}  // namespace sepia
