#include "tools/formats/png/png_codec.h"

#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tools/formats/png/apng.h"
#include "tools/formats/png/png_deflate.h"
#include "tools/formats/png/png_limits.h"
#include "tools/metadata/raw_profile.h"
#include "tools/metadata/xmp.h"

namespace sepia {
namespace {

// The keyword of the iTXt chunk that holds XMP.
constexpr char kXmpKey[] = "XML:com.adobe.xmp";
constexpr png_byte kIdat[5] = "IDAT";
constexpr png_byte kIend[5] = "IEND";
constexpr png_byte kActl[5] = "acTL";
constexpr png_byte kFctl[5] = "fcTL";
constexpr png_byte kFdat[5] = "fdAT";

// What libpng's callbacks share with the code that drives it.
struct PngContext {
  const uint8_t* data = nullptr;  // reading: the whole file
  std::size_t size = 0;
  std::size_t offset = 0;
  std::FILE* file = nullptr;  // reading a strip at a time, and writing
  uint64_t file_bytes = 0;    // the size of the file read, when opened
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

// Reading through stdio, so that a failure says why, and a file that ends
// early whether it was cut short while being read.
void ReadFromFile(png_structp png, png_bytep out, png_size_t length) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  if (std::fread(out, 1, length, context->file) != length) {
    if (std::ferror(context->file)) png_error(png, std::strerror(errno));
    struct stat info;
    const bool same = fstat(fileno(context->file), &info) == 0 &&
                      static_cast<uint64_t>(info.st_size) == context->file_bytes;
    png_error(png, same ? "file is truncated" : "the file changed while being read");
  }
}

// Writing through stdio, so that a failure says why ("No space left on
// device") where libpng's own writer says only "Write Error".
void WriteToFile(png_structp png, png_bytep data, png_size_t length) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  // A failed flush of stdio's buffer may show only in the error flag.
  if (std::fwrite(data, 1, length, context->file) != length || std::ferror(context->file)) {
    png_error(png, std::strerror(errno));
  }
}

void FlushFile(png_structp png) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  if (std::fflush(context->file) != 0) png_error(png, std::strerror(errno));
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
  *has_alpha =
      (color_type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);  // palette, grey below 8 bits, tRNS
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);  // only when there is no alpha
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

// The bKGD colour as the pixels are read: 8-bit RGB, a grey level for all
// three, samples of other depths scaled as libpng scales them.
std::optional<std::array<uint8_t, 3>> ReadBackground(png_structp png, png_infop info) {
  png_color_16p background = nullptr;
  if (png_get_bKGD(png, info, &background) == 0 || background == nullptr) return std::nullopt;
  const int type = png_get_color_type(png, info);
  // A palette's entry is given in 8 bits; grey and RGB at the image's depth.
  const uint32_t top =
      type == PNG_COLOR_TYPE_PALETTE ? 255 : (1u << png_get_bit_depth(png, info)) - 1;
  const bool grey = (type & PNG_COLOR_MASK_COLOR) == 0;
  std::array<uint8_t, 3> rgb{};
  const png_uint_16 samples[3] = {grey ? background->gray : background->red,
                                  grey ? background->gray : background->green,
                                  grey ? background->gray : background->blue};
  for (int i = 0; i < 3; ++i) {
    if (samples[i] > top) return std::nullopt;  // outside the image's depth: damaged
    rgb[i] = static_cast<uint8_t>((samples[i] * 255u + top / 2) / top);
  }
  return rgb;
}

// Reads the next `count` rows of a non-interlaced image into `rows`, `stride`
// bytes apart, one at a time, so that memory fills only as the data arrives.
bool TryReadRows(png_structp png, uint8_t* rows, std::size_t stride, int32_t count) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int32_t y = 0; y < count; ++y) png_read_row(png, rows + y * stride, nullptr);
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

