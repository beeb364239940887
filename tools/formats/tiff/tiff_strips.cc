#include "tools/formats/tiff/tiff_strips.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tone/worker_pool.h"

namespace sepia {
namespace {

// Where a strip's own handle writes: a file in memory.
struct Sink {
  std::vector<uint8_t> bytes;
  std::size_t offset = 0;
  char message[256] = "";
};

tmsize_t SinkRead(thandle_t, void*, tmsize_t) { return 0; }

tmsize_t SinkWrite(thandle_t handle, void* buffer, tmsize_t length) {
  auto* s = static_cast<Sink*>(handle);
  const std::size_t n = static_cast<std::size_t>(length);
  if (s->bytes.size() < s->offset + n) s->bytes.resize(s->offset + n);
  std::memcpy(s->bytes.data() + s->offset, buffer, n);
  s->offset += n;
  return length;
}

toff_t SinkSeek(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<Sink*>(handle);
  const std::size_t base = whence == SEEK_SET   ? 0
                           : whence == SEEK_CUR ? s->offset
                                                : s->bytes.size();
  s->offset = base + static_cast<std::size_t>(offset);
  return s->offset;
}

int SinkClose(thandle_t) { return 0; }

toff_t SinkSize(thandle_t handle) { return static_cast<Sink*>(handle)->bytes.size(); }

int OnError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* s = static_cast<Sink*>(user);
  if (s->message[0] == '\0') std::vsnprintf(s->message, sizeof(s->message), format, args);
  return 1;
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A strip's handle is dropped without a directory: only its strip is wanted.
struct Cleanup {
  void operator()(TIFF* tif) const { TIFFCleanup(tif); }
};

[[noreturn]] void Fail(const Sink& sink) {
  throw ImageError(std::string("cannot encode TIFF: ") +
                   (sink.message[0] != '\0' ? sink.message : "cannot compress a strip"));
}

// Compresses `rows` packed rows at `packed` (which the codec may change) as
// one strip of `format`: the bytes of the strip as the file holds them.
std::vector<uint8_t> CompressStrip(const TiffStripFormat& format, uint8_t* packed, uint32_t rows) {
  Sink sink;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) throw ImageError("out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(opts, OnError, &sink);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, OnWarning, &sink);
  // BigTIFF, so that any strip fits; its strips hold the same bytes.
  const std::unique_ptr<TIFF, Cleanup> tif(TIFFClientOpenExt("strip", "w8", &sink, SinkRead,
                                                             SinkWrite, SinkSeek, SinkClose,
                                                             SinkSize, nullptr, nullptr, opts));
  TIFFOpenOptionsFree(opts);
  if (tif == nullptr) Fail(sink);
  TIFF* t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, format.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, format.samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (format.samples == 4) {
    const uint16_t kind = EXTRASAMPLE_UNASSALPHA;  // the codec ignores the kind
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  TIFFSetField(t, TIFFTAG_COMPRESSION, format.compression);
  if (format.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, format.predictor);
  const tmsize_t size = static_cast<tmsize_t>(rows) * format.samples * format.width;
  if (TIFFWriteEncodedStrip(t, 0, packed, size) < 0) Fail(sink);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  if (TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) != 1 ||
      TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) != 1 || offsets == nullptr ||
      counts == nullptr || offsets[0] + counts[0] > sink.bytes.size()) {
    Fail(sink);
  }
  const auto begin = sink.bytes.begin() + static_cast<std::ptrdiff_t>(offsets[0]);
  return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(counts[0]));
}

// Packs `count` pixels at `in` (blue, green, red, alpha) as red, green, blue
// and, with 4 `samples`, alpha.
void PackPixels(const uint8_t* in, std::size_t count, uint16_t samples, uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i, in += 4, out += samples) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    if (samples == 4) out[3] = in[3];
  }
}

// One strip of a call: its rows, where they come from, and its bytes.
struct Strip {
  uint32_t index = 0;
  uint32_t rows = 0;
  const uint8_t* pixels = nullptr;  // its rows in the caller's pixels, or
  std::vector<uint8_t> packed;      // packed already (rows kept from before)
  std::vector<uint8_t> compressed;
};

}  // namespace

