#include "tools/formats/jpeg/jpeg_codec.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>
// jerror.h after jpeglib.h, which it needs.
#include <jerror.h>

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "tools/formats/jpeg/jpeg_markers.h"
#include "tools/formats/jpeg/jpeg_trailer.h"
#include "tools/metadata/exif_block.h"
#include "tools/metadata/photoshop.h"
#include "tools/metadata/xmp.h"

namespace sepia {
namespace {

// A marker segment holds at most 65533 bytes after its marker and length.
constexpr std::size_t kMaxSegmentBytes = 65533;
constexpr uint8_t kExifPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
static_assert(kMaxSegmentBytes - sizeof(kExifPrefix) == kJpegExifCapacity);
constexpr char kXmpPrefix[] = "http://ns.adobe.com/xap/1.0/";  // with its NUL: 29 bytes
constexpr std::size_t kMaxXmpBytes = kMaxSegmentBytes - sizeof(kXmpPrefix);

bool HasPrefix(const jpeg_saved_marker_ptr m, const void* prefix, std::size_t size) {
  return m->data_length > size && std::memcmp(m->data, prefix, size) == 0;
}

// A marker segment written after the frame's defaults.
struct Segment {
  int marker;
  std::vector<uint8_t> bytes;
};

// What the writer puts in the file beside the pixels.
struct EncodePlan {
  const Image* image;
  int quality;
  ChromaSubsampling subsampling;
  std::vector<Segment> segments;  // APP1 ones go before the ICC profile, APP13 and COM after
  bool has_density = false;
  uint8_t density_unit = 0;
  uint16_t x_density = 1;
  uint16_t y_density = 1;
};

struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg sees only this part
  std::jmp_buf jump;
  bool warnings_fatal = true;
  char message[JMSG_LENGTH_MAX] = "";
  char first_warning[JMSG_LENGTH_MAX] = "";  // of those let pass
};

// libjpeg's fatal errors land here; the jump goes to one of the Try*
// functions below. Nothing on the way owns a resource. A failed write says
// why ("No space left on device"), where libjpeg's message only guesses.
void OnJpegError(j_common_ptr cinfo) {
  const int write_error = errno;
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (cinfo->err->msg_code == JERR_FILE_WRITE && write_error != 0) {
    std::snprintf(errors->message, sizeof(errors->message), "%s", std::strerror(write_error));
  } else {
    cinfo->err->format_message(cinfo, errors->message);
  }
  std::longjmp(errors->jump, 1);
}

// Level -1 is a warning about damaged data. Inside the image data libjpeg
// would carry on and fill the rest with grey: a damaged photograph fails
// instead. Outside it (junk before a marker, a short header segment) the
// pixels come out whole: the warning is counted and the first one kept.
void OnJpegMessage(j_common_ptr cinfo, int level) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (level >= 0) return;
  if (errors->warnings_fatal) OnJpegError(cinfo);
  if (cinfo->err->num_warnings++ == 0) cinfo->err->format_message(cinfo, errors->first_warning);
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

// Reads the header from `file` when given, else from `data`; keeps EXIF and
// XMP (APP1), the ICC profile (APP2), Photoshop image resources (APP13) and
// comments in `markers` when given.
bool TryReadHeader(j_decompress_ptr cinfo, JpegErrors* errors, const uint8_t* data,
                   std::size_t size, std::FILE* file, JpegMarkerStore* markers) {
  if (setjmp(errors->jump)) return false;
  if (file != nullptr) {
    jpeg_stdio_src(cinfo, file);
  } else {
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  }
  if (markers != nullptr) markers->Install(cinfo);
  jpeg_read_header(cinfo, TRUE);
  if (markers != nullptr) markers->Link(cinfo);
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

bool TryStartDecode(j_decompress_ptr cinfo, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  cinfo->out_color_space = JCS_EXT_BGRA;  // fourth byte 255
  jpeg_start_decompress(cinfo);
  return true;
}

// Decodes the next `count` rows straight into `rows` (4 bytes per pixel, no
// gaps), one at a time, so that memory fills only as the data arrives.
bool TryDecodeRows(j_decompress_ptr cinfo, JpegErrors* errors, uint8_t* rows, JDIMENSION count) {
  if (setjmp(errors->jump)) return false;
  const std::size_t stride = 4 * static_cast<std::size_t>(cinfo->output_width);
  for (JDIMENSION y = 0; y < count; ++y) {
    JSAMPROW row = rows + y * stride;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  return true;
}

bool TryFinishDecode(j_decompress_ptr cinfo, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_finish_decompress(cinfo);
  return true;
}

void WriteSegments(j_compress_ptr cinfo, const std::vector<Segment>& segments, int marker) {
  for (const Segment& segment : segments) {
    if (segment.marker != marker) continue;
    jpeg_write_m_header(cinfo, marker, static_cast<unsigned int>(segment.bytes.size()));
    for (uint8_t byte : segment.bytes) jpeg_write_m_byte(cinfo, byte);
  }
}

// Starts the file: its header and every marker before the scan.
bool TryStartEncode(j_compress_ptr cinfo, JpegErrors* errors, const EncodePlan* plan,
                    std::FILE* file) {
  if (setjmp(errors->jump)) return false;
  const Image* image = plan->image;
  jpeg_stdio_dest(cinfo, file);
  cinfo->image_width = static_cast<JDIMENSION>(image->width);
  cinfo->image_height = static_cast<JDIMENSION>(image->height);
  cinfo->input_components = 4;
  cinfo->in_color_space = JCS_EXT_BGRX;  // fourth byte ignored
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, plan->quality, TRUE);
  cinfo->comp_info[0].h_samp_factor = plan->subsampling.horizontal;
  cinfo->comp_info[0].v_samp_factor = plan->subsampling.vertical;
  for (int c = 1; c < 3; ++c) {
    cinfo->comp_info[c].h_samp_factor = 1;
    cinfo->comp_info[c].v_samp_factor = 1;
  }
  if (plan->has_density) {
    cinfo->density_unit = plan->density_unit;
    cinfo->X_density = plan->x_density;
    cinfo->Y_density = plan->y_density;
  }
  jpeg_start_compress(cinfo, TRUE);
  WriteSegments(cinfo, plan->segments, JPEG_APP0 + 1);
  if (!image->icc_profile.empty()) {
    jpeg_write_icc_profile(cinfo, image->icc_profile.data(),
                           static_cast<unsigned int>(image->icc_profile.size()));
  }
  WriteSegments(cinfo, plan->segments, JPEG_APP0 + 13);
  WriteSegments(cinfo, plan->segments, JPEG_COM);
  return true;
}

// Compresses the next `count` rows of `image`, telling `rows_done` as
// ReportRows does.
// Encodes the next `count` rows, at `rows`.
bool TryEncodeRows(j_compress_ptr cinfo, JpegErrors* errors, const uint8_t* rows, int32_t count,
                   const RowsDone& rows_done) {
  if (setjmp(errors->jump)) return false;
  const std::size_t stride = 4 * static_cast<std::size_t>(cinfo->image_width);
  for (int32_t y = 0; y < count; ++y) {
    JSAMPROW row = const_cast<uint8_t*>(rows + y * stride);
    jpeg_write_scanlines(cinfo, &row, 1);
    ReportRows(rows_done, static_cast<int32_t>(cinfo->next_scanline),
               static_cast<int32_t>(cinfo->image_height));
  }
  return true;
}

bool TryFinishEncode(j_compress_ptr cinfo, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_finish_compress(cinfo);
  return true;
}

// One JPEG read from memory or from a file: its header and metadata first
// (Start), then its rows (Read), then what follows them (Finish). The whole
// decoder and the strip reader are the same steps.
class JpegReader : public StripReader {
 public:
  JpegReader() {
    InitErrors(&errors_);
    cinfo_.err = &errors_.manager;
    if (!TryCreateDecompress(&cinfo_, &errors_)) {
      jpeg_destroy_decompress(&cinfo_);
      Fail();
    }
  }
  ~JpegReader() override { jpeg_destroy_decompress(&cinfo_); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  // Reads the header of the JPEG in `file` (at its start, `size` bytes
  // long) when given, else at `data` (`size` bytes, which must outlive the
  // reader), and starts decoding: returns the image with its size and
  // metadata, its pixels not allocated.
  Image Start(const uint8_t* data, std::FILE* file, uint64_t size, const DecodeOptions& options) {
    data_ = data;
    file_ = file;
    size_ = size;
    errors_.warnings_fatal = false;  // up to the first scan's data
    if (!TryReadHeader(&cinfo_, &errors_, data, size, file, &markers_)) Fail();
    errors_.warnings_fatal = true;
    if (IsCmyk()) throw ImageError("CMYK JPEG is not supported");
    CheckDeclaredSize(cinfo_.image_width, cinfo_.image_height, options.max_pixels);
    Image image;
    image.width = static_cast<int32_t>(cinfo_.image_width);
    image.height = static_cast<int32_t>(cinfo_.image_height);
    KeepMetadata(&image);
    if (!TryStartDecode(&cinfo_, &errors_)) Fail();
    return image;
  }

  void Read(uint8_t* rows, int32_t count) override {
    if (!TryDecodeRows(&cinfo_, &errors_, rows, static_cast<JDIMENSION>(count))) Fail();
  }

  // Reads to the end-of-image marker: notes damage outside the image data
  // and keeps what follows the marker.
  void Finish(Image* image) override {
    errors_.warnings_fatal = false;  // every row is decoded
    if (!TryFinishDecode(&cinfo_, &errors_)) Fail();
    if (cinfo_.err->num_warnings > 0) {
      image->read_notes.push_back(
          std::string("converted despite damage outside the image data: ") + errors_.first_warning +
          (cinfo_.err->num_warnings > 1
               ? " (and " + std::to_string(cinfo_.err->num_warnings - 1) + " more)"
               : ""));
    }
    KeepTrailer(image);
  }

  // The header of the JPEG at the start of `file`, and what reading it
  // takes beyond its pixels.
  ImageSize Probe(std::FILE* file) {
    errors_.warnings_fatal = false;  // as Start reads the header
    if (!TryReadHeader(&cinfo_, &errors_, nullptr, 0, file, nullptr)) Fail();
    ImageSize size{cinfo_.image_width, cinfo_.image_height, 0};
    size.in_order = !IsCmyk();
    // Each component's rows of blocks, with the row groups around them that
    // upsampling needs and its output rows: three times a band of blocks,
    // room enough for rows of 60000 pixels as measured.
    for (int c = 0; c < cinfo_.num_components; ++c) {
      const jpeg_component_info& component = cinfo_.comp_info[c];
      size.work_bytes += 3 * static_cast<uint64_t>(component.width_in_blocks + 1) * DCTSIZE *
                         component.v_samp_factor * DCTSIZE;
    }
    // A progressive or multi-scan file is decoded from coefficients of the
    // whole image, 64 of 2 bytes per block of each component.
    if (jpeg_has_multiple_scans(&cinfo_)) {
      for (int c = 0; c < cinfo_.num_components; ++c) {
        const jpeg_component_info& component = cinfo_.comp_info[c];
        size.work_bytes += static_cast<uint64_t>(component.width_in_blocks + 1) *
                           (component.height_in_blocks + 1) * DCTSIZE2 * sizeof(JCOEF);
      }
    }
    // What follows the end-of-image marker, which only decoding finds, is
    // held until the image is written; with the metadata segments (kept, and
    // copied into the image) it is at most the file and its header again.
    struct stat info;
    const long header = std::ftell(file);
    if (fstat(fileno(file), &info) == 0 && header >= 0) {
      size.work_bytes += static_cast<uint64_t>(info.st_size) + static_cast<uint64_t>(header);
    }
    return size;
  }

 private:
  [[noreturn]] void Fail() const {
    throw ImageError(std::string("cannot decode JPEG: ") + errors_.message);
  }

  bool IsCmyk() const {
    return cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
  }

  void KeepMetadata(Image* image) {
    ExtendedXmpReader extended_xmp;
    for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m != nullptr; m = m->next) {
      JOCTET* const end = m->data + m->data_length;
      if (m->marker == JPEG_APP0 + 1 && image->exif.empty() &&
          HasPrefix(m, kExifPrefix, sizeof(kExifPrefix))) {
        image->exif.assign(m->data + sizeof(kExifPrefix), end);
      } else if (m->marker == JPEG_APP0 + 1 && image->xmp.empty() &&
                 HasPrefix(m, kXmpPrefix, sizeof(kXmpPrefix))) {
        image->xmp.assign(m->data + sizeof(kXmpPrefix), end);
      } else if (m->marker == JPEG_APP0 + 1 &&
                 HasPrefix(m, kExtendedXmpPrefix, sizeof(kExtendedXmpPrefix))) {
        extended_xmp.Add(m->data + sizeof(kExtendedXmpPrefix),
                         m->data_length - sizeof(kExtendedXmpPrefix));
      } else if (m->marker == JPEG_COM && m->data_length > 0) {
        image->comments.emplace_back(m->data, end);
      } else if (m->marker == JPEG_APP0 + 13) {
        AddPhotoshopSegment(m->data, m->data_length, image);
      } else if (m->marker == JPEG_APP0 + 2 && IsMultiPictureIndex(m->data, m->data_length)) {
        image->jpeg_trailer.multi_picture = true;
      }
    }
    image->xmp_extended = extended_xmp.Assemble(image->xmp, &image->read_notes);
    if (const std::string note = markers_.DroppedNote(); !note.empty()) {
      image->read_notes.push_back(note);
    }
    // libjpeg writes 1:1 without a unit when nothing is known: no density.
    if (cinfo_.saw_JFIF_marker && cinfo_.X_density > 0 && cinfo_.Y_density > 0 &&
        cinfo_.density_unit <= 2 &&
        (cinfo_.density_unit != 0 || cinfo_.X_density != cinfo_.Y_density)) {
      static constexpr PixelDensity::Unit kUnits[] = {PixelDensity::Unit::kAspectRatio,
                                                      PixelDensity::Unit::kPerInch,
                                                      PixelDensity::Unit::kPerCentimetre};
      image->density =
          PixelDensity{kUnits[cinfo_.density_unit], cinfo_.X_density, cinfo_.Y_density};
    }
    image->subsampling = SourceSubsampling();
    JOCTET* profile = nullptr;
    unsigned int length = 0;
    const bool read = TryReadIccProfile(&cinfo_, &errors_, &profile, &length);
    errors_.warnings_fatal = true;
    if (read && profile != nullptr) image->icc_profile.assign(profile, profile + length);
    std::free(profile);
  }

  // What follows the end-of-image marker: what libjpeg read of the source
  // and left unused and, from a file, the rest of it up to its size when
  // opened. None when the data ended without the marker (libjpeg then
  // supplies one of its own, outside the data).
  void KeepTrailer(Image* image) const {
    const JOCTET* rest = cinfo_.src->next_input_byte;
    const std::size_t left = cinfo_.src->bytes_in_buffer;
    std::vector<uint8_t>& bytes = image->jpeg_trailer.bytes;
    if (file_ == nullptr) {
      const std::less_equal<const JOCTET*> at_or_before;
      if (left == 0 || !at_or_before(data_, rest) || !at_or_before(rest + left, data_ + size_)) {
        return;
      }
      bytes.assign(rest, rest + left);
      return;
    }
    bytes.assign(rest, rest + left);
    const long at = std::ftell(file_);
    if (at < 0 || static_cast<uint64_t>(at) >= size_) return;
    const std::size_t more = static_cast<std::size_t>(size_ - static_cast<uint64_t>(at));
    bytes.resize(left + more);
    const std::size_t got = std::fread(bytes.data() + left, 1, more, file_);
    if (got < more && std::ferror(file_)) {
      throw ImageError(std::string("cannot read: ") + std::strerror(errno));
    }
    bytes.resize(left + got);  // shorter when the file shrank while being read
  }

  // The luma factors of a YCbCr JPEG with one chroma sample per block, as
  // the writer can reproduce them.
  std::optional<ChromaSubsampling> SourceSubsampling() const {
    if (cinfo_.jpeg_color_space != JCS_YCbCr || cinfo_.num_components != 3) return std::nullopt;
    const jpeg_component_info* c = cinfo_.comp_info;
    for (int i = 1; i < 3; ++i) {
      if (c[i].h_samp_factor != 1 || c[i].v_samp_factor != 1) return std::nullopt;
    }
    if (c[0].h_samp_factor < 1 || c[0].h_samp_factor > 2 || c[0].v_samp_factor < 1 ||
        c[0].v_samp_factor > 2) {
      return std::nullopt;
    }
    return ChromaSubsampling{static_cast<uint8_t>(c[0].h_samp_factor),
                             static_cast<uint8_t>(c[0].v_samp_factor)};
  }

  JpegErrors errors_;
  JpegMarkerStore markers_;
  jpeg_decompress_struct cinfo_{};
  const uint8_t* data_ = nullptr;  // the source: data_ or file_, size_ bytes
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
};

Segment PrefixedSegment(int marker, const void* prefix, std::size_t prefix_size,
                        const uint8_t* data, std::size_t size) {
  Segment segment{marker, {}};
  const auto* p = static_cast<const uint8_t*>(prefix);
  segment.bytes.assign(p, p + prefix_size);
  segment.bytes.insert(segment.bytes.end(), data, data + size);
  return segment;
}

void PlanComment(const std::string& text, EncodePlan* plan, std::vector<std::string>* notes) {
  if (text.size() > kMaxSegmentBytes) {
    notes->push_back("a comment of " + std::to_string(text.size()) +
                     " bytes exceeds a JPEG segment; dropped");
    return;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  plan->segments.push_back(PrefixedSegment(JPEG_COM, nullptr, 0, data, text.size()));
}

// JFIF holds 16-bit densities per inch or per centimetre; PNG's metres
// become inches, as 2835 per metre is 72 per inch.
void PlanDensity(const PixelDensity& density, EncodePlan* plan, std::vector<std::string>* notes) {
  double x = density.x;
  double y = density.y;
  uint8_t unit = 0;
  switch (density.unit) {
    case PixelDensity::Unit::kAspectRatio:
      unit = 0;
      break;
    case PixelDensity::Unit::kPerInch:
      unit = 1;
      break;
    case PixelDensity::Unit::kPerCentimetre:
      unit = 2;
      break;
    case PixelDensity::Unit::kPerMetre:
      unit = 1;
      x = std::round(x * 0.0254);
      y = std::round(y * 0.0254);
      break;
  }
  if (x < 1 || y < 1 || x > 65535 || y > 65535) {
    notes->push_back("pixel density " + std::to_string(density.x) + " x " +
                     std::to_string(density.y) + " does not fit JFIF; dropped");
    return;
  }
  plan->has_density = true;
  plan->density_unit = unit;
  plan->x_density = static_cast<uint16_t>(x);
  plan->y_density = static_cast<uint16_t>(y);
}

// Everything of `image` a JPEG can hold, and notes on the rest.
EncodePlan PlanJpeg(const Image& image, int quality, ChromaSubsampling subsampling,
                    std::vector<std::string>* notes) {
  EncodePlan plan{&image, quality, subsampling, {}};
  const std::vector<uint8_t> exif = FitExifToJpeg(image.exif, notes);
  if (!exif.empty()) {
    plan.segments.push_back(
        PrefixedSegment(JPEG_APP0 + 1, kExifPrefix, sizeof(kExifPrefix), exif.data(), exif.size()));
  }
  const std::string xmp = Utf8Xmp(image.xmp, notes);
  if (xmp.size() > kMaxXmpBytes) {
    notes->push_back("XMP of " + std::to_string(xmp.size()) +
                     " bytes exceeds a JPEG segment; dropped");
  } else if (!xmp.empty()) {
    plan.segments.push_back(PrefixedSegment(JPEG_APP0 + 1, kXmpPrefix, sizeof(kXmpPrefix),
                                            reinterpret_cast<const uint8_t*>(xmp.data()),
                                            xmp.size()));
    for (std::vector<uint8_t>& bytes : ExtendedXmpSegments(image.xmp_extended, kMaxSegmentBytes)) {
      plan.segments.push_back({JPEG_APP0 + 1, std::move(bytes)});
    }
  }
  for (std::vector<uint8_t>& bytes : PhotoshopSegments(image, kMaxSegmentBytes)) {
    plan.segments.push_back({JPEG_APP0 + 13, std::move(bytes)});
  }
  for (const std::string& comment : image.comments) PlanComment(comment, &plan, notes);
  std::string dropped;
  for (const TextChunk& chunk : image.text) {
    if (strcasecmp(chunk.key.c_str(), "Comment") == 0) {
      PlanComment(chunk.text, &plan, notes);
    } else {
      dropped += (dropped.empty() ? "" : ", ") + chunk.key;
    }
  }
  if (!dropped.empty()) notes->push_back("PNG text dropped, JPEG has no place for it: " + dropped);
  if (image.modified) notes->push_back("PNG modification time dropped, JPEG has no place for it");
  if (image.png_colour.background) {
    notes->push_back("PNG background colour (bKGD) dropped, JPEG has no place for it");
  }
  if (image.png_colour.gamma || image.png_colour.chromaticities) {
    notes->push_back(
        "PNG gamma and chromaticities (gAMA, cHRM) dropped, JPEG has no place for them");
  }
  if (image.density) PlanDensity(*image.density, &plan, notes);
  return plan;
}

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

  // Writes everything of `image` but its pixels; returns notes about what
  // it could not keep.
  std::vector<std::string> Start(const Image& image, int quality, ChromaSubsampling subsampling,
                                 std::FILE* file) {
    std::vector<std::string> notes;
    const EncodePlan plan = PlanJpeg(image, quality, subsampling, &notes);
    if (!TryStartEncode(&cinfo_, &errors_, &plan, file)) Fail();
    return notes;
  }

  // The next `count` rows of `image`.
  void WriteRows(const uint8_t* rows, int32_t count, const RowsDone& rows_done = {}) {
    if (!TryEncodeRows(&cinfo_, &errors_, rows, count, rows_done)) Fail();
  }

  void Finish() {
    if (!TryFinishEncode(&cinfo_, &errors_)) Fail();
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
  JpegReader reader;
  Image image = reader.Start(data, nullptr, size, options);
  AllocatePixels(&image, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height));
  const std::size_t stride = 4 * static_cast<std::size_t>(image.width);
  const int32_t step = std::max<int32_t>(1, (int32_t{1} << 22) / (4 * image.width));
  for (int32_t done = 0; done < image.height;) {
    const int32_t count = std::min(step, image.height - done);
    reader.Read(image.pixels.get() + done * stride, count);
    ReportRows(options.rows_done, done += count, image.height, 1);
  }
  reader.Finish(&image);
  return image;
}

ImageSize ProbeJpeg(std::FILE* file) { return JpegReader().Probe(file); }

ChromaSubsampling DefaultSubsampling(const Image& image, int quality) {
  if (image.subsampling) return *image.subsampling;
  return quality >= 90 ? ChromaSubsampling{1, 1} : ChromaSubsampling{2, 2};
}

std::vector<std::string> EncodeJpeg(const Image& image, int quality, std::FILE* file,
                                    std::optional<ChromaSubsampling> subsampling,
                                    const RowsDone& rows_done) {
  JpegWriter writer;
  std::vector<std::string> notes = writer.Start(
      image, quality, subsampling ? *subsampling : DefaultSubsampling(image, quality), file);
  writer.WriteRows(image.pixels.get(), image.height, rows_done);
  writer.Finish();
  AppendJpegTrailer(image, file, &notes);
  return notes;
}

namespace {

// JPEG output a strip at a time; JPEG has no alpha, which a note says.
class JpegStrips : public StripWriter {
 public:
  JpegStrips(const Image& image, const SaveOptions& save, std::FILE* file)
      : image_(image), file_(file) {
    if (image.has_alpha) notes_.push_back("JPEG has no alpha channel; transparency dropped");
    const ChromaSubsampling subsampling =
        save.jpeg_subsampling ? *save.jpeg_subsampling : DefaultSubsampling(image, save.quality);
    for (std::string& note : writer_.Start(image, save.quality, subsampling, file)) {
      notes_.push_back(std::move(note));
    }
  }

  void Write(const uint8_t* rows, int32_t count) override { writer_.WriteRows(rows, count); }

  std::vector<std::string> Finish() override {
    writer_.Finish();
    AppendJpegTrailer(image_, file_, &notes_);
    return std::move(notes_);
  }

 private:
  const Image& image_;
  std::FILE* file_;
  JpegWriter writer_;
  std::vector<std::string> notes_;
};

// Reads a JPEG from `file` a strip at a time, with the whole decoder's steps.
Image ReadJpegStrips(std::FILE* file, uint64_t bytes, const ImageSize&,
                     const DecodeOptions& options, std::unique_ptr<StripReader>* strips) {
  auto reader = std::make_unique<JpegReader>();
  Image image = reader->Start(nullptr, file, bytes, options);
  *strips = std::move(reader);
  return image;
}

const Choices<ChromaSubsampling> kSubsamplings = {
    {"444", {1, 1}}, {"422", {2, 1}}, {"420", {2, 2}}};

}  // namespace

FormatEntry JpegFormat() {
  return {
      FileFormat::kJpeg,
      "JPEG",
      {".jpg", ".jpeg"},
      LooksLikeJpeg,
      ProbeJpeg,
      DecodeJpegWith,
      nullptr,  // written in strips
      "grey, colour, baseline or progressive (CMYK refused); ICC, EXIF, XMP, comments, "
      "density, subsampling, data after the end marker",
      ReadJpegStrips,
      [](const Image& image, const SaveOptions& save, const EncodeContext&,
         std::FILE* file) -> std::unique_ptr<StripWriter> {
        return std::make_unique<JpegStrips>(image, save, file);
      },
      {{"quality", 'q', "N",
        "JPEG and lossy WebP quality 1-100 (default " + std::to_string(kDefaultJpegQuality) + ")",
        [](SaveOptions* save, const char* value) {
          save->quality = static_cast<int>(NumberOption("quality", value, 1, 100));
        }},
       {"subsampling", 0, "S",
        "JPEG chroma subsampling: " + ChoiceList(kSubsamplings) +
            " (default:\nthe source JPEG's; else 444 at quality 90 and\nabove, 420 below)",
        [](SaveOptions* save, const char* value) {
          save->jpeg_subsampling = ChoiceOption("subsampling", value, kSubsamplings);
        }}}};
}

}  // namespace sepia
