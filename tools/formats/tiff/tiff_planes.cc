#include "tools/formats/tiff/tiff_planes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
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
  s.colours = Field16(tif, TIFFTAG_PHOTOMETRIC) == PHOTOMETRIC_RGB ? 3 : 1;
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

void ReadTiffSamples(TIFF* tif, bool keep_associated, const RowsDone& rows_done,
                     const std::function<void(TIFF* handle, const std::string& what)>& fail,
                     Image* image, int threads, const TiffOpener& open_another) {
  const Samples s = Describe(tif);
  const bool tiled = TIFFIsTiled(tif) != 0;
  // Strips are read as tiles as wide as the image, whole: libtiff decodes a
  // whole strip in one call several times faster than row by row. A
  // contiguous strip above kWholeStripBytes is read row by row, which libtiff
  // decodes as it goes, holding no whole decoded strip.
  const bool by_row = !tiled && !s.planar && TIFFStripSize64(tif) > kWholeStripBytes;
  uint32_t block_width = s.width, block_height = 1;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &block_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &block_height);
  } else if (!by_row) {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &block_height);
    block_height = std::min(block_height, s.height);
  }
  // Per plane when planar.
  const tmsize_t block_bytes = tiled    ? TIFFTileSize(tif)
                               : by_row ? TIFFScanlineSize(tif)
                                        : TIFFStripSize(tif);
  const tmsize_t row_bytes = tiled ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
  if (block_width == 0 || block_height == 0 || block_bytes <= 0 || row_bytes <= 0) {
    fail(tif, "bad strip or tile size");
  }
  const bool straighten = s.associated && !keep_associated;
  if (straighten) image->associated_alpha = false;
  const std::size_t stride = 4 * static_cast<std::size_t>(s.width);
  // What one thread decodes with: a handle and a block of every plane.
  struct Reader {
    TIFF* tif;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<const uint8_t*> rows;
  };
  auto make_reader = [&](TIFF* t) {
    return Reader{t,
                  std::vector<std::vector<uint8_t>>(
                      static_cast<std::size_t>(s.planes()),
                      std::vector<uint8_t>(static_cast<std::size_t>(block_bytes))),
                  std::vector<const uint8_t*>(static_cast<std::size_t>(s.planes()))};
  };
  // Decodes the strip, or the row of tiles, that starts at row `y`.
  auto read_blocks = [&](Reader* reader, uint32_t y) {
    for (uint32_t x = 0; x < s.width; x += block_width) {
      for (std::size_t p = 0; p < reader->blocks.size(); ++p) {
        const auto plane = static_cast<uint16_t>(p);
        uint8_t* block = reader->blocks[p].data();
        TIFF* t = reader->tif;
        const tmsize_t read =
            tiled    ? TIFFReadTile(t, block, x, y, 0, plane)
            : by_row ? TIFFReadScanline(t, block, y, 0)
                     : TIFFReadEncodedStrip(t, TIFFComputeStrip(t, y, plane), block, block_bytes);
        if (read < 0) {
          const std::string at = std::to_string(y);
          fail(t, tiled    ? "cannot read the tile at " + std::to_string(x) + ", " + at
                  : by_row ? "cannot read row " + at
                           : "cannot read the strip at row " + at);
        }
      }
      const uint32_t height = std::min(block_height, s.height - y);
      const uint32_t width = std::min(block_width, s.width - x);
      for (uint32_t r = 0; r < height; ++r) {
        for (std::size_t p = 0; p < reader->blocks.size(); ++p) {
          reader->rows[p] = reader->blocks[p].data() + r * static_cast<std::size_t>(row_bytes);
        }
        ConvertPixels(s, straighten, reader->rows.data(), width,
                      image->pixels.get() + (y + r) * stride + 4 * static_cast<std::size_t>(x));
      }
    }
  };
  // Told as ReportRows tells it, whatever the strip or tile height.
  auto report = [&](uint32_t before, uint32_t done) {
    if (rows_done && (done / kRowsPerReport != before / kRowsPerReport || done == s.height)) {
      rows_done(static_cast<int32_t>(done), static_cast<int32_t>(s.height));
    }
  };
  const uint32_t block_rows = (s.height - 1) / block_height + 1;
  const uint64_t reader_bytes = static_cast<uint64_t>(block_bytes) * (s.planes() + 1);
  const int parallel = static_cast<int>(
      std::clamp<uint64_t>(std::min<uint64_t>({kParallelBufferBytes / reader_bytes,
                                               static_cast<uint64_t>(threads), block_rows}),
                           1, kMaxPoolThreads));
  if (by_row || parallel == 1 || !open_another) {
    Reader reader = make_reader(tif);
    for (uint32_t y = 0; y < s.height; y += block_height) {
      read_blocks(&reader, y);
      report(y, std::min(s.height, y + block_height));
    }
    return;
  }
  // Each thread takes a free reader (the first on `tif`), opening one when
  // none is free, and gives it back.
  std::mutex mutex;
  std::vector<std::unique_ptr<TIFF, void (*)(TIFF*)>> handles;
  std::vector<Reader> free_readers = {make_reader(tif)};
  uint32_t rows_read = 0;
  ForEachIndex(block_rows, parallel, HelperLimit::kAsAsked, [&](std::size_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    if (free_readers.empty()) {
      lock.unlock();
      auto handle = open_another();
      lock.lock();
      handles.push_back(std::move(handle));
      free_readers.push_back(make_reader(handles.back().get()));
    }
    Reader reader = std::move(free_readers.back());
    free_readers.pop_back();
    lock.unlock();
    const uint32_t y = static_cast<uint32_t>(i) * block_height;
    read_blocks(&reader, y);
    lock.lock();
    free_readers.push_back(std::move(reader));
    const uint32_t before = rows_read;
    rows_read += std::min(block_height, s.height - y);
    report(before, rows_read);
  });
}

uint64_t TiffReadBufferBytes(TIFF* tif) {
  const uint64_t block = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  const Samples s = Describe(tif);
  const uint64_t one = block * (static_cast<uint64_t>(s.planes()) + 1);
  return std::max(one, std::min(kParallelBufferBytes, one * kMaxPoolThreads));
}

}  // namespace sepia