TiffStripEncoder::TiffStripEncoder(const TiffStripFormat& format, int threads, TiffStripWrite write)
    : format_(format), threads_(std::max(1, threads)), write_(std::move(write)) {}

std::size_t TiffStripEncoder::RowBytes() const {
  return static_cast<std::size_t>(format_.samples) * format_.width;
}

bool TiffStripEncoder::Write(const uint8_t* pixels, uint32_t count, const RowsDone& rows_done) {
  const std::size_t width = format_.width;
  const std::size_t row_bytes = RowBytes();
  count = std::min(count, format_.height - rows_taken_);
  auto rows_of_strip = [&](uint32_t first) {
    return std::min(kTiffRowsPerStrip, format_.height - first);
  };
  std::vector<Strip> strips;
  uint32_t taken = 0;  // of the `count` rows
  // The rows kept from before, with the next ones: a strip when complete.
  if (const uint32_t held = rows_taken_ % kTiffRowsPerStrip; held > 0) {
    const uint32_t first = rows_taken_ - held;
    taken = std::min(rows_of_strip(first) - held, count);
    pending_.resize((held + taken) * row_bytes);
    PackPixels(pixels, taken * width, format_.samples, pending_.data() + held * row_bytes);
    rows_taken_ += taken;
    if (held + taken == rows_of_strip(first)) {
      Strip strip;
      strip.index = first / kTiffRowsPerStrip;
      strip.rows = held + taken;
      strip.packed = std::move(pending_);
      pending_.clear();
      strips.push_back(std::move(strip));
    }
  }
  // Whole strips straight from the pixels.
  while (taken < count && count - taken >= rows_of_strip(rows_taken_)) {
    Strip strip;
    strip.index = rows_taken_ / kTiffRowsPerStrip;
    strip.rows = rows_of_strip(rows_taken_);
    strip.pixels = pixels + 4 * width * taken;
    taken += strip.rows;
    rows_taken_ += strip.rows;
    strips.push_back(std::move(strip));
  }
  // The start of the next strip, kept.
  if (taken < count) {
    pending_.resize((count - taken) * row_bytes);
    PackPixels(pixels + 4 * width * taken, (count - taken) * width, format_.samples,
               pending_.data());
    rows_taken_ += count - taken;
  }
  // Each strip is written as soon as those before it are, by the thread that
  // completes the run; a thread does not start a strip more than a window
  // ahead of the next to write, so that the compressed strips held do not
  // grow with the rows given, and no thread waits for a whole batch.
  const std::size_t window = 2 * static_cast<std::size_t>(threads_);
  std::mutex mutex;
  std::condition_variable written;
  std::size_t next = 0;  // the next strip to write
  std::vector<bool> compressed(strips.size(), false);
  bool refused = false;
  std::exception_ptr error;
  ForEachIndex(strips.size(), threads_, HelperLimit::kAsAsked, [&](std::size_t i) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      written.wait(lock, [&] { return i < next + window || refused || error; });
      if (refused || error) return;
    }
    Strip& strip = strips[i];
    try {
      if (strip.pixels != nullptr) {
        strip.packed.resize(strip.rows * row_bytes);
        PackPixels(strip.pixels, strip.rows * width, format_.samples, strip.packed.data());
      }
      strip.compressed = CompressStrip(format_, strip.packed.data(), strip.rows);
      strip.packed = std::vector<uint8_t>();
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex);
      if (!error) error = std::current_exception();
      written.notify_all();
      return;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    compressed[i] = true;
    for (; next < strips.size() && compressed[next] && !refused; ++next) {
      Strip& done = strips[next];
      refused = !write_(done.index, done.compressed);
      done.compressed = std::vector<uint8_t>();
      const uint32_t rows = done.index * kTiffRowsPerStrip + done.rows;
      ReportRows(rows_done, static_cast<int32_t>(rows), static_cast<int32_t>(format_.height), 1);
    }
    written.notify_all();
  });
  if (error) std::rethrow_exception(error);
  if (refused) return false;
  return true;
}

}  // namespace sepia
