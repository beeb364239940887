#include "lib/layouts.h"

#include <cstring>

#include "lib/layouts_simd.h"
#include "tone/apply_tone.h"
#include "tone/cpu_features.h"

namespace sepia {
namespace {

// Pixels converted at a time in the engine's order: two buffers of this
// many 4-byte pixels (32 KiB) stay in the caches nearest the core, and the
// engine is entered once per 4096 pixels.
constexpr int32_t kChunkPixels = 4096;

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The colour bytes of a little-endian pixel word with red and blue swapped.
constexpr uint32_t SwapRedBlue(uint32_t p) {
  return (p & 0x0000FF00u) | ((p & 0xFFu) << 16) | ((p >> 16) & 0xFFu);
}

// Source pixels into the engine's order (blue, green, red, fourth byte),
// as words. The fourth byte of `bgrx` is anything: the engine never reads
// it and FromEngineOrder never writes it.
template <int kBytes, bool kRedFirst>
void ToEngineOrder(uint8_t* bgrx, const uint8_t* px, int32_t count, bool avx2) {
  if (kBytes == 4 && !kRedFirst) {
    std::memcpy(bgrx, px, 4 * static_cast<std::size_t>(count));
    return;
  }
  int32_t i = 0;
#if defined(LAYOUTS_HAVE_AVX2)
  if (avx2) i = ToEngineOrder_AVX2(bgrx, px, count, kBytes, kRedFirst);
#endif
  if (kBytes == 4) {
    for (; i < count; ++i) Store32(bgrx + 4 * i, SwapRedBlue(Load32(px + 4 * i)));
    return;
  }
  // Four pixels from three words: bytes c0 c1 c2 of each pixel in turn.
  for (; i + 4 <= count; i += 4) {
    const uint8_t* p = px + 3 * i;
    const uint32_t w0 = Load32(p), w1 = Load32(p + 4), w2 = Load32(p + 8);
    const uint32_t pixel[4] = {w0, (w0 >> 24) | (w1 << 8), (w1 >> 16) | (w2 << 16), w2 >> 8};
    for (int k = 0; k < 4; ++k) {
      Store32(bgrx + 4 * (i + k), kRedFirst ? SwapRedBlue(pixel[k]) : pixel[k] & 0x00FFFFFFu);
    }
  }
  for (; i < count; ++i) {
    bgrx[4 * i + 0] = px[3 * i + (kRedFirst ? 2 : 0)];
    bgrx[4 * i + 1] = px[3 * i + 1];
    bgrx[4 * i + 2] = px[3 * i + (kRedFirst ? 0 : 2)];
  }
}

// The colour bytes of engine-order pixels into the caller's layout. A
// 4-byte pixel is rewritten whole with its own fourth byte, as the engine's
// kernels do; a 3-byte row only in its pixels' bytes.
template <int kBytes, bool kRedFirst>
void FromEngineOrder(uint8_t* px, const uint8_t* bgrx, int32_t count, bool avx2) {
  int32_t i = 0;
#if defined(LAYOUTS_HAVE_AVX2)
  if (avx2) i = FromEngineOrder_AVX2(px, bgrx, count, kBytes, kRedFirst);
#endif
  if (kBytes == 4) {
    for (; i < count; ++i) {
      const uint32_t colour = Load32(bgrx + 4 * i);
      Store32(px + 4 * i, (Load32(px + 4 * i) & 0xFF000000u) |
                              (kRedFirst ? SwapRedBlue(colour) : colour & 0x00FFFFFFu));
    }
    return;
  }
  // Four pixels into three words.
  for (; i + 4 <= count; i += 4) {
    uint32_t pixel[4];
    for (int k = 0; k < 4; ++k) {
      const uint32_t colour = Load32(bgrx + 4 * (i + k));
      pixel[k] = kRedFirst ? SwapRedBlue(colour) : colour & 0x00FFFFFFu;
    }
    uint8_t* p = px + 3 * i;
    Store32(p, pixel[0] | (pixel[1] << 24));
    Store32(p + 4, (pixel[1] >> 8) | (pixel[2] << 16));
    Store32(p + 8, (pixel[2] >> 16) | (pixel[3] << 8));
  }
  for (; i < count; ++i) {
    px[3 * i + (kRedFirst ? 2 : 0)] = bgrx[4 * i + 0];
    px[3 * i + 1] = bgrx[4 * i + 1];
    px[3 * i + (kRedFirst ? 0 : 2)] = bgrx[4 * i + 2];
  }
}

// One row in chunks: into the engine's order, toned (at the job's
// strength), and back. Reads each chunk of the source whole before
// writing it, so in place is safe.
template <int kBytes, bool kRedFirst>
void ToneRowThroughScratch(const RowJob& job, uint8_t* dst, const uint8_t* src,
                           uint8_t* source, uint8_t* toned, bool avx2) {
  for (int32_t done = 0; done < job.width; done += kChunkPixels) {
    const int32_t count = job.width - done < kChunkPixels ? job.width - done : kChunkPixels;
    const std::size_t at = static_cast<std::size_t>(done) * kBytes;
    ToEngineOrder<kBytes, kRedFirst>(source, src + at, count, avx2);
    ApplyToneAmount(toned, source, count, 1, job.preset, job.amount, 1);
    FromEngineOrder<kBytes, kRedFirst>(dst + at, toned, count, avx2);
  }
}

template <int kBytes, bool kRedFirst>
void ToneRowsThroughScratch(const RowJob& job, uint8_t* dst, ptrdiff_t dst_stride,
                            const uint8_t* src, ptrdiff_t src_stride, int32_t rows) {
  // Zeroed once: nothing writes their fourth bytes, which the kernels load
  // (and mask).
  alignas(64) uint8_t source[4 * kChunkPixels] = {};
  alignas(64) uint8_t toned[4 * kChunkPixels] = {};
  const bool avx2 = TestCpuFlag(kCpuHasAVX2);
  for (int32_t y = 0; y < rows; ++y) {
    ToneRowThroughScratch<kBytes, kRedFirst>(job, dst + y * dst_stride, src + y * src_stride,
                                             source, toned, avx2);
  }
}

}  // namespace

Layout LayoutOf(int layout) {
  // In the order of sepia_layout: BGRX, RGBX, BGRA, RGBA, RGB, BGR.
  static constexpr Layout kLayouts[] = {{4, false}, {4, true}, {4, false},
                                        {4, true},  {3, true}, {3, false}};
  return kLayouts[layout];
}

void ToneRows(const RowJob& job, uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src,
              ptrdiff_t src_stride, int32_t rows) {
  const Layout layout = job.layout;
  if (layout.bytes == 4 && !layout.red_first) {
    // The engine's own order: straight through, the rows as one when they
    // have no gaps.
    const ptrdiff_t row_bytes = 4 * static_cast<ptrdiff_t>(job.width);
    if (dst_stride == row_bytes && src_stride == row_bytes) {
      ApplyToneAmount(dst, src, job.width, rows, job.preset, job.amount, 1);
    } else {
      for (int32_t y = 0; y < rows; ++y) {
        ApplyToneAmount(dst + y * dst_stride, src + y * src_stride, job.width, 1, job.preset,
                        job.amount, 1);
      }
    }
    return;
  }
  if (layout.bytes == 4) {
    (layout.red_first ? ToneRowsThroughScratch<4, true> : ToneRowsThroughScratch<4, false>)(
        job, dst, dst_stride, src, src_stride, rows);
  } else {
    (layout.red_first ? ToneRowsThroughScratch<3, true> : ToneRowsThroughScratch<3, false>)(
        job, dst, dst_stride, src, src_stride, rows);
  }
}

}  // namespace sepia