// The chunks before the image data, in a frame that libpng may jump back to.
bool TryWriteHeader(png_structp png, png_infop info, const Image* image,
                    std::vector<png_text>* text) {
  if (setjmp(png_jmpbuf(png))) return false;
  // A profile libpng finds inconsistent is left out with a warning rather
  // than failing the whole image.
  png_set_benign_errors(png, 1);
  png_set_IHDR(png, info, image->width, image->height, 8,
               image->has_alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image->icc_profile.empty()) {
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, image->icc_profile.data(),
                 static_cast<png_uint_32>(image->icc_profile.size()));
  }
  if (!image->exif.empty()) {
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(image->exif.size()),
                   const_cast<png_bytep>(image->exif.data()));
  }
  const PngColour& colour = image->png_colour;
  // sRGB and iCCP exclude each other; the profile is the more exact.
  if (colour.srgb_intent && image->icc_profile.empty()) {
    png_set_sRGB(png, info, *colour.srgb_intent);
  }
  if (colour.gamma) png_set_gAMA_fixed(png, info, static_cast<png_fixed_point>(*colour.gamma));
  if (colour.background) {
    png_color_16 background{};
    background.red = (*colour.background)[0];
    background.green = (*colour.background)[1];
    background.blue = (*colour.background)[2];
    png_set_bKGD(png, info, &background);
  }
  if (colour.chromaticities) {
    const std::array<int32_t, 8>& c = *colour.chromaticities;
    png_set_cHRM_fixed(png, info, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
  }
  if (image->density) {
    const PixelDensity& d = *image->density;
    double scale = 1;  // to pixels per metre
    if (d.unit == PixelDensity::Unit::kPerInch) scale = 1 / 0.0254;
    if (d.unit == PixelDensity::Unit::kPerCentimetre) scale = 100;
    const double x = std::round(d.x * scale);
    const double y = std::round(d.y * scale);
    if (x <= PNG_UINT_31_MAX && y <= PNG_UINT_31_MAX) {
      png_set_pHYs(png, info, static_cast<png_uint_32>(x), static_cast<png_uint_32>(y),
                   d.unit == PixelDensity::Unit::kAspectRatio ? PNG_RESOLUTION_UNKNOWN
                                                              : PNG_RESOLUTION_METER);
    }
  }
  if (image->modified) {
    const ModifiedTime& t = *image->modified;
    png_time time{t.year, t.month, t.day, t.hour, t.minute, t.second};
    png_set_tIME(png, info, &time);
  }
  if (!text->empty()) png_set_text(png, info, text->data(), static_cast<int>(text->size()));
  // Every chunk goes before the image data: nothing is written after it.
  png_write_info(png, info);
  return true;
}

// Where the zlib stream of one image's data has got: whether its header is
// written, and the Adler-32 of the data so far.
struct ImageDataStream {
  bool started = false;
  uLong adler = 1;
};

// The next `part` of the image data in `stream`, at zlib `level`, in IDAT
// chunks or, with a `sequence` (the next sequence number, counted on), an
// APNG frame's fdAT: one chunk per part, or several for a part beyond the
// largest chunk. The first part's chunk starts the zlib stream, the last
// part's ends it.
bool TryWriteImageData(png_structp png, const DeflatePart* part, int level, uint32_t* sequence,
                       ImageDataStream* stream) {
  if (setjmp(png_jmpbuf(png))) return false;
  stream->adler = adler32_combine(stream->adler, part->adler, part->raw_bytes);
  // The zlib header (32 KB window, the level's class) and its check bits.
  const unsigned level_class = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  png_byte header[2] = {0x78, static_cast<png_byte>(level_class << 6)};
  header[1] = static_cast<png_byte>(header[1] + 31 - (header[0] * 256 + header[1]) % 31);
  const uLong adler = stream->adler;
  const png_byte trailer[4] = {static_cast<png_byte>(adler >> 24),
                               static_cast<png_byte>(adler >> 16),
                               static_cast<png_byte>(adler >> 8), static_cast<png_byte>(adler)};
  constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
  const uint8_t* data = part->bytes.get();
  std::size_t done = 0;
  do {
    const std::size_t length = std::min(kMaxChunk, part->size - done);
    const bool first = !stream->started;
    const bool last = part->last && done + length == part->size;
    png_write_chunk_start(png, sequence != nullptr ? kFdat : kIdat,
                          static_cast<png_uint_32>(length + (first ? 2 : 0) + (last ? 4 : 0) +
                                                   (sequence != nullptr ? 4 : 0)));
    if (sequence != nullptr) {
      const uint32_t n = (*sequence)++;
      const png_byte number[4] = {static_cast<png_byte>(n >> 24), static_cast<png_byte>(n >> 16),
                                  static_cast<png_byte>(n >> 8), static_cast<png_byte>(n)};
      png_write_chunk_data(png, number, sizeof(number));
    }
    if (first) png_write_chunk_data(png, header, sizeof(header));
    png_write_chunk_data(png, data + done, length);
    if (last) png_write_chunk_data(png, trailer, sizeof(trailer));
    png_write_chunk_end(png);
    stream->started = true;
    done += length;
  } while (done < part->size);
  return true;
}

