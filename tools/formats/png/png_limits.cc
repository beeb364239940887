#include "tools/formats/png/png_limits.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

#include "tools/image.h"

namespace sepia {
namespace {

// The chunks besides the image data, decompressed, that one file may hold
// in all: four times libpng's limit for one chunk.
constexpr uint64_t kMetadataAllowance = 4 * uint64_t{kPngChunkMallocMax};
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

namespace {

// What libpng may allocate for one chunk of `length` bytes: a buffer to read
// it, and what it keeps, decompressed where the chunk may be compressed.
uint64_t ChunkCost(const std::string& type, uint32_t length) {
  if (type == "IDAT" || type == "IEND") return 0;  // read in small pieces
  if (type == "zTXt" || type == "iTXt" || type == "iCCP") {
    return length + 2 * std::min<uint64_t>(kPngChunkMallocMax, 1032 * uint64_t{length});
  }
  return 2 * uint64_t{length};
}

// The chunks the decoder keeps, for the image or as metadata.
bool IsKept(const std::string& type) {
  static const char* const kKept[] = {"tEXt", "zTXt", "iTXt", "eXIf", "iCCP", "tIME",
                                      "bKGD", "pHYs", "sRGB", "gAMA", "cHRM"};
  return std::any_of(std::begin(kKept), std::end(kKept),
                     [&](const char* kept) { return type == kept; });
}

// Walks the chunks, reading each one's 8-byte header at an offset through
// `header` (false at the end of the file), up to IEND or, with
// `until_image_data`, the first IDAT.
template <typename ReadHeader>
PngChunkCensus Walk(uint64_t size, bool until_image_data, ReadHeader header) {
  PngChunkCensus census;
  bool image_data = false;
  std::set<std::string> before;  // chunk types before the image data
  uint8_t head[8];
  for (uint64_t at = 8; at <= size && size - at >= 8 && header(at, head);) {
    const uint32_t length = BigEndian(head);
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    const uint64_t left = size - at - 8;
    if (length > left || left - length < 4) {
      throw ImageError("cannot decode PNG: file is truncated");
    }
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") ++census.text_chunks;
    if (type == "acTL" && !image_data) census.animated = true;
    if (type == "fcTL") ++census.frame_controls;
    if (type == "IDAT" && until_image_data) break;
    if (type == "IDAT") image_data = true;
    // libpng skips a second eXIf or tIME (as libpng itself writes eXIf
    // again after the image data): only a first one there counts.
    const bool once = type == "eXIf" || type == "tIME";
    if (image_data && IsKept(type) && !(once && before.count(type) > 0)) {
      census.metadata_after_image_data = true;
    }
    if (!image_data) before.insert(type);
    census.metadata_bytes =
        std::min(kMetadataAllowance, census.metadata_bytes + ChunkCost(type, length));
    if (type == "IEND") break;
    at += 12 + uint64_t{length};
  }
  return census;
}

}  // namespace

PngChunkCensus CheckPngChunks(const uint8_t* data, std::size_t size) {
  return Walk(size, false, [&](uint64_t at, uint8_t* head) {
    std::memcpy(head, data + at, 8);
    return true;
  });
}

PngChunkCensus CheckPngChunks(std::FILE* file, bool until_image_data) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0) return {};
  const PngChunkCensus census =
      Walk(static_cast<uint64_t>(info.st_size), until_image_data, [&](uint64_t at, uint8_t* head) {
        return fseeko(file, static_cast<off_t>(at), SEEK_SET) == 0 &&
               std::fread(head, 1, 8, file) == 8;
      });
  std::rewind(file);
  return census;
}

uint64_t PngWorkBytes(uint32_t width, const PngChunkCensus& census) {
  // Up to 8 bytes a pixel (16-bit RGBA), in the current and previous row.
  const uint64_t row = 8 * static_cast<uint64_t>(width) + 64;
  return 2 * row + kFixedAllowance + census.metadata_bytes;
}

png_structp CreateCountedReadStruct(PngMemory* memory, png_voidp error_ptr, png_error_ptr on_error,
                                    png_error_ptr on_warning) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, error_ptr, on_error, on_warning,
                                             memory, CountedMalloc, CountedFree);
  if (png != nullptr) {
    png_set_chunk_cache_max(png, kPngChunkCacheMax);
    png_set_chunk_malloc_max(png, kPngChunkMallocMax);
  }
  return png;
}

std::string DroppedTextNote(int in_file, int kept) {
  return std::to_string(in_file - kept) + " of " + std::to_string(in_file) +
         " PNG text chunks dropped (at most " + std::to_string(kPngChunkCacheMax) +
         " metadata chunks are kept, each at most " + std::to_string(kPngChunkMallocMax / 1000000) +
         " MB decompressed, " + std::to_string(kMetadataAllowance / 1000000) + " MB in all)";
}

}  // namespace sepia
