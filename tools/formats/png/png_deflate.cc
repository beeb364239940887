#include "tools/formats/png/png_deflate.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "tone/worker_pool.h"

namespace sepia {
namespace {

// Raw bytes of rows in each part of the image data compressed on its own:
// large enough that the seams cost nothing measurable in size.
constexpr std::size_t kPartBytes = std::size_t{4} << 20;

// Rows of `width` pixels of `bpp` bytes in each part: about kPartBytes of
// filtered data, at least one row.
int32_t RowsPerPart(uint64_t width, uint64_t bpp) {
  return static_cast<int32_t>(std::clamp<uint64_t>(kPartBytes / (bpp * width + 1), 1, INT32_MAX));
}

// A row of `width` pixels in PNG's byte order: red, green, blue (and alpha).
void PackRow(const uint8_t* in, std::size_t width, bool has_alpha, uint8_t* out) {
  const int channels = has_alpha ? 4 : 3;
  for (std::size_t x = 0; x < width; ++x, in += 4, out += channels) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    if (channels == 4) out[3] = in[3];
  }
}

int Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Appends the filter type and the filtered `row` (with `prior`, the row
// above, and `bpp` bytes per pixel) to `out`: of the five filters, the one
// whose bytes, read as signed, have the smallest sum of magnitudes, as
// libpng chooses. `scratch` holds 5 rows.
void FilterRow(const uint8_t* row, const uint8_t* prior, std::size_t n, std::size_t bpp,
               uint8_t* scratch, std::vector<uint8_t>* out) {
  uint8_t* f[5];
  for (int t = 0; t < 5; ++t) f[t] = scratch + t * n;
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int b = prior[i];
    const int c = i >= bpp ? prior[i - bpp] : 0;
    f[0][i] = row[i];
    f[1][i] = static_cast<uint8_t>(row[i] - a);
    f[2][i] = static_cast<uint8_t>(row[i] - b);
    f[3][i] = static_cast<uint8_t>(row[i] - ((a + b) >> 1));
    f[4][i] = static_cast<uint8_t>(row[i] - Paeth(a, b, c));
  }
  int best = 0;
  uint64_t best_sum = UINT64_MAX;
  for (int t = 0; t < 5; ++t) {
    uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += f[t][i] < 128 ? f[t][i] : 256 - f[t][i];
    if (sum < best_sum) {
      best_sum = sum;
      best = t;
    }
  }
  out->push_back(static_cast<uint8_t>(best));
  out->insert(out->end(), f[best], f[best] + n);
}

// Compresses `size` bytes at `in` into `part` (after what it holds), as
// part of a raw deflate stream, with `flush`. The room zlib is given grows by
// doubling from 64 KiB, whatever the buffer's capacity: zlib's stored blocks
// (level 0) depend on it. False when zlib fails.
bool Deflate(z_stream* z, const uint8_t* in, std::size_t size, int flush, DeflatePart* part) {
  constexpr std::size_t kMaxStep = std::size_t{1} << 30;  // avail_in and avail_out are 32-bit
  std::size_t consumed = 0;
  for (bool done = false; !done;) {
    const std::size_t step = std::min(kMaxStep, size - consumed);
    const bool end = consumed + step == size;
    const int step_flush = end ? flush : Z_NO_FLUSH;
    z->next_in = const_cast<Bytef*>(in + consumed);
    z->avail_in = static_cast<uInt>(step);
    int status;
    do {
      if (part->room - part->size < 64) {
        part->room = std::max<std::size_t>(part->room * 2, 1 << 16);
        if (part->room > part->capacity) {  // beyond the worst case foreseen
          std::unique_ptr<uint8_t[]> larger(new uint8_t[part->room]);
          if (part->size > 0) std::memcpy(larger.get(), part->bytes.get(), part->size);
          part->bytes = std::move(larger);
          part->capacity = part->room;
        }
      }
      z->next_out = part->bytes.get() + part->size;
      z->avail_out = static_cast<uInt>(std::min(kMaxStep, part->room - part->size));
      status = deflate(z, step_flush);
      part->size = static_cast<std::size_t>(z->next_out - part->bytes.get());
      if (status == Z_STREAM_ERROR) return false;
    } while (z->avail_out == 0 || (step_flush == Z_FINISH && status != Z_STREAM_END));
    consumed += step - z->avail_in;
    done = end && z->avail_in == 0;
  }
  return true;
}

// Filters and compresses rows [first, last) of an image `width` pixels
// wide, row `y` at `row(y)` (blue, green, red, alpha), into `part`, as the
// next piece of a raw deflate stream: ended by a sync flush (byte-aligned,
// so that the next piece may follow), or by the final block. Each row goes
// to zlib as it is filtered, so a part holds only its compressed bytes.
template <typename RowAt>
bool MakePart(const RowAt& row, int32_t width, bool has_alpha, int32_t first, int32_t last,
              int level, bool final, DeflatePart* part) {
  const std::size_t bpp = has_alpha ? 4 : 3;
  const std::size_t n = bpp * static_cast<std::size_t>(width);
  std::vector<uint8_t> prior(n, 0), packed(n), scratch(5 * n), filtered;
  filtered.reserve(n + 1);
  z_stream z{};
  const int strategy = level == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED;
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return false;
  // A buffer for the worst case at once, so that it is never copied to grow;
  // its pages are taken only as the bytes fill them.
  const std::size_t worst = deflateBound(&z, static_cast<uLong>(last - first) * (n + 1)) + 1024;
  part->capacity = 2 * worst + 256;  // the doubling room may reach twice what it holds
  part->bytes.reset(new uint8_t[part->capacity]);
  bool ok = true;
  if (first > 0) PackRow(row(first - 1), static_cast<std::size_t>(width), has_alpha, prior.data());
  for (int32_t y = first; ok && y < last; ++y) {
    PackRow(row(y), static_cast<std::size_t>(width), has_alpha, packed.data());
    filtered.clear();
    if (level == 0) {  // nothing to gain from filtering what is not compressed
      filtered.push_back(0);
      filtered.insert(filtered.end(), packed.begin(), packed.end());
    } else {
      FilterRow(packed.data(), prior.data(), n, bpp, scratch.data(), &filtered);
    }
    part->raw_bytes += filtered.size();
    part->adler = adler32_z(part->adler, filtered.data(), filtered.size());
    const int flush = y + 1 < last ? Z_NO_FLUSH : final ? Z_FINISH : Z_SYNC_FLUSH;
    ok = Deflate(&z, filtered.data(), filtered.size(), flush, part);
    std::swap(prior, packed);
  }
  deflateEnd(&z);
  part->last = final;
  return ok;
}

}  // namespace

