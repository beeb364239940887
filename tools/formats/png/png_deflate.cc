#include "tools/formats/png/png_deflate.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "tone/worker_pool.h"

namespace sepia {
namespace {

// Raw bytes of rows in each part of the image data compressed on its own:
// large enough that the seams cost nothing measurable in size.
constexpr std::size_t kPartBytes = std::size_t{4} << 20;

// Row `y` of `image` in PNG's byte order: red, green, blue (and alpha).
void PackRow(const Image& image, int32_t y, uint8_t* out) {
  const std::size_t width = static_cast<std::size_t>(image.width);
  const uint8_t* in = image.pixels.get() + 4 * width * static_cast<std::size_t>(y);
  const int channels = image.has_alpha ? 4 : 3;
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

// Compresses `size` bytes at `in` into `out` (from `*produced` on), as part
// of a raw deflate stream, with `flush`. False when zlib fails.
bool Deflate(z_stream* z, const uint8_t* in, std::size_t size, int flush, std::vector<uint8_t>* out,
             std::size_t* produced) {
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
      if (out->size() - *produced < 64) {
        out->resize(std::max<std::size_t>(out->size() * 2, 1 << 16));
      }
      z->next_out = out->data() + *produced;
      z->avail_out = static_cast<uInt>(std::min(kMaxStep, out->size() - *produced));
      status = deflate(z, step_flush);
      *produced = static_cast<std::size_t>(z->next_out - out->data());
      if (status == Z_STREAM_ERROR) return false;
    } while (z->avail_out == 0 || (step_flush == Z_FINISH && status != Z_STREAM_END));
    consumed += step - z->avail_in;
    done = end && z->avail_in == 0;
  }
  return true;
}

// Filters and compresses rows [first, last) of `image` into `part`, as the
// next piece of a raw deflate stream: ended by a sync flush (byte-aligned,
// so that the next piece may follow), or by the final block. Each row goes
// to zlib as it is filtered, so a part holds only its compressed bytes.
bool MakePart(const Image& image, int32_t first, int32_t last, int level, bool final,
              DeflatePart* part) {
  const std::size_t bpp = image.has_alpha ? 4 : 3;
  const std::size_t n = bpp * static_cast<std::size_t>(image.width);
  std::vector<uint8_t> prior(n, 0), row(n), scratch(5 * n), filtered;
  filtered.reserve(n + 1);
  z_stream z{};
  const int strategy = level == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED;
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return false;
  std::size_t produced = 0;
  bool ok = true;
  if (first > 0) PackRow(image, first - 1, prior.data());
  for (int32_t y = first; ok && y < last; ++y) {
    PackRow(image, y, row.data());
    filtered.clear();
    if (level == 0) {  // nothing to gain from filtering what is not compressed
      filtered.push_back(0);
      filtered.insert(filtered.end(), row.begin(), row.end());
    } else {
      FilterRow(row.data(), prior.data(), n, bpp, scratch.data(), &filtered);
    }
    part->raw_bytes += filtered.size();
    part->adler = adler32_z(part->adler, filtered.data(), filtered.size());
    const int flush = y + 1 < last ? Z_NO_FLUSH : final ? Z_FINISH : Z_SYNC_FLUSH;
    ok = Deflate(&z, filtered.data(), filtered.size(), flush, &part->deflated, &produced);
    std::swap(prior, row);
  }
  deflateEnd(&z);
  part->deflated.resize(produced);
  part->deflated.shrink_to_fit();  // all parts are held until written: keep only their bytes
  return ok;
}

}  // namespace

std::vector<DeflatePart> FilterAndDeflate(const Image& image, int level, int threads,
                                          const RowsDone& rows_done) {
  const std::size_t row_bytes =
      (image.has_alpha ? 4 : 3) * static_cast<std::size_t>(image.width) + 1;
  const int32_t rows_per_part =
      static_cast<int32_t>(std::clamp<std::size_t>(kPartBytes / row_bytes, 1, INT32_MAX));
  const int32_t count = (image.height - 1) / rows_per_part + 1;
  std::vector<DeflatePart> parts(static_cast<std::size_t>(count));
  std::mutex progress;
  int32_t rows_made = 0;
  ForEachIndex(parts.size(), threads, HelperLimit::kAsAsked, [&](std::size_t i) {
    const int32_t first = static_cast<int32_t>(i) * rows_per_part;
    const int32_t last = static_cast<int32_t>(
        std::min<int64_t>(image.height, static_cast<int64_t>(first) + rows_per_part));
    if (!MakePart(image, first, last, level, i + 1 == parts.size(), &parts[i])) {
      throw ImageError("cannot write PNG: compression failed");
    }
    if (rows_done) {
      const std::lock_guard<std::mutex> lock(progress);
      rows_made += last - first;
      ReportRows(rows_done, rows_made, image.height, 1);
    }
  });
  return parts;
}
}  // namespace sepia
