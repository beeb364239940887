#include "tools/formats/tiff/tiff_planes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tone/worker_pool.h"
#include "tools/formats/tiff/straight_alpha.h"

namespace sepia {
namespace {

// The largest contiguous strip read whole.
constexpr uint64_t kWholeStripBytes = uint64_t{16} << 20;
// The buffers of the threads that decode one image together stay within
// this, or within one thread's.
constexpr uint64_t kParallelBufferBytes = uint64_t{64} << 20;

// How the current directory stores a pixel.
struct Samples {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0;
  uint16_t per_pixel = 0;  // samples per pixel, extra ones included
  uint16_t colours = 0;    // 1 grey, 3 RGB
  bool alpha = false, associated = false, planar = false, is_signed = false;
  int planes() const { return planar ? colours + (alpha ? 1 : 0) : 1; }
};

Samples Describe(TIFF* tif) {
  Samples s;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &s.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &s.height);
  s.bits = Field16(tif, TIFFTAG_BITSPERSAMPLE);
  s.per_pixel = Field16(tif, TIFFTAG_SAMPLESPERPIXEL);
  const uint16_t photometric = Field16(tif, TIFFTAG_PHOTOMETRIC);
  s.colours = photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR ? 3 : 1;
  s.alpha = s.per_pixel > s.colours;
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  s.associated = s.alpha && extra_count > 0 && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  s.planar = Field16(tif, TIFFTAG_PLANARCONFIG) == PLANARCONFIG_SEPARATE;
  s.is_signed = Field16(tif, TIFFTAG_SAMPLEFORMAT) == SAMPLEFORMAT_INT;
  return s;
}

// Sample `i` of `block`, unsigned: a signed one offset by half the range,
// which for two's complement flips the top bit.
uint32_t Sample(const Samples& s, const uint8_t* block, std::size_t i) {
  uint32_t v = block[i];
  if (s.bits == 16) {
    uint16_t v16 = 0;
    std::memcpy(&v16, block + 2 * i, 2);  // libtiff gives native byte order
    v = v16;
  }
  if (s.is_signed) v ^= s.bits == 8 ? 0x80u : 0x8000u;
  return v;
}

// Reduced to 8 bits with rounding, as libpng's png_set_scale_16.
uint8_t Byte(const Samples& s, uint32_t v) {
  return static_cast<uint8_t>(s.bits == 8 ? v : (v * 255u + 32895u) >> 16);
}

// `count` pixels as blue, green, red, alpha at `out`; plane p's samples
// start at rows[p] (every sample in rows[0] when contiguous).
void ConvertPixels(const Samples& s, bool straighten, const uint8_t* const* rows, std::size_t count,
                   uint8_t* out) {
  const uint32_t max = s.bits == 8 ? 0xFF : 0xFFFF;
  const int used = s.colours + (s.alpha ? 1 : 0);
  for (std::size_t x = 0; x < count; ++x, out += 4) {
    uint32_t v[4] = {0, 0, 0, max};
    for (int c = 0; c < used; ++c) {
      v[c] = s.planar ? Sample(s, rows[c], x) : Sample(s, rows[0], x * s.per_pixel + c);
    }
    const uint32_t alpha = s.alpha ? v[s.colours] : max;
    if (straighten) {
      for (int c = 0; c < s.colours; ++c) v[c] = StraightColour(v[c], alpha, max);
    }
    out[2] = Byte(s, v[0]);
    out[1] = s.colours == 3 ? Byte(s, v[1]) : out[2];
    out[0] = s.colours == 3 ? Byte(s, v[2]) : out[2];
    out[3] = Byte(s, alpha);
  }
}

}  // namespace

uint16_t Field16(TIFF* tif, ttag_t tag) {
  uint16_t value = 0;
  TIFFGetFieldDefaulted(tif, tag, &value);
  return value;
}