// A chunk of `type` with `data`, or the end of the file.
bool TryWriteChunk(png_structp png, const png_byte* type, const std::vector<uint8_t>& data) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_chunk(png, type, data.data(), data.size());
  return true;
}

// True when `text` is valid UTF-8 with at least one byte beyond ASCII: it
// needs iTXt. Other text goes to tEXt, read as Latin-1.
bool IsUtf8BeyondAscii(const std::string& text) {
  bool beyond = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) continue;
    const std::size_t extra = (c & 0xE0) == 0xC0   ? 1
                              : (c & 0xF0) == 0xE0 ? 2
                              : (c & 0xF8) == 0xF0 ? 3
                                                   : 0;
    if (extra == 0 || c < 0xC2 || c > 0xF4 || i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra;
    beyond = true;
  }
  return beyond;
}

// A keyword libpng writes as it is: 1 to 79 printable Latin-1 characters
// without leading, trailing or consecutive spaces. libpng refuses other
// keywords by failing the whole image.
bool IsValidKeyword(const std::string& key) {
  if (key.empty() || key.size() > 79 || key.front() == ' ' || key.back() == ' ') return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 32 || (c > 126 && c < 161) || (c == ' ' && key[i + 1] == ' ')) return false;
  }
  return true;
}

png_text MakeText(int compression, const std::string& key, const std::string& text,
                  const std::string& language, const std::string& translated_key) {
  png_text t{};
  t.compression = compression;
  t.key = const_cast<png_charp>(key.c_str());
  t.text = const_cast<png_charp>(text.c_str());
  t.lang = const_cast<png_charp>(language.c_str());
  t.lang_key = const_cast<png_charp>(translated_key.c_str());
  return t;
}

// The text chunks for `image`: its own, its XMP packet `xmp` and its JPEG
// comments. Points into `image`, `xmp` and the keys; notes what cannot be
// written.
std::vector<png_text> PlanText(const Image& image, const std::string& xmp,
                               const std::string& comment_key, const std::string& xmp_key,
                               const std::string& empty, std::vector<std::string>* notes) {
  static constexpr int kCompression[] = {PNG_TEXT_COMPRESSION_NONE, PNG_TEXT_COMPRESSION_zTXt,
                                         PNG_ITXT_COMPRESSION_NONE, PNG_ITXT_COMPRESSION_zTXt};
  std::vector<png_text> text;
  for (const TextChunk& chunk : image.text) {
    if (!IsValidKeyword(chunk.key)) {
      notes->push_back("a PNG text chunk with an invalid keyword dropped");
      continue;
    }
    text.push_back(MakeText(kCompression[static_cast<int>(chunk.kind)], chunk.key, chunk.text,
                            chunk.language, chunk.translated_key));
  }
  if (!xmp.empty()) text.push_back(MakeText(PNG_ITXT_COMPRESSION_NONE, xmp_key, xmp, empty, empty));
  for (const std::string& comment : image.comments) {
    if (comment.find('\0') != std::string::npos) {
      notes->push_back("a comment holding a NUL byte cannot be PNG text; dropped");
      continue;
    }
    text.push_back(
        MakeText(IsUtf8BeyondAscii(comment) ? PNG_ITXT_COMPRESSION_NONE : PNG_TEXT_COMPRESSION_NONE,
                 comment_key, comment, empty, empty));
  }
  return text;
}

