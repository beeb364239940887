#include "tools/image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace sepia {
namespace {

// Buffers of at least one huge page start on a huge page and ask for huge
// pages, so that the first touch of a 24-megapixel image takes 48 page
// faults rather than 24,000.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

uint8_t* AllocatePixelBytes(std::size_t bytes) {
  if (bytes < kHugePageBytes) return static_cast<uint8_t*>(std::malloc(bytes));
  const std::size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (rounded < bytes) return nullptr;
  void* pixels = std::aligned_alloc(kHugePageBytes, rounded);
  // Advice only: where the system has no huge pages, nothing changes.
  if (pixels != nullptr) madvise(pixels, rounded, MADV_HUGEPAGE);
  return static_cast<uint8_t*>(pixels);
}

std::string TooLarge(uint32_t width, uint32_t height, const char* reason) {
  return "image too large: " + std::to_string(width) + " x " + std::to_string(height) + " pixels " +
         reason;
}

}  // namespace

void PixelsFree::operator()(uint8_t* pixels) const noexcept { std::free(pixels); }

void CheckDeclaredSize(uint32_t width, uint32_t height, uint64_t max_pixels) {
  if (static_cast<uint64_t>(width) * height <= max_pixels) return;
  const uint64_t megapixels = max_pixels / 1000000;
  const std::string limit = megapixels * 1000000 == max_pixels
                                ? std::to_string(megapixels) + " megapixels"
                                : std::to_string(max_pixels) + " pixels";
  throw ImageError(
      TooLarge(width, height, ("exceed the limit of " + limit + " (--max-megapixels)").c_str()));
}

std::vector<Image*> Image::pages() {
  std::vector<Image*> all{this};
  for (Image& page : later_pages) all.push_back(&page);
  return all;
}

std::vector<const Image*> Image::pages() const {
  std::vector<const Image*> all{this};
  for (const Image& page : later_pages) all.push_back(&page);
  return all;
}

RowsDone PageRows(const RowsDone& rows_done, std::size_t page, std::size_t pages) {
  if (!rows_done || pages <= 1) return rows_done;
  const int64_t share = INT32_MAX / static_cast<int64_t>(pages);
  return [rows_done, page, pages, share](int32_t done, int32_t rows) {
    rows_done(static_cast<int32_t>(static_cast<int64_t>(page) * share + done * share / rows),
              static_cast<int32_t>(share * static_cast<int64_t>(pages)));
  };
}

Pixels AllocateRows(uint32_t width, uint32_t rows) {
  if (width == 0 || rows == 0) throw ImageError("image has no pixels");
  if (width > INT32_MAX || rows > INT32_MAX) {
    throw ImageError(TooLarge(width, rows, "exceed the largest size supported"));
  }
  const std::size_t bytes = 4 * static_cast<std::size_t>(width) * rows;
  // A buffer larger than physical memory could be promised by the kernel and
  // then fail page by page; refuse it while that is still cheap.
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0 &&
      bytes / static_cast<std::size_t>(page_size) >= static_cast<std::size_t>(pages)) {
    throw ImageError(TooLarge(width, rows, "need more memory than this machine has"));
  }
  Pixels pixels(AllocatePixelBytes(bytes));
  if (pixels == nullptr) throw ImageError(TooLarge(width, rows, "cannot be allocated"));
  return pixels;
}

void AllocatePixels(Image* image, uint32_t width, uint32_t height) {
  Pixels pixels = AllocateRows(width, height);
  image->width = static_cast<int32_t>(width);
  image->height = static_cast<int32_t>(height);
  image->pixels = std::move(pixels);
}

}  // namespace sepia
