#include "tools/png_limits.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tools/image.h"

namespace sepia {
namespace {

// Decompressed text, profile and EXIF that one file may hold in all.
constexpr uint64_t kMetadataAllowance = uint64_t{32} << 20;
// zlib's inflate state and libpng's structures, with room to spare.
constexpr uint64_t kFixedAllowance = uint64_t{1} << 20;

uint32_t BigEndian(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Each block carries its size in front, so that the free knows what to
// give back; the header keeps the block aligned for any type.
union BlockHeader {
  std::size_t size;
  std::max_align_t align;
};

png_voidp CountedMalloc(png_structp png, png_alloc_size_t size) {
  auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
  if (size > memory->limit - memory->in_use) return nullptr;
  auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (block == nullptr) return nullptr;
  block->size = size;
  memory->in_use += size;
  return block + 1;
}

void CountedFree(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<BlockHeader*>(pointer) - 1;
  static_cast<PngMemory*>(png_get_mem_ptr(png))->in_use -= block->size;
  std::free(block);
}

}  // namespace

PngChunkCensus CheckPngChunks(const uint8_t* data, std::size_t size) {
  PngChunkCensus census;
  for (std::size_t at = 8; size - at >= 8;) {
    const uint32_t length = BigEndian(data + at);
    const std::string type(reinterpret_cast<const char*>(data + at + 4), 4);
    const std::size_t left = size - at - 8;
    if (length > left || left - length < 4) {
      throw ImageError("cannot decode PNG: its " + type + " chunk declares " +
                       std::to_string(length) + " bytes, more than the " +
                       std::to_string(left < 4 ? 0 : left - 4) + " left in the file");
    }
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") ++census.text_chunks;
    if (type == "IEND") break;
    at += 12 + std::size_t{length};
  }
  return census;
}

uint64_t PngWorkBytes(uint32_t width, uint64_t file_bytes) {
  // Up to 8 bytes a pixel (16-bit RGBA), in the current and previous row.
  const uint64_t row = 8 * static_cast<uint64_t>(width) + 64;
  // Deflate expands at most 1032 times: a small file has little to give.
  const uint64_t metadata = std::min(kMetadataAllowance, 1032 * file_bytes);
  return 2 * row + kFixedAllowance + file_bytes + metadata;
}

png_structp CreateCountedReadStruct(PngMemory* memory, png_voidp error_ptr,
                                    png_error_ptr on_error, png_error_ptr on_warning) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, error_ptr, on_error,
                                             on_warning, memory, CountedMalloc, CountedFree);
  if (png != nullptr) {
    png_set_chunk_cache_max(png, kPngChunkCacheMax);
    png_set_chunk_malloc_max(png, kPngChunkMallocMax);
  }
  return png;
}

std::string DroppedTextNote(int in_file, int kept) {
  return std::to_string(in_file - kept) + " of " + std::to_string(in_file) +
         " PNG text chunks dropped (at most " + std::to_string(kPngChunkCacheMax) +
         " are kept, each at most " + std::to_string(kPngChunkMallocMax / 1000000) +
         " MB decompressed, all within the memory allowed for the file)";
}

}  // namespace sepia