// A PNG read by libpng: whole from memory (Decode), or a strip at a time
// from a file (Start, Read, Finish), with the same transforms, limits and
// metadata.
class PngReader final : public StripReader {
 public:
  PngReader() {
    memory_.limit = PngWorkBytes(0, {});
    png_ = CreateCountedReadStruct(&memory_, &context_, OnPngError, OnPngWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (info_ == nullptr) {
      png_destroy_read_struct(&png_, nullptr, nullptr);
      throw ImageError("out of memory");
    }
    // libpng's own limits stay: they bound its row buffers (a row of a
    // declared 2^31 pixels would take gigabytes before the data is seen).
  }
  ~PngReader() override { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  Image Decode(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
    context_.data = data;
    context_.size = size;
    const PngChunkCensus census = CheckPngChunks(data, size);
    png_set_read_fn(png_, &context_, ReadFromMemory);
    Image image = ReadHeader(census, options);
    AllocatePixels(&image, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height));
    const std::size_t stride = 4 * static_cast<std::size_t>(image.width);
    if (png_get_interlace_type(png_, info_) == PNG_INTERLACE_NONE) {
      // Rows in steps, each step reported.
      const int32_t step =
          static_cast<int32_t>(std::max<std::size_t>(1, (std::size_t{1} << 22) / stride));
      for (int32_t y = 0; y < image.height; y += step) {
        const int32_t count = std::min(step, image.height - y);
        Read(image.pixels.get() + y * stride, count);
        ReportRows(options.rows_done, y + count, image.height, 1);
      }
      if (!TryReadEnd(png_, info_)) Fail();
    } else {
      std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
      for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = image.pixels.get() + y * stride;
      if (!TryReadImage(png_, info_, rows.data())) Fail();
    }
    KeepMetadata(census, &image);  // an eXIf or text chunk may follow the pixels
    return image;
  }

  // Starts reading the PNG `file` (at its start, `bytes` long when opened),
  // whose header declared `size` and whose metadata all precede its image
  // data: the image without its pixels.
  Image Start(std::FILE* file, uint64_t bytes, const ImageSize& size,
              const DecodeOptions& options) {
    const PngChunkCensus census = CheckPngChunks(file, true);
    context_.file = file;
    context_.file_bytes = bytes;
    png_set_read_fn(png_, &context_, ReadFromFile);
    Image image = ReadHeader(census, options);
    if (static_cast<uint32_t>(image.width) != size.width ||
        static_cast<uint32_t>(image.height) != size.height ||
        png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE) {
      throw ImageError("cannot decode PNG: the file changed while being read");
    }
    KeepMetadata(census, &image);
    return image;
  }

  void Read(uint8_t* rows, int32_t count) override {
    if (!TryReadRows(png_, rows, 4 * static_cast<std::size_t>(png_get_image_width(png_, info_)),
                     count)) {
      Fail();
    }
  }

  // What follows the pixels is read and checked; the image's metadata all
  // came before them.
  void Finish(Image*) override {
    if (!TryReadEnd(png_, info_)) Fail();
  }

 private:
  [[noreturn]] void Fail() const {
    throw ImageError(std::string("cannot decode PNG: ") + context_.message);
  }

  // Reads the chunks before the image data (those of `census`) and sets up
  // libpng to give 8-bit blue, green, red, alpha: the image's size (checked
  // against `options`), alpha and background, its pixels not allocated.
  Image ReadHeader(const PngChunkCensus& census, const DecodeOptions& options) {
    memory_.limit = PngWorkBytes(0, census);
    if (!TryReadInfo(png_, info_)) Fail();
    const uint32_t width = png_get_image_width(png_, info_);
    const uint32_t height = png_get_image_height(png_, info_);
    CheckDeclaredSize(width, height, options.max_pixels);
    memory_.limit = PngWorkBytes(width, census);
    Image image;
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    image.png_colour.background = ReadBackground(png_, info_);  // before the transforms
    if (!TrySetTransforms(png_, info_, &image.has_alpha)) Fail();
    if (png_get_rowbytes(png_, info_) != 4 * static_cast<std::size_t>(width)) {
      throw ImageError("unsupported PNG pixel format");
    }
    return image;
  }

  // Keeps what libpng has read of the chunks of `census` in `image`, with a
  // note of the text it left out.
  void KeepMetadata(const PngChunkCensus& census, Image* image) const {
    static constexpr TextChunk::Kind kKinds[] = {
        TextChunk::Kind::kText, TextChunk::Kind::kCompressedText, TextChunk::Kind::kInternational,
        TextChunk::Kind::kCompressedInternational};
    png_textp text = nullptr;
    const int count = png_get_text(png_, info_, &text, nullptr);
    for (int i = 0; i < count; ++i) {
      const png_text& t = text[i];
      const std::size_t length = t.compression > 0 ? t.itxt_length : t.text_length;
      std::string value = t.text != nullptr ? std::string(t.text, length) : std::string();
      if (std::strcmp(t.key, kXmpKey) == 0 && image->xmp.empty()) {
        image->xmp = std::move(value);
        continue;
      }
      // EXIF and IPTC as ImageMagick writes them; an eXIf chunk, read below, wins.
      if (TakeRawProfile(t.key, value, image)) continue;
      const int kind = std::clamp(t.compression + 1, 0, 3);
      image->text.push_back({kKinds[kind], t.key, std::move(value), t.lang != nullptr ? t.lang : "",
                             t.lang_key != nullptr ? t.lang_key : ""});
    }
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(png_, info_, &x, &y, &unit) != 0 && x > 0 && y > 0) {
      image->density = PixelDensity{unit == PNG_RESOLUTION_METER ? PixelDensity::Unit::kPerMetre
                                                                 : PixelDensity::Unit::kAspectRatio,
                                    x, y};
    }
    int intent = 0;
    if (png_get_sRGB(png_, info_, &intent) != 0) image->png_colour.srgb_intent = intent;
    png_fixed_point gamma = 0;
    if (png_get_gAMA_fixed(png_, info_, &gamma) != 0 && gamma > 0) {
      image->png_colour.gamma = static_cast<uint32_t>(gamma);
    }
    std::array<png_fixed_point, 8> c{};
    if (png_get_cHRM_fixed(png_, info_, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) !=
        0) {
      image->png_colour.chromaticities = c;
    }
    png_timep time = nullptr;
    if (png_get_tIME(png_, info_, &time) != 0) {
      image->modified =
          ModifiedTime{time->year, time->month, time->day, time->hour, time->minute, time->second};
    }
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
    if (count < census.text_chunks) {
      image->read_notes.push_back(DroppedTextNote(census.text_chunks, count));
    }
  }

