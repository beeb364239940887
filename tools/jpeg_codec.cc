#include "tools/jpeg_codec.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace sepia {
namespace {

constexpr uint8_t kExifPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
// An APP1 segment holds at most 65533 bytes, prefix included.
constexpr std::size_t kMaxExifBytes = 65533 - sizeof(kExifPrefix);

struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg sees only this part
  std::jmp_buf jump;
  bool warnings_fatal = true;
  char message[JMSG_LENGTH_MAX] = "";
};

// libjpeg's fatal errors land here; the jump goes to one of the Try*
// functions below. Nothing on the way owns a resource.
void OnJpegError(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  cinfo->err->format_message(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Level -1 is a warning about damaged data, after which libjpeg would carry
// on and fill the rest with grey. A damaged photograph fails instead.
void OnJpegMessage(j_common_ptr cinfo, int level) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (level < 0 && errors->warnings_fatal) OnJpegError(cinfo);
}

void InitErrors(JpegErrors* errors) {
  jpeg_std_error(&errors->manager);
  errors->manager.error_exit = OnJpegError;
  errors->manager.emit_message = OnJpegMessage;
}

// The Try* functions run libjpeg steps that may fail. Each holds the setjmp
// in a frame with nothing to destroy, so the jump never skips a destructor;
// the caller above owns every resource and throws when one returns false.

bool TryCreateDecompress(j_decompress_ptr cinfo, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(cinfo);
  return true;
}

bool TryCreateCompress(j_compress_ptr cinfo, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_compress(cinfo);
  return true;
}

bool TryReadHeader(j_decompress_ptr cinfo, JpegErrors* errors, const uint8_t* data,
                   std::size_t size) {
  if (setjmp(errors->jump)) return false;
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);  // EXIF
  jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xFFFF);  // ICC profile
  jpeg_read_header(cinfo, TRUE);
  return true;
}

// Reads the ICC profile into a buffer from malloc, or null when there is
// none. A damaged profile is no reason to fail the image: it is left out.
bool TryReadIccProfile(j_decompress_ptr cinfo, JpegErrors* errors, JOCTET** profile,
                       unsigned int* length) {
  if (setjmp(errors->jump)) return false;
  errors->warnings_fatal = false;
  if (!jpeg_read_icc_profile(cinfo, profile, length)) *profile = nullptr;
  errors->warnings_fatal = true;
  return true;
}

bool TryReadHeaderFrom(j_decompress_ptr cinfo, JpegErrors* errors, std::FILE* file) {
  if (setjmp(errors->jump)) return false;
  jpeg_stdio_src(cinfo, file);
  jpeg_read_header(cinfo, TRUE);
  return true;
}

bool TryStartDecode(j_decompress_ptr cinfo, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  cinfo->out_color_space = JCS_EXT_BGRA;  // fourth byte 255
  jpeg_start_decompress(cinfo);
  return true;
}