// A part of the image data: rows [first, last), copied, after the row above
// them when there is one; and what they make.
struct PartDeflater::Job {
  int32_t first = 0, last = 0;
  Pixels rows;
  int32_t filled = 0;  // rows copied so far
  DeflatePart part;
  bool made = false, failed = false;

  // Row `y` as copied.
  const uint8_t* Row(int32_t y, std::size_t stride) const {
    return rows.get() + static_cast<std::size_t>(y - first + (first > 0 ? 1 : 0)) * stride;
  }
  void Make(int32_t width, bool has_alpha, int level, int32_t height, std::size_t stride) {
    try {
      failed = !MakePart([&](int32_t y) { return Row(y, stride); }, width, has_alpha, first, last,
                         level, last == height, &part);
    } catch (...) {  // out of memory
      failed = true;
    }
    rows.reset();  // only the compressed bytes stay until taken
  }
};

PartDeflater::PartDeflater(int32_t width, int32_t height, bool has_alpha, int level, int threads)
    : width_(width),
      height_(height),
      has_alpha_(has_alpha),
      level_(level),
      rows_per_part_(RowsPerPart(static_cast<uint64_t>(width), has_alpha ? 4 : 3)),
      stride_(4 * static_cast<std::size_t>(width)) {
  // A thread that cannot be started leaves its share to the others, or to
  // the caller.
  for (int i = 0; threads > 1 && i < std::min(threads, kMaxPoolThreads); ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

PartDeflater::~PartDeflater() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void PartDeflater::Work() {
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      job = waiting_.front();
      waiting_.pop_front();
    }
    job->Make(width_, has_alpha_, level_, height_, stride_);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job->made = true;
    }
    made_.notify_all();
  }
}