  PngContext context_;
  PngMemory memory_;  // before png_: libpng's last free counts in it
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// A PNG written a strip at a time: the chunks before the image data at
// once, the image data as its parts are made; an animation's frames each in
// turn, as an APNG.
class PngWriter final : public StripWriter {
 public:
  explicit PngWriter(const PngSettings& settings)
      : level_(std::clamp(settings.compression, 0, 9)), threads_(settings.threads) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context_, OnPngError, OnPngWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (info_ == nullptr) {
      png_destroy_write_struct(&png_, nullptr);
      throw ImageError("out of memory");
    }
  }
  ~PngWriter() override { png_destroy_write_struct(&png_, &info_); }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // Writes the chunks before the image data of `image` (its first frame, of
  // an animation) to `file`.
  void Start(const Image& image, std::FILE* file) {
    width_ = image.width;
    height_ = image.height;
    has_alpha_ = image.has_alpha;
    animated_ = image.animation.has_value();
    const std::string comment_key = "Comment", xmp_key = kXmpKey, empty;
    const std::string xmp = WholeXmp(image, &notes_);
    std::vector<png_text> text = PlanText(image, xmp, comment_key, xmp_key, empty, &notes_);
    const std::string iptc_key = kRawIptcKey, iptc = RawIptcText(image);
    if (!iptc.empty()) {
      text.push_back(MakeText(PNG_TEXT_COMPRESSION_zTXt, iptc_key, iptc, empty, empty));
    }
    context_.file = file;
    png_set_write_fn(png_, &context_, WriteToFile, FlushFile);
    if (!TryWriteHeader(png_, info_, &image, &text)) Fail();
    if (image.animation &&
        !TryWriteChunk(png_, kActl,
                       AnimationControl(static_cast<uint32_t>(image.pages().size()),
                                        image.animation->loops))) {
      Fail();
    }
    StartFrame(image);
  }

