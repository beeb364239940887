// PNG's image data made on several threads as its rows come: rows filtered
// as libpng would filter them and compressed in parts of a few megabytes,
// each part on its own, joined into one zlib stream whose bytes depend
// neither on the threads nor on how the rows are handed over.
#ifndef SEPIA_TOOLS_FORMATS_PNG_PNG_DEFLATE_H_
#define SEPIA_TOOLS_FORMATS_PNG_PNG_DEFLATE_H_

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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
// at zlib `level`, as raw deflate parts in order, made from the rows as they
// come: with `threads` above 1, on as many threads of its own, while the
// caller goes on; else on the caller's. A part's rows wait, copied, until it
// is whole; its first row is filtered against the row above it.
class PartDeflater {
 public:
  using Take = std::function<void(const DeflatePart&)>;

  PartDeflater(int32_t width, int32_t height, bool has_alpha, int level, int threads);
  ~PartDeflater();
  PartDeflater(const PartDeflater&) = delete;
  PartDeflater& operator=(const PartDeflater&) = delete;

  // Takes the next `count` rows (blue, green, red, alpha; rows without
  // gaps) and gives `take` the parts made so far, in order; waits for the
  // oldest when a part per thread is in the making. Throws ImageError, and
  // what `take` throws.
  void Add(const uint8_t* rows, int32_t count, const Take& take);

  // Waits for the parts still in the making, every row added, and gives
  // them to `take`. Throws as Add does, and std::logic_error when rows are
  // missing.
  void Finish(const Take& take);

 private:
  struct Job;

  // Queues the part being filled, now whole, or makes it at once.
  void Submit();
  // Gives `take` the parts made, oldest first, waiting while more than
  // `keep` are queued.
  void TakeMade(const Take& take, std::size_t keep);
  // What each thread of its own does: make the parts queued, in turn.
  void Work();

  const int32_t width_, height_;
  const bool has_alpha_;
  const int level_;
  const int32_t rows_per_part_;
  const std::size_t stride_;      // bytes of a row as added
  int32_t added_ = 0;             // rows added so far
  std::unique_ptr<Job> filling_;  // the part whose rows are being added
  std::vector<uint8_t> prior_;    // the last row of the part before it
  std::mutex mutex_;
  std::condition_variable queued_, made_;
  std::deque<std::unique_ptr<Job>> given_;  // queued or made, not yet taken, in order
  std::deque<Job*> waiting_;                // queued, not yet begun
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The most that a PartDeflater for rows of `width` pixels on `threads`
// threads holds: the rows of the part being filled and, for each part in the
// making or made (a part per thread, and one more), its rows, its
// compressed bytes, zlib's state and the rows it filters.
uint64_t PartDeflaterBytes(uint64_t width, int threads);

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_PNG_PNG_DEFLATE_H_