void PartDeflater::Submit() {
  prior_.assign(filling_->Row(filling_->last - 1, stride_),
                filling_->Row(filling_->last - 1, stride_) + stride_);
  Job* job = filling_.get();
  if (threads_.empty()) {
    job->Make(width_, has_alpha_, level_, height_, stride_);
    job->made = true;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  given_.push_back(std::move(filling_));
  if (!threads_.empty()) waiting_.push_back(job);
  queued_.notify_one();
}

void PartDeflater::TakeMade(const Take& take, std::size_t keep) {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (given_.empty()) return;
      if (!given_.front()->made) {
        if (given_.size() <= keep) return;
        made_.wait(lock, [&] { return given_.front()->made; });
      }
      job = std::move(given_.front());
      given_.pop_front();
    }
    if (job->failed) throw ImageError("cannot write PNG: compression failed");
    take(job->part);
  }
}

void PartDeflater::Add(const uint8_t* rows, int32_t count, const Take& take) {
  if (count < 0 || count > height_ - added_) throw std::logic_error("rows beyond the image");
  for (int32_t done = 0; done < count;) {
    if (!filling_) {
      filling_ = std::make_unique<Job>();
      filling_->first = added_;
      filling_->last = static_cast<int32_t>(
          std::min<int64_t>(height_, static_cast<int64_t>(added_) + rows_per_part_));
      const bool above = added_ > 0;
      filling_->rows = AllocateRows(static_cast<uint32_t>(width_),
                                    static_cast<uint32_t>(filling_->last - added_ + above));
      if (above) std::memcpy(filling_->rows.get(), prior_.data(), stride_);
    }
    Job& job = *filling_;
    const int32_t copied = std::min(count - done, job.last - job.first - job.filled);
    std::memcpy(const_cast<uint8_t*>(job.Row(job.first + job.filled, stride_)),
                rows + static_cast<std::size_t>(done) * stride_,
                static_cast<std::size_t>(copied) * stride_);
    job.filled += copied;
    done += copied;
    added_ += copied;
    if (job.first + job.filled == job.last) {
      Submit();
      TakeMade(take, threads_.size());
    }
  }
}

void PartDeflater::Finish(const Take& take) {
  if (added_ != height_) throw std::logic_error("a PNG image ended before its last row");
  TakeMade(take, 0);
}

uint64_t PartDeflaterBytes(uint64_t width, int threads) {
  // Three bytes a pixel make the parts of the most rows, four the largest.
  const uint64_t rows = 4 * width * (static_cast<uint64_t>(RowsPerPart(width, 3)) + 1);
  const uint64_t raw = std::max<uint64_t>(kPartBytes, 4 * width + 1);
  const uint64_t part = rows                                     // its rows, copied
                        + raw + raw / 16 + (uint64_t{64} << 10)  // compressed, noise at worst
                        + 8 * 4 * width                          // filtered rows
                        + (uint64_t{1} << 20);                   // zlib's state
  // On the caller's thread alone, the part filled is the one made.
  if (threads <= 1) return 4 * width + part;
  return rows + 4 * width + (static_cast<uint64_t>(std::min(threads, kMaxPoolThreads)) + 1) * part;
}

}  // namespace sepia