bool ReadsTiffSamples(TIFF* tif) {
  const uint16_t photometric = Field16(tif, TIFFTAG_PHOTOMETRIC);
  const uint16_t format = Field16(tif, TIFFTAG_SAMPLEFORMAT);
  const uint16_t planar = Field16(tif, TIFFTAG_PLANARCONFIG);
  const Samples s = Describe(tif);
  return (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK) &&
         s.per_pixel >= s.colours && (s.bits == 8 || s.bits == 16) &&
         (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT) &&
         (planar == PLANARCONFIG_CONTIG || planar == PLANARCONFIG_SEPARATE);
}

namespace {

// The largest pixels of a strip or row of tiles a reader keeps between calls.
constexpr uint64_t kMostKeptBytes = uint64_t{256} << 20;

// How the current directory is cut into what libtiff decodes at once.
struct Blocks {
  bool direct = false;  // decoded here, else by the RGBA reader
  bool tiled = false;
  // A contiguous strip above kWholeStripBytes is read row by row, which
  // libtiff decodes as it goes, holding no whole decoded strip; other
  // strips are read as tiles as wide as the image, whole: libtiff decodes a
  // whole strip in one call several times faster than row by row.
  bool by_row = false;
  uint32_t width = 0, height = 0;
  tmsize_t bytes = 0;  // of one plane
  tmsize_t row_bytes = 0;
};

Blocks Cut(TIFF* tif, const Samples& s) {
  Blocks b;
  b.direct = ReadsTiffSamples(tif);
  b.tiled = TIFFIsTiled(tif) != 0;
  b.by_row = b.direct && !b.tiled && !s.planar && TIFFStripSize64(tif) > kWholeStripBytes;
  b.width = s.width;
  b.height = 1;
  if (b.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &b.width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &b.height);
  } else if (!b.by_row) {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &b.height);
    b.height = std::min(b.height, s.height);
  }
  b.bytes = b.tiled ? TIFFTileSize(tif) : b.by_row ? TIFFScanlineSize(tif) : TIFFStripSize(tif);
  b.row_bytes = b.tiled ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
  return b;
}

// The pixels of a strip or row of tiles, as a reader keeps them.
uint64_t KeptBytes(const Samples& s, const Blocks& b) {
  return b.by_row ? 0 : 4 * static_cast<uint64_t>(s.width) * b.height;
}

// What one thread decodes with: a handle and a block of every plane.
struct Decoder {
  TIFF* tif;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<const uint8_t*> rows;
};

// A strip or row of tiles to decode: its first row and where its pixels go.
struct Job {
  uint32_t y;
  uint8_t* out;
};

}  // namespace

struct TiffRowReader::State {
  TIFF* tif;
  TiffFail fail;
  int threads;
  TiffOpener open_another;
  Samples s;
  Blocks b;
  bool straighten = false;
  std::size_t stride = 0;
  uint32_t next_row = 0;
  uint32_t rows_read = 0;  // for rows_done, in whatever order threads finish
  // The rows of the last strip or row of tiles not yet given.
  std::vector<uint8_t> kept;
  uint32_t kept_first = 0, kept_rows = 0;
  // Decoders free for a thread (the first on `tif`), and the other handles.
  std::mutex mutex;
  std::vector<Decoder> free;
  std::vector<std::unique_ptr<TIFF, void (*)(TIFF*)>> handles;
  TIFFRGBAImage rgba{};
  bool rgba_begun = false;

  Decoder MakeDecoder(TIFF* t) const {
    return Decoder{
        t,
        std::vector<std::vector<uint8_t>>(static_cast<std::size_t>(s.planes()),
                                          std::vector<uint8_t>(static_cast<std::size_t>(b.bytes))),
        std::vector<const uint8_t*>(static_cast<std::size_t>(s.planes()))};
  }

  // Told as ReportRows tells it, whatever the strip or tile height.
  void Report(const RowsDone& rows_done, uint32_t before, uint32_t done) const {
    if (rows_done && (done / kRowsPerReport != before / kRowsPerReport || done == s.height)) {
      rows_done(static_cast<int32_t>(done), static_cast<int32_t>(s.height));
    }
  }

