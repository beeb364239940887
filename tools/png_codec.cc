#include "tools/png_codec.h"

#include <png.h>

#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace sepia {
namespace {

// What libpng's callbacks share with the code that drives it.
struct PngContext {
  const uint8_t* data = nullptr;  // reading: the whole file
  std::size_t size = 0;
  std::size_t offset = 0;
  char message[256] = "";
};

// libpng reports a fatal error here; the jump lands in one of the Try*
// functions below. Nothing on the way owns a resource.
void OnPngError(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(context->message, sizeof(context->message), "%s", message);
  png_longjmp(png, 1);
}

// Warnings concern ancillary data that libpng then skips: not a failure.
void OnPngWarning(png_structp, png_const_charp) {}

void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  if (length > context->size - context->offset) png_error(png, "file is truncated");
  std::memcpy(out, context->data + context->offset, length);
  context->offset += length;
}

// The Try* functions run libpng steps that may fail. Each holds the setjmp in
// a frame with nothing to destroy, so the jump never skips a destructor; the
// caller above owns every resource and throws when one returns false.

bool TryReadInfo(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

// Asks libpng for 8-bit blue, green, red, alpha.
bool TrySetTransforms(png_structp png, png_infop info, bool* has_alpha) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int color_type = png_get_color_type(png, info);
  *has_alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 ||
               png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);  // palette, grey below 8 bits, tRNS
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);  // only when there is no alpha
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

// Reads rows [first, last) of a non-interlaced image, one at a time, so
// that memory fills only as the data arrives.
bool TryReadRows(png_structp png, png_bytepp rows, std::size_t first, std::size_t last) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (std::size_t y = first; y < last; ++y) png_read_row(png, rows[y], nullptr);
  return true;
}

bool TryReadEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, info);  // an eXIf chunk may follow the pixels
  return true;
}

bool TryReadImage(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);  // an eXIf chunk may follow the pixels
  return true;
}

bool TryWrite(png_structp png, png_infop info, std::FILE* file,
              const Image* image, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  // A profile libpng finds inconsistent is left out with a warning rather
  // than failing the whole image.
  png_set_benign_errors(png, 1);
  png_set_IHDR(png, info, image->width, image->height, 8,
               image->has_alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image->icc_profile.empty()) {
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                 image->icc_profile.data(),
                 static_cast<png_uint_32>(image->icc_profile.size()));
  }
  if (!image->exif.empty()) {
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(image->exif.size()),
                   const_cast<png_bytep>(image->exif.data()));
  }
  png_write_info(png, info);
  png_set_bgr(png);
  if (!image->has_alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drops byte 3
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

// Row pointers into the rows-without-gaps buffer of `image`.
std::vector<png_bytep> RowPointers(const Image& image) {
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  const std::size_t stride = 4 * static_cast<std::size_t>(image.width);
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = image.pixels.get() + y * stride;
  return rows;
}

class PngReader {
 public:
  PngReader() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context_, OnPngError, OnPngWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (info_ == nullptr) {
      png_destroy_read_struct(&png_, nullptr, nullptr);
      throw ImageError("out of memory");
    }
    // libpng's own limits stay: they bound its row buffers (a row of a
    // declared 2^31 pixels would take gigabytes before the data is seen).
  }
  ~PngReader() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  Image Decode(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
    context_.data = data;
    context_.size = size;
    png_set_read_fn(png_, &context_, ReadFromMemory);
    if (!TryReadInfo(png_, info_)) Fail();
    const uint32_t width = png_get_image_width(png_, info_);
    const uint32_t height = png_get_image_height(png_, info_);
    CheckDeclaredSize(width, height, options.max_pixels);
    Image image;
    AllocatePixels(&image, width, height);
    if (!TrySetTransforms(png_, info_, &image.has_alpha)) Fail();
    if (png_get_rowbytes(png_, info_) != 4 * static_cast<std::size_t>(image.width)) {
      throw ImageError("unsupported PNG pixel format");
    }
    std::vector<png_bytep> rows = RowPointers(image);
    if (png_get_interlace_type(png_, info_) == PNG_INTERLACE_NONE) {
      ReadRows(rows, options);
    } else if (!TryReadImage(png_, info_, rows.data())) {
      Fail();
    }
    KeepMetadata(&image);
    return image;
  }

 private:
  [[noreturn]] void Fail() const {
    throw ImageError(std::string("cannot decode PNG: ") + context_.message);
  }

  // Rows in steps, each step reported; then the chunks after the pixels.
  void ReadRows(std::vector<png_bytep>& rows, const DecodeOptions& options) {
    const std::size_t row_bytes = 4 * static_cast<std::size_t>(png_get_image_width(png_, info_));
    const std::size_t step = std::max<std::size_t>(1, (std::size_t{1} << 22) / row_bytes);
    const auto height = static_cast<int32_t>(rows.size());
    for (std::size_t y = 0; y < rows.size(); y += step) {
      const std::size_t last = std::min(rows.size(), y + step);
      if (!TryReadRows(png_, rows.data(), y, last)) Fail();
      if (options.rows_done) options.rows_done(static_cast<int32_t>(last), height);
    }
    if (!TryReadEnd(png_, info_)) Fail();
  }

  void KeepMetadata(Image* image) const {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png_, info_, &name, &compression, &profile, &length) != 0) {
      image->icc_profile.assign(profile, profile + length);
    }
    png_bytep exif = nullptr;
    png_uint_32 exif_length = 0;
    if (png_get_eXIf_1(png_, info_, &exif_length, &exif) != 0) {
      image->exif.assign(exif, exif + exif_length);
    }
  }

  PngContext context_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

class PngWriter {
 public:
  PngWriter() {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context_, OnPngError, OnPngWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (info_ == nullptr) {
      png_destroy_write_struct(&png_, nullptr);
      throw ImageError("out of memory");
    }
  }
  ~PngWriter() { png_destroy_write_struct(&png_, &info_); }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  void Encode(const Image& image, std::FILE* file) {
    std::vector<png_bytep> rows = RowPointers(image);
    if (!TryWrite(png_, info_, file, &image, rows.data())) {
      throw ImageError(std::string("cannot write PNG: ") + context_.message);
    }
  }

 private:
  PngContext context_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace

bool LooksLikePng(const uint8_t* data, std::size_t size) {
  return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

Image DecodePng(const uint8_t* data, std::size_t size) {
  return DecodePngWith(data, size, DecodeOptions{});
}

Image DecodePngWith(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
  return PngReader().Decode(data, size, options);
}

ImageSize ProbePng(std::FILE* file) {
  // Signature, then IHDR: length 13, type, width, height, five bytes, CRC.
  uint8_t head[33];
  if (std::fread(head, 1, sizeof(head), file) != sizeof(head) || !LooksLikePng(head, 8)) {
    throw ImageError("cannot decode PNG: file is truncated");
  }
  auto big_endian = [&](std::size_t at) {
    return static_cast<uint32_t>(head[at]) << 24 | static_cast<uint32_t>(head[at + 1]) << 16 |
           static_cast<uint32_t>(head[at + 2]) << 8 | head[at + 3];
  };
  if (big_endian(8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0 ||
      big_endian(29) != static_cast<uint32_t>(crc32(0, head + 12, 17))) {
    throw ImageError("cannot decode PNG: no valid IHDR chunk at the start");
  }
  // Rows are decoded straight into the pixels; libpng's row buffers are small.
  return ImageSize{big_endian(16), big_endian(20), 0};
}

void EncodePng(const Image& image, std::FILE* file) { PngWriter().Encode(image, file); }

}  // namespace sepia