  void Write(const uint8_t* rows, int32_t count) override {
    deflater_->Add(rows, count, [&](const DeflatePart& part) { WritePart(part); });
  }

  void NextPage(const Image& frame) override {
    EndFrame();
    StartFrame(frame);
  }

  std::vector<std::string> Finish() override {
    EndFrame();
    if (!TryWriteChunk(png_, kIend, {})) Fail();
    return std::move(notes_);
  }

 private:
  [[noreturn]] void Fail() const {
    throw ImageError(std::string("cannot write PNG: ") + context_.message);
  }

  // The next part of the frame's image data.
  void WritePart(const DeflatePart& part) {
    uint32_t* sequence = frames_ > 1 ? &sequence_ : nullptr;  // fdAT after the first frame
    if (!TryWriteImageData(png_, &part, level_, sequence, &stream_)) Fail();
  }

  // Every frame fills the canvas: the size and kind of the first.
  void StartFrame(const Image& frame) {
    if (frame.width != width_ || frame.height != height_ || frame.has_alpha != has_alpha_) {
      throw ImageError("cannot write PNG: frames of different sizes or kinds");
    }
    if (animated_ &&
        !TryWriteChunk(png_, kFctl,
                       WholeFrameControl(sequence_++, static_cast<uint32_t>(frame.width),
                                         static_cast<uint32_t>(frame.height), frame.duration_ms))) {
      Fail();
    }
    ++frames_;
    stream_ = {};
    deflater_.reset();  // its threads end before the next frame's start
    deflater_ = std::make_unique<PartDeflater>(frame.width, frame.height, frame.has_alpha, level_,
                                               threads_);
  }

  // Writes the rest of the frame's image data, every row given.
  void EndFrame() {
    deflater_->Finish([&](const DeflatePart& part) { WritePart(part); });
  }

  const int level_;
  const int threads_;
  PngContext context_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::vector<std::string> notes_;
  int32_t width_ = 0, height_ = 0;  // of every frame
  bool has_alpha_ = false;
  bool animated_ = false;
  uint32_t sequence_ = 0;   // of the animation's chunks
  std::size_t frames_ = 0;  // started so far
  ImageDataStream stream_;
  std::unique_ptr<PartDeflater> deflater_;
};

// A copy of the pixels of `image`.
Image CopyOfPixels(const Image& image) {
  Image copy;
  AllocatePixels(&copy, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height));
  std::memcpy(copy.pixels.get(), image.pixels.get(), image.byte_count());
  return copy;
}

// The frames of an APNG, each the whole canvas as a player shows it, with
// its duration; the metadata of the PNG around them.
Image DecodeApng(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
  const ApngFile file = ReadApng(data, size);
  DecodeOptions still_options = options;
  still_options.rows_done = {};
  // The PNG as libpng reads it: the metadata, the canvas's size checked.
  Image image = PngReader().Decode(data, size, still_options);
  if (!file.default_image_is_frame) {
    image.read_notes.push_back(
        "the APNG's still image, shown where animation is not, dropped; "
        "its frames are kept");
  }
  Image canvas = CopyOfPixels(image);
  std::memset(canvas.pixels.get(), 0, canvas.byte_count());
  std::vector<Image> shown;
  bool alpha = false;
  for (std::size_t i = 0; i < file.frames.size(); ++i) {
    const ApngFrame& frame = file.frames[i];
    const std::vector<uint8_t> png = FramePng(file, frame);
    const Image pixels = PngReader().Decode(png.data(), png.size(), still_options);
    Image before;
    if (frame.dispose == 2 && i > 0) before = CopyOfPixels(canvas);
    DrawFrame(frame, pixels, &canvas);
    shown.push_back(CopyOfPixels(canvas));
    shown.back().duration_ms = frame.duration_ms;
    const uint8_t* p = canvas.pixels.get();
    for (std::size_t b = 3; b < canvas.byte_count() && !alpha; b += 4) alpha = p[b] != 0xFF;
    if (frame.dispose == 2 && i > 0) {
      canvas = std::move(before);
    } else if (frame.dispose != 0) {  // back to before the first frame: transparent black
      ClearFrame(frame, &canvas);
    }
    ReportRows(options.rows_done, static_cast<int32_t>(i + 1),
               static_cast<int32_t>(file.frames.size()), 1);
  }
  image.pixels = std::move(shown[0].pixels);
  image.duration_ms = shown[0].duration_ms;
  image.animation = Animation{file.plays, {0, 0, 0, 0}};
  for (std::size_t i = 1; i < shown.size(); ++i) image.later_pages.push_back(std::move(shown[i]));
  for (Image* page : image.pages()) page->has_alpha = alpha;
  return image;
}

}  // namespace