  // Decodes the samples of the strip, or the row of tiles, that starts at
  // row `y` into `out`.
  void DecodeSamples(Decoder* decoder, uint32_t y, uint8_t* out) {
    for (uint32_t x = 0; x < s.width; x += b.width) {
      for (std::size_t p = 0; p < decoder->blocks.size(); ++p) {
        const auto plane = static_cast<uint16_t>(p);
        uint8_t* block = decoder->blocks[p].data();
        TIFF* t = decoder->tif;
        const tmsize_t read =
            b.tiled    ? TIFFReadTile(t, block, x, y, 0, plane)
            : b.by_row ? TIFFReadScanline(t, block, y, 0)
                       : TIFFReadEncodedStrip(t, TIFFComputeStrip(t, y, plane), block, b.bytes);
        if (read < 0) {
          const std::string at = std::to_string(y);
          fail(t, b.tiled    ? "cannot read the tile at " + std::to_string(x) + ", " + at
                  : b.by_row ? "cannot read row " + at
                             : "cannot read the strip at row " + at);
        }
      }
      const uint32_t height = std::min(b.height, s.height - y);
      const uint32_t width = std::min(b.width, s.width - x);
      for (uint32_t r = 0; r < height; ++r) {
        for (std::size_t p = 0; p < decoder->blocks.size(); ++p) {
          decoder->rows[p] = decoder->blocks[p].data() + r * static_cast<std::size_t>(b.row_bytes);
        }
        ConvertPixels(s, straighten, decoder->rows.data(), width,
                      out + r * stride + 4 * static_cast<std::size_t>(x));
      }
    }
  }

  // The same through libtiff's RGBA reader, its rows in the order they are
  // stored (the requested orientation is the file's own).
  void DecodeRgba(uint32_t y, uint8_t* out) {
    const uint32_t height = std::min(b.height, s.height - y);
    rgba.row_offset = static_cast<int>(y);
    rgba.col_offset = 0;
    auto* raster = reinterpret_cast<uint32_t*>(out);
    if (TIFFRGBAImageGet(&rgba, raster, s.width, height) != 1) fail(tif, "cannot read the pixels");
    const std::size_t count = static_cast<std::size_t>(s.width) * height;
    for (std::size_t i = 0; i < count; ++i, out += 4) {
      const uint32_t v = raster[i];  // red in the low byte
      out[0] = static_cast<uint8_t>(v >> 16);
      out[1] = static_cast<uint8_t>(v >> 8);
      out[2] = static_cast<uint8_t>(v);
      out[3] = s.alpha ? static_cast<uint8_t>(v >> 24) : 0xFF;
      if (straighten) {
        for (int c = 0; c < 3; ++c)
          out[c] = static_cast<uint8_t>(StraightColour(out[c], out[3], 255));
      }
    }
  }

  void Run(const std::vector<Job>& jobs, const RowsDone& rows_done) {
    auto done = [&](const Job& job) {
      const uint32_t before = rows_read;
      rows_read += std::min(b.height, s.height - job.y);
      Report(rows_done, before, rows_read);
    };
    const uint64_t decoder_bytes = static_cast<uint64_t>(b.bytes) * (s.planes() + 1);
    const int parallel = static_cast<int>(
        std::clamp<uint64_t>(std::min<uint64_t>({kParallelBufferBytes / decoder_bytes,
                                                 static_cast<uint64_t>(threads), jobs.size()}),
                             1, kMaxPoolThreads));
    if (!b.direct || b.by_row || parallel == 1 || !open_another) {
      for (const Job& job : jobs) {
        if (b.direct) {
          DecodeSamples(&free.front(), job.y, job.out);
        } else {
          DecodeRgba(job.y, job.out);
        }
        done(job);
      }
      return;
    }
    // Each thread takes a free decoder, opening one when none is free, and
    // gives it back.
    ForEachIndex(jobs.size(), parallel, HelperLimit::kAsAsked, [&](std::size_t i) {
      std::unique_lock<std::mutex> lock(mutex);
      if (free.empty()) {
        lock.unlock();
        auto handle = open_another();
        lock.lock();
        handles.push_back(std::move(handle));
        free.push_back(MakeDecoder(handles.back().get()));
      }
      Decoder decoder = std::move(free.back());
      free.pop_back();
      lock.unlock();
      DecodeSamples(&decoder, jobs[i].y, jobs[i].out);
      lock.lock();
      free.push_back(std::move(decoder));
      done(jobs[i]);
    });
  }
};