// Decodes rows up to `last` straight into `pixels` (4 bytes per pixel, no
// gaps), one at a time, so that memory fills only as the data arrives.
bool TryDecodeRows(j_decompress_ptr cinfo, JpegErrors* errors, uint8_t* pixels,
                   JDIMENSION last) {
  if (setjmp(errors->jump)) return false;
  const std::size_t stride = 4 * static_cast<std::size_t>(cinfo->output_width);
  while (cinfo->output_scanline < last) {
    JSAMPROW row = pixels + cinfo->output_scanline * stride;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  return true;
}

bool TryFinishDecode(j_decompress_ptr cinfo, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_finish_decompress(cinfo);
  return true;
}

bool TryEncode(j_compress_ptr cinfo, JpegErrors* errors, const Image* image, int quality,
               std::FILE* file) {
  if (setjmp(errors->jump)) return false;
  jpeg_stdio_dest(cinfo, file);
  cinfo->image_width = static_cast<JDIMENSION>(image->width);
  cinfo->image_height = static_cast<JDIMENSION>(image->height);
  cinfo->input_components = 4;
  cinfo->in_color_space = JCS_EXT_BGRX;  // fourth byte ignored
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  if (!image->exif.empty() && image->exif.size() <= kMaxExifBytes) {
    jpeg_write_m_header(cinfo, JPEG_APP0 + 1,
                        static_cast<unsigned int>(sizeof(kExifPrefix) + image->exif.size()));
    for (uint8_t byte : kExifPrefix) jpeg_write_m_byte(cinfo, byte);
    for (uint8_t byte : image->exif) jpeg_write_m_byte(cinfo, byte);
  }
  if (!image->icc_profile.empty()) {
    jpeg_write_icc_profile(cinfo, image->icc_profile.data(),
                           static_cast<unsigned int>(image->icc_profile.size()));
  }
  const std::size_t stride = 4 * static_cast<std::size_t>(image->width);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = image->pixels.get() + cinfo->next_scanline * stride;
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

class JpegReader {
 public:
  JpegReader() {
    InitErrors(&errors_);
    cinfo_.err = &errors_.manager;
    if (!TryCreateDecompress(&cinfo_, &errors_)) {
      jpeg_destroy_decompress(&cinfo_);
      Fail();
    }
  }
  ~JpegReader() { jpeg_destroy_decompress(&cinfo_); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  Image Decode(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
    if (!TryReadHeader(&cinfo_, &errors_, data, size)) Fail();
    if (cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK) {
      throw ImageError("CMYK JPEG is not supported");
    }
    CheckDeclaredSize(cinfo_.image_width, cinfo_.image_height, options.max_pixels);
    Image image;
    AllocatePixels(&image, cinfo_.image_width, cinfo_.image_height);
    KeepMetadata(&image);
    if (!TryStartDecode(&cinfo_, &errors_)) Fail();
    const JDIMENSION height = cinfo_.output_height;
    const JDIMENSION step = std::max<JDIMENSION>(1, (1u << 22) / (4 * cinfo_.output_width));
    for (JDIMENSION y = 0; y < height; y = std::min(height, y + step)) {
      const JDIMENSION last = std::min(height, y + step);
      if (!TryDecodeRows(&cinfo_, &errors_, image.pixels.get(), last)) Fail();
      if (options.rows_done) {
        options.rows_done(static_cast<int32_t>(last), static_cast<int32_t>(height));
      }
    }
    if (!TryFinishDecode(&cinfo_, &errors_)) Fail();
    return image;
  }

  ImageSize Probe(std::FILE* file) {
    if (!TryReadHeaderFrom(&cinfo_, &errors_, file)) Fail();
    ImageSize size{cinfo_.image_width, cinfo_.image_height, 0};
    // A progressive or multi-scan file is decoded from coefficients of the
    // whole image, 64 of 2 bytes per block of each component.
    if (jpeg_has_multiple_scans(&cinfo_)) {
      for (int c = 0; c < cinfo_.num_components; ++c) {
        const jpeg_component_info& component = cinfo_.comp_info[c];
        size.work_bytes += static_cast<uint64_t>(component.width_in_blocks + 1) *
                           (component.height_in_blocks + 1) * DCTSIZE2 * sizeof(JCOEF);
      }
    }
    return size;
  }

 private:
  [[noreturn]] void Fail() const {
    throw ImageError(std::string("cannot decode JPEG: ") + errors_.message);
  }

  void KeepMetadata(Image* image) {
    for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m != nullptr; m = m->next) {
      if (m->marker == JPEG_APP0 + 1 && m->data_length > sizeof(kExifPrefix) &&
          std::memcmp(m->data, kExifPrefix, sizeof(kExifPrefix)) == 0) {
        image->exif.assign(m->data + sizeof(kExifPrefix), m->data + m->data_length);
        break;
      }
    }
    JOCTET* profile = nullptr;
    unsigned int length = 0;
    const bool read = TryReadIccProfile(&cinfo_, &errors_, &profile, &length);
    errors_.warnings_fatal = true;
    if (read && profile != nullptr) image->icc_profile.assign(profile, profile + length);
    std::free(profile);
  }

  JpegErrors errors_;
  jpeg_decompress_struct cinfo_{};
};

class JpegWriter {
 public:
  JpegWriter() {
    InitErrors(&errors_);
    cinfo_.err = &errors_.manager;
    if (!TryCreateCompress(&cinfo_, &errors_)) {
      jpeg_destroy_compress(&cinfo_);
      Fail();
    }
  }
  ~JpegWriter() { jpeg_destroy_compress(&cinfo_); }
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;

  void Encode(const Image& image, int quality, std::FILE* file) {
    if (!TryEncode(&cinfo_, &errors_, &image, quality, file)) Fail();
  }

 private:
  [[noreturn]] void Fail() const {
    throw ImageError(std::string("cannot write JPEG: ") + errors_.message);
  }

  JpegErrors errors_;
  jpeg_compress_struct cinfo_{};
};

}  // namespace

bool LooksLikeJpeg(const uint8_t* data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

Image DecodeJpeg(const uint8_t* data, std::size_t size) {
  return DecodeJpegWith(data, size, DecodeOptions{});
}

Image DecodeJpegWith(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
  return JpegReader().Decode(data, size, options);
}

ImageSize ProbeJpeg(std::FILE* file) { return JpegReader().Probe(file); }

void EncodeJpeg(const Image& image, int quality, std::FILE* file) {
  JpegWriter().Encode(image, quality, file);
}

}  // namespace sepia