bool LooksLikePng(const uint8_t* data, std::size_t size) {
  return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

Image DecodePng(const uint8_t* data, std::size_t size) {
  return DecodePngWith(data, size, DecodeOptions{});
}

Image DecodePngWith(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
  if (IsApng(data, size)) return DecodeApng(data, size, options);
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
  // Rows are decoded straight into the pixels; libpng's own memory is bounded.
  const PngChunkCensus census = CheckPngChunks(file);
  ImageSize size{big_endian(16), big_endian(20), PngWorkBytes(big_endian(16), census)};
  // Rows in order, everything kept known before them: read in strips.
  const bool interlaced = head[28] != 0;
  size.in_order = !interlaced && !census.animated && !census.metadata_after_image_data;
  if (const uint32_t frames = census.frame_controls; census.animated && frames > 1) {
    // Every frame is held as a whole canvas, beside the canvas being drawn,
    // the one a frame goes back to, and the still image.
    const uint64_t canvas = 4 * static_cast<uint64_t>(size.width) * size.height;
    size.pages = frames;
    size.later_pages_bytes = (frames - 1) * canvas;
    size.work_bytes += 3 * canvas;
  }
  return size;
}

namespace {

Image ReadPngStrips(std::FILE* file, uint64_t bytes, const ImageSize& size,
                    const DecodeOptions& options, std::unique_ptr<StripReader>* strips) {
  auto reader = std::make_unique<PngReader>();
  Image image = reader->Start(file, bytes, size, options);
  *strips = std::move(reader);
  return image;
}

std::unique_ptr<StripWriter> WritePngStrips(const Image& image, const PngSettings& settings,
                                            std::FILE* file) {
  auto writer = std::make_unique<PngWriter>(settings);
  writer->Start(image, file);
  return writer;
}

}  // namespace

std::vector<std::string> EncodePng(const Image& image, std::FILE* file,
                                   const PngSettings& settings) {
  const std::unique_ptr<StripWriter> writer = WritePngStrips(image, settings, file);
  const std::vector<const Image*> frames = image.pages();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) writer->NextPage(*frames[i]);
    writer->Write(frames[i]->pixels.get(), frames[i]->height);
  }
  return writer->Finish();
}

FormatEntry PngFormat() {
  return {FileFormat::kPng,
          "PNG",
          {".png"},
          LooksLikePng,
          ProbePng,
          DecodePngWith,
          nullptr,  // written in strips
          "grey, palette, RGB, RGBA, 16-bit reduced to 8, APNG (every frame, its duration, the "
          "loop count); ICC, EXIF, XMP, text, pHYs, tIME, sRGB, gAMA, cHRM",
          ReadPngStrips,  // what ProbePng finds in order
          [](const Image& image, const SaveOptions& save, const EncodeContext& context,
             std::FILE* file) {
            return WritePngStrips(image, PngSettings{save.png_compression, context.threads}, file);
          },
          {{"png-compression", 0, "N",
            "zlib level 0 (none, fastest) to 9 (smallest)\n(default " +
                std::to_string(kDefaultPngCompression) + ")",
            [](SaveOptions* save, const char* value) {
              save->png_compression =
                  static_cast<int>(NumberOption("png-compression", value, 0, 9));
            }}},
          Sequence::kAnimation};
}

}  // namespace sepia