TiffRowReader::TiffRowReader(TIFF* tif, bool keep_associated, TiffFail fail, int threads,
                             TiffOpener open_another)
    : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.tif = tif;
  st.fail = std::move(fail);
  st.threads = threads;
  st.open_another = std::move(open_another);
  st.s = Describe(tif);
  st.b = Cut(tif, st.s);
  if (st.b.width == 0 || st.b.height == 0 ||
      (st.b.direct && (st.b.bytes <= 0 || st.b.row_bytes <= 0))) {
    st.fail(tif, "bad strip or tile size");
  }
  st.straighten = st.s.associated && !keep_associated;
  st.stride = 4 * static_cast<std::size_t>(st.s.width);
  if (st.b.direct) {
    st.free.push_back(st.MakeDecoder(tif));
    return;
  }
  char why[1024] = "";
  if (TIFFRGBAImageOK(tif, why) != 1) throw ImageError(std::string("TIFF not supported: ") + why);
  if (TIFFRGBAImageBegin(&st.rgba, tif, 1, why) != 1) {
    st.fail(tif, std::string("cannot read the pixels") + (why[0] != '\0' ? ": " : "") + why);
  }
  st.rgba_begun = true;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation);
  st.rgba.req_orientation = orientation;
}

TiffRowReader::~TiffRowReader() {
  if (state_->rgba_begun) TIFFRGBAImageEnd(&state_->rgba);
}

void TiffRowReader::Read(uint8_t* rows, uint32_t count, const RowsDone& rows_done) {
  State& st = *state_;
  count = std::min(count, st.s.height - st.next_row);
  const uint32_t end = st.next_row + count;
  uint32_t y = st.next_row;
  if (y < st.kept_first + st.kept_rows) {
    const uint32_t n = std::min(end, st.kept_first + st.kept_rows) - y;
    std::memcpy(rows, st.kept.data() + (y - st.kept_first) * st.stride, n * st.stride);
    y += n;
  }
  // From here `y` starts a strip or row of tiles.
  std::vector<Job> jobs;
  bool keeps = false;
  for (uint32_t at = y; at < end; at += st.b.height) {
    const uint32_t n = std::min(st.b.height, st.s.height - at);
    if (at + n <= end) {
      jobs.push_back({at, rows + (at - st.next_row) * st.stride});
    } else {
      st.kept.resize(n * st.stride);
      st.kept_first = at;
      st.kept_rows = n;
      jobs.push_back({at, st.kept.data()});
      keeps = true;
    }
  }
  st.Run(jobs, rows_done);
  if (keeps) {
    std::memcpy(rows + (st.kept_first - st.next_row) * st.stride, st.kept.data(),
                (end - st.kept_first) * st.stride);
  }
  st.next_row = end;
}

uint64_t TiffReadBufferBytes(TIFF* tif) {
  const Samples s = Describe(tif);
  const Blocks b = Cut(tif, s);
  const uint64_t block = b.tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  const uint64_t one = block * (static_cast<uint64_t>(s.planes()) + 1);
  return std::max(one, std::min(kParallelBufferBytes, one * kMaxPoolThreads)) + KeptBytes(s, b);
}

bool ReadsTiffInStrips(TIFF* tif) {
  const Samples s = Describe(tif);
  return KeptBytes(s, Cut(tif, s)) <= kMostKeptBytes;
}

}  // namespace sepia
