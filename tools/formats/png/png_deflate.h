// PNG's image data made on several threads as its rows come: rows filtered
// as libpng would filter them and compressed in parts of a few megabytes,
// each part on its own, joined into one zlib stream whose bytes depend
// neither on the threads nor on how the rows are handed over.
#ifndef SEPIA_TOOLS_FORMATS_PNG_PNG_DEFLATE_H_
#define SEPIA_TOOLS_FORMATS_PNG_PNG_DEFLATE_H_

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tools/image.h"

namespace sepia {

// One part of the image data: its rows filtered and compressed on their own.
struct DeflatePart {
  std::unique_ptr<uint8_t[]> bytes;  // compressed: `size` of them
  std::size_t size = 0;
  std::size_t room = 0;      // what zlib may fill so far
  std::size_t capacity = 0;  // of `bytes`
  uLong adler = 1;
  std::size_t raw_bytes = 0;
  bool last = false;  // ends the stream
};

// The image data of one image `width` x `height` (RGB, or RGBA with alpha)
// at zlib `level`, as raw deflate parts in order, made by up to `threads`
// threads from the rows as they come. A part's rows wait until it is whole;
// a part's first row is filtered against the row above it.
class PartDeflater {
 public:
  PartDeflater(int32_t width, int32_t height, bool has_alpha, int level, int threads);

  // Takes the next `count` rows (blue, green, red, alpha; rows without
  // gaps) and gives `take` the parts they complete, in order, a few at a
  // time as they are made. Throws ImageError, and what `take` throws.
  void Add(const uint8_t* rows, int32_t count, const std::function<void(const DeflatePart&)>& take);

  // Whether every row has been added.
  bool done() const { return added_ == height_; }

 private:
  const int32_t width_, height_;
  const bool has_alpha_;
  const int level_, threads_;
  const int32_t rows_per_part_;
  const std::size_t stride_;  // bytes of a row as added
  int32_t added_ = 0;         // rows added so far
  int32_t part_first_ = 0;    // the first row of the part not yet whole
  Pixels pending_;            // rows [part_first_, added_)
  std::vector<uint8_t> prior_;  // row part_first_ - 1, when there is one
};

// The most that a PartDeflater for rows of `width` pixels on `threads`
// threads holds: the rows of a part not yet whole and, for each thread, a
// part's compressed bytes, zlib's state and the rows it filters.
uint64_t PartDeflaterBytes(uint64_t width, int threads);

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_PNG_PNG_DEFLATE_H_
