// Bounds on what a PNG file can make libpng allocate: no chunk longer than
// the file, and a fixed allowance for everything libpng keeps, decompressed
// text included, so that a small file cannot fill the memory.
#ifndef SEPIA_TOOLS_FORMATS_PNG_PNG_LIMITS_H_
#define SEPIA_TOOLS_FORMATS_PNG_PNG_LIMITS_H_

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace sepia {

// libpng's own caps, stated once: text chunks kept, and the bytes of one
// chunk's data after decompression.
constexpr int kPngChunkCacheMax = 1000;
constexpr std::size_t kPngChunkMallocMax = 8000000;

// What the chunk walk found: for the memory bound, the notes on what
// libpng leaves out, and the frames of an animation.
struct PngChunkCensus {
  int text_chunks = 0;          // tEXt, zTXt and iTXt
  uint64_t metadata_bytes = 0;  // what libpng may allocate for the chunks besides IDAT
  bool animated = false;        // an acTL before the image data: an APNG
  uint32_t frame_controls = 0;  // fcTL chunks, one per frame of an APNG
  // A chunk the decoder keeps (text, eXIf, tIME, a colour chunk) after the
  // first image data, other than a repeated eXIf or tIME, which libpng
  // skips: the image is not known whole before its pixels.
  bool metadata_after_image_data = false;
};

// Walks the chunk headers of the PNG file `data` (signature checked by the
// caller), up to IEND or the end. Throws ImageError for a chunk that
// declares more bytes than are left in the file (truncated): libpng would
// allocate that much before reading any of it.
PngChunkCensus CheckPngChunks(const uint8_t* data, std::size_t size);

// The same walk over `file`, from its start, reading only chunk headers,
// up to IEND or, with `until_image_data`, the first IDAT; the file is left
// at its start.
PngChunkCensus CheckPngChunks(std::FILE* file, bool until_image_data = false);

// The most that libpng may allocate while decoding a PNG `width` pixels
// wide with the chunks of `census`: its row buffers, zlib's state, and the
// chunks and their decompressed text, profile and EXIF, within a fixed
// allowance (what is over it is dropped, with a note).
uint64_t PngWorkBytes(uint32_t width, const PngChunkCensus& census);

// Counts libpng's allocations and refuses any beyond `limit` bytes in all.
struct PngMemory {
  uint64_t limit = 0;
  uint64_t in_use = 0;
};

// png_create_read_struct with its allocations counted in `memory`.
png_structp CreateCountedReadStruct(PngMemory* memory, png_voidp error_ptr, png_error_ptr on_error,
                                    png_error_ptr on_warning);

// A note when fewer text chunks were kept than the file holds.
std::string DroppedTextNote(int in_file, int kept);

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_PNG_PNG_LIMITS_H_
