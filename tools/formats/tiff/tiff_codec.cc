#include "tools/formats/tiff/tiff_codec.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <optional>

#include "tools/formats/tiff/bigtiff.h"
#include "tools/formats/tiff/straight_alpha.h"
#include "tools/formats/tiff/tiff_planes.h"
#include "tools/formats/tiff/tiff_strips.h"
#include "tools/metadata/exif_orientation.h"
#include "tools/metadata/png_chunks.h"
#include "tools/metadata/tiff_exif.h"
#include "tools/metadata/xmp.h"

namespace sepia {
namespace {

// What libtiff reads from or writes to: a file in memory, or an open FILE.
struct Stream {
  const uint8_t* data = nullptr;  // reading from memory
  std::size_t size = 0;
  std::vector<uint8_t>* out = nullptr;  // writing to memory
  std::FILE* file = nullptr;            // reading a header
  std::size_t offset = 0;
  char message[256] = "";
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t length) {
  auto* s = static_cast<Stream*>(handle);
  if (s->file != nullptr) return static_cast<tmsize_t>(std::fread(buffer, 1, length, s->file));
  // Writing, libtiff reads back the directories it has written.
  const uint8_t* data = s->out != nullptr ? s->out->data() : s->data;
  const std::size_t size = s->out != nullptr ? s->out->size() : s->size;
  const std::size_t n = std::min<std::size_t>(length, size - std::min(size, s->offset));
  std::memcpy(buffer, data + s->offset, n);
  s->offset += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t WriteProc(thandle_t handle, void* buffer, tmsize_t length) {
  auto* s = static_cast<Stream*>(handle);
  if (s->out == nullptr) return 0;
  const std::size_t n = static_cast<std::size_t>(length);
  if (s->out->size() < s->offset + n) s->out->resize(s->offset + n);
  std::memcpy(s->out->data() + s->offset, buffer, n);
  s->offset += n;
  return length;
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<Stream*>(handle);
  if (s->file != nullptr) {
    if (fseeko(s->file, static_cast<off_t>(offset), whence) != 0) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(ftello(s->file));
  }
  const std::size_t end = s->out != nullptr ? s->out->size() : s->size;
  const std::size_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->offset : end;
  s->offset = base + static_cast<std::size_t>(offset);
  return s->offset;
}

int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) {
  auto* s = static_cast<Stream*>(handle);
  if (s->file != nullptr) {
    const off_t at = ftello(s->file);
    fseeko(s->file, 0, SEEK_END);
    const off_t end = ftello(s->file);
    fseeko(s->file, at, SEEK_SET);
    return static_cast<toff_t>(end);
  }
  return s->out != nullptr ? s->out->size() : s->size;
}

// The name libtiff gives a handle in its texts.
constexpr char kHandleName[] = "image";

// The first error of a handle is the one worth reporting; warnings concern
// tags libtiff then ignores.
int OnError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* s = static_cast<Stream*>(user);
  if (s->message[0] == '\0') {
    std::vsnprintf(s->message, sizeof(s->message), format, args);
    // Some texts start with the handle's name, which says nothing here.
    const std::size_t name = std::strlen(kHandleName);
    if (std::strncmp(s->message, kHandleName, name) == 0 &&
        std::strncmp(s->message + name, ": ", 2) == 0) {
      std::memmove(s->message, s->message + name + 2, std::strlen(s->message + name + 2) + 1);
    }
    // A whole strip read names the row (uint32_t)-1, which means none.
    constexpr char kNoRow[] = " at scanline 4294967295";
    if (char* at = std::strstr(s->message, kNoRow)) {
      std::memmove(at, at + sizeof(kNoRow) - 1, std::strlen(at + sizeof(kNoRow) - 1) + 1);
    }
  }
  return 1;
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TiffPtr Open(Stream* stream, const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) throw ImageError("out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(opts, OnError, stream);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, OnWarning, stream);
  TIFF* tif = TIFFClientOpenExt(kHandleName, mode, stream, ReadProc, WriteProc, SeekProc, CloseProc,
                                SizeProc, nullptr, nullptr, opts);
  TIFFOpenOptionsFree(opts);
  if (tif == nullptr) {
    throw ImageError(
        std::string("cannot decode TIFF: ") +
        (mode[0] == 'r' ? "its header or first directory is damaged" : "cannot start the file") +
        (stream->message[0] != '\0' ? std::string(": ") + stream->message : ""));
  }
  return TiffPtr(tif);
}

// What went wrong in our words, then libtiff's own text, if it gave one.
[[noreturn]] void Fail(const Stream& stream, const std::string& what) {
  throw ImageError("cannot decode TIFF: " + what +
                   (stream.message[0] != '\0' ? std::string(": ") + stream.message : ""));
}

// The sample layout of the current directory, and whether ReadTiffSamples
// takes it (else libtiff's RGBA reader does).
struct SampleLayout {
  uint32_t width = 0, height = 0;
  uint16_t photometric = 0, samples = 0, colours = 0;
  bool alpha = false, associated = false, direct = false;
};

SampleLayout ReadSampleLayout(TIFF* tif) {
  SampleLayout l;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) != 1 ||
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height) != 1 ||
      TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric) != 1) {
    throw ImageError("cannot decode TIFF: no image size or colour type");
  }
  l.samples = Field16(tif, TIFFTAG_SAMPLESPERPIXEL);
  switch (l.photometric) {
    case PHOTOMETRIC_SEPARATED:
      throw ImageError("CMYK TIFF is not supported");
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      throw ImageError("Lab TIFF is not supported");
    default:
      break;
  }
  if (Field16(tif, TIFFTAG_SAMPLEFORMAT) == SAMPLEFORMAT_IEEEFP) {
    throw ImageError("floating-point TIFF is not supported");
  }
  l.colours = l.photometric == PHOTOMETRIC_RGB || l.photometric == PHOTOMETRIC_YCBCR ? 3 : 1;
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  l.alpha = l.samples > l.colours;
  l.associated = l.alpha && extra_count > 0 && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  l.direct = ReadsTiffSamples(tif);
  return l;
}

// Palette, YCbCr, JPEG, low-bit and the like through libtiff's RGBA reader,
// straight into the pixels, rows in the order they are stored.
void ReadRgba(TIFF* tif, const Stream& stream, const SampleLayout& l, uint16_t orientation,
              Image* image) {
  char why[1024] = "";
  if (TIFFRGBAImageOK(tif, why) != 1) throw ImageError(std::string("TIFF not supported: ") + why);
  auto* raster = reinterpret_cast<uint32_t*>(image->pixels.get());
  if (TIFFReadRGBAImageOriented(tif, l.width, l.height, raster, orientation, 1) != 1) {
    Fail(stream, "cannot read the pixels");
  }
  const std::size_t count = static_cast<std::size_t>(l.width) * l.height;
  uint8_t* p = image->pixels.get();
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    const uint32_t v = raster[i];  // red in the low byte
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
    p[3] = l.alpha ? static_cast<uint8_t>(v >> 24) : 0xFF;
  }
}

void KeepPageTags(TIFF* tif, TiffPageTags* page) {
  TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &page->subfile_type);
  std::array<uint16_t, 2> number{};
  if (TIFFGetField(tif, TIFFTAG_PAGENUMBER, &number[0], &number[1]) == 1) {
    page->page_number = number;
  }
  const char* text = nullptr;
  if (TIFFGetField(tif, TIFFTAG_PAGENAME, &text) == 1 && text != nullptr) page->page_name = text;
  if (TIFFGetField(tif, TIFFTAG_DOCUMENTNAME, &text) == 1 && text != nullptr) {
    page->document_name = text;
  }
}

void KeepMetadata(TIFF* tif, Image* image) {
  KeepPageTags(tif, &image->tiff_page);
  uint32_t count = 0;
  void* data = nullptr;
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &count, &data) == 1 && data != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    image->icc_profile.assign(bytes, bytes + count);
  }
  if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &count, &data) == 1 && data != nullptr) {
    image->xmp.assign(static_cast<const char*>(data), count);
  }
  uint16_t orientation = 0;
  if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) == 1 && orientation >= 1 &&
      orientation <= 8) {
    image->tiff_orientation = orientation;
  }
  float x = 0, y = 0;
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) == 1 &&
      TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) == 1 && x >= 0.5f && y >= 0.5f && x < 4e9f &&
      y < 4e9f) {
    const uint16_t unit = Field16(tif, TIFFTAG_RESOLUTIONUNIT);
    image->density =
        PixelDensity{unit == RESUNIT_INCH         ? PixelDensity::Unit::kPerInch
                     : unit == RESUNIT_CENTIMETER ? PixelDensity::Unit::kPerCentimetre
                                                  : PixelDensity::Unit::kAspectRatio,
                     static_cast<uint32_t>(std::lround(x)), static_cast<uint32_t>(std::lround(y))};
  }
}

}  // namespace

bool LooksLikeTiff(const uint8_t* data, std::size_t size) {
  return LooksLikeBigTiff(data, size) ||
         (size >= 4 && ((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                        (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42)));
}

namespace {

// Decodes the directory `tif` has open as one image, with its own metadata.
Image DecodePage(TIFF* tif, const Stream& stream, const uint8_t* data, std::size_t size,
                 const DecodeOptions& options) {
  const SampleLayout l = ReadSampleLayout(tif);
  CheckDeclaredSize(l.width, l.height, options.max_pixels);
  Image image;
  AllocatePixels(&image, l.width, l.height);
  image.has_alpha = l.alpha;
  image.associated_alpha = l.associated;
  KeepMetadata(tif, &image);
  if (TIFFIsBigTIFF(tif)) {
    // The BigTIFF reader copies the first directory's EXIF alone.
    uint64_t offset = 0;
    if (TIFFCurrentDirectory(tif) == 0) {
      image.exif = ReadBigTiffExif(data, size, &image.read_notes);
    } else if (TIFFGetField(tif, TIFFTAG_EXIFIFD, &offset) == 1 ||
               TIFFGetField(tif, TIFFTAG_GPSIFD, &offset) == 1) {
      image.read_notes.push_back("EXIF of a BigTIFF's later pages dropped");
    }
  } else {
    image.exif =
        ReadTiffExif(tif, data, size, image.tiff_orientation.value_or(1), &image.read_notes);
    ReadTiffImageResources(data, size, TIFFCurrentDirOffset(tif), &image);
  }
  if (l.direct) {
    // Other threads read the same bytes through handles of their own.
    const tdir_t directory = TIFFCurrentDirectory(tif);
    const TiffOpener open_another = [data, size, directory] {
      auto own = std::make_unique<Stream>();
      own->data = data;
      own->size = size;
      TiffPtr another = Open(own.get(), "rm");
      if (TIFFSetDirectory(another.get(), directory) != 1) Fail(*own, "cannot read the directory");
      own.release();  // freed with the handle
      return std::unique_ptr<TIFF, void (*)(TIFF*)>(another.release(), [](TIFF* t) {
        Stream* stream = static_cast<Stream*>(TIFFClientdata(t));
        TIFFClose(t);
        delete stream;
      });
    };
    ReadTiffSamples(
        tif, options.keep_associated_alpha, options.rows_done,
        [](TIFF* handle, const std::string& what) {
          Fail(*static_cast<const Stream*>(TIFFClientdata(handle)), what);
        },
        &image, options.threads, open_another);
  } else {
    ReadRgba(tif, stream, l, image.tiff_orientation.value_or(ORIENTATION_TOPLEFT), &image);
    if (!options.keep_associated_alpha) StraightenAlpha(&image);
    ReportRows(options.rows_done, image.height, image.height);
  }
  return image;
}

// Sets the tags of `page` that a source TIFF gave.
void SetPageTags(TIFF* tif, const TiffPageTags& page) {
  if (page.subfile_type != 0) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, page.subfile_type);
  if (page.page_number) {
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, (*page.page_number)[0], (*page.page_number)[1]);
  }
  if (!page.page_name.empty()) TIFFSetField(tif, TIFFTAG_PAGENAME, page.page_name.c_str());
  if (!page.document_name.empty()) {
    TIFFSetField(tif, TIFFTAG_DOCUMENTNAME, page.document_name.c_str());
  }
}

}  // namespace

Image DecodeTiff(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
  Stream stream;
  stream.data = data;
  stream.size = size;
  const TiffPtr tif = Open(&stream, "rm");
  const tdir_t pages = TIFFNumberOfDirectories(tif.get());
  Image image;
  for (tdir_t page = 0;; ++page) {
    DecodeOptions page_options = options;
    page_options.rows_done = PageRows(options.rows_done, page, pages);
    Image decoded = DecodePage(tif.get(), stream, data, size, page_options);
    if (page == 0) {
      image = std::move(decoded);
    } else {
      image.later_pages.push_back(std::move(decoded));
    }
    if (TIFFLastDirectory(tif.get())) break;
    if (TIFFReadDirectory(tif.get()) != 1) {
      Fail(stream, ("cannot read page " + std::to_string(page + 2)).c_str());
    }
  }
  return image;
}

ImageSize ProbeTiff(std::FILE* file) {
  Stream stream;
  stream.file = file;
  const TiffPtr tif = Open(&stream, "rm");
  const SampleLayout l = ReadSampleLayout(tif.get());
  ImageSize size{l.width, l.height, TiffReadBufferBytes(tif.get())};
  // Every page is held at once: the pixels of all of them count.
  while (!TIFFLastDirectory(tif.get()) && TIFFReadDirectory(tif.get()) == 1) {
    uint32_t width = 0, height = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    ++size.pages;
    size.later_pages_bytes += 4 * static_cast<uint64_t>(width) * height;
    size.work_bytes = std::max(size.work_bytes, TiffReadBufferBytes(tif.get()));
  }
  return size;
}

namespace {

// TIFF output a strip at a time, into memory (libtiff seeks back to write
// the directory), then to the file whole; a directory for each page.
// Strips are compressed on up to `threads` threads.
class TiffWriter : public StripWriter {
 public:
  TiffWriter(const Image& image, TiffCompression compression, int threads, std::FILE* file)
      : file_(file), compression_(compression), threads_(threads), exif_(image.exif) {
    stream_.out = &out_;
    uint64_t sample_bytes = 0, metadata_bytes = 0;
    for (const Image* page : image.pages()) {
      sample_bytes +=
          Samples(*page) * static_cast<uint64_t>(page->width) * static_cast<uint64_t>(page->height);
      // Each strip's offset and byte count take 8 bytes of the directory.
      const uint64_t strip_bytes =
          8 * ((static_cast<uint64_t>(page->height) + kTiffRowsPerStrip - 1) / kTiffRowsPerStrip);
      metadata_bytes += page->icc_profile.size() + page->exif.size() + page->xmp.size() +
                        page->xmp_extended.packet.size() + strip_bytes;
    }
    tif_ = Open(&stream_, NeedsBigTiff(sample_bytes, metadata_bytes, compression) ? "w8" : "w");
    StartPage(image);
  }

  void NextPage(const Image& page) override {
    if (TIFFWriteDirectory(tif_.get()) != 1) Fail();
    KeepNote(exif_.Note());
    exif_ = TiffExifWriter(page.exif);
    StartPage(page);
  }

  // Sets up the directory of `image`, after its EXIF directories.
  void StartPage(const Image& image) {
    const TiffCompression compression = compression_;
    TIFF* t = tif_.get();
    if (!exif_.WriteDirectories(t)) Fail();
    stream_.message[0] = '\0';  // a tag libtiff refused is a note, not the error
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, Samples(image));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (image.has_alpha) {
      const uint16_t kind =
          image.associated_alpha ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    static constexpr uint16_t kCodes[] = {COMPRESSION_NONE, COMPRESSION_LZW,
                                          COMPRESSION_ADOBE_DEFLATE};
    TiffStripFormat strips{static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height),
                           Samples(image), kCodes[static_cast<int>(compression)], PREDICTOR_NONE};
    TIFFSetField(t, TIFFTAG_COMPRESSION, strips.compression);
    if (compression != TiffCompression::kNone) {
      strips.predictor = PREDICTOR_HORIZONTAL;
      TIFFSetField(t, TIFFTAG_PREDICTOR, strips.predictor);
    }
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kTiffRowsPerStrip);
    strips_.emplace(t, strips, threads_);
    const int orientation = image.tiff_orientation
                                ? *image.tiff_orientation
                                : ExifOrientation(image.exif.data(), image.exif.size());
    if (orientation > 1) TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<uint16_t>(orientation));
    if (!image.icc_profile.empty()) {
      TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(image.icc_profile.size()),
                   image.icc_profile.data());
    }
    std::vector<std::string> xmp_notes;
    const std::string xmp = WholeXmp(image, &xmp_notes);
    for (const std::string& note : xmp_notes) KeepNote(note);
    if (!xmp.empty()) {
      TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(xmp.size()), xmp.data());
    }
    exif_.SetImageTags(t);
    SetTiffImageResources(t, image);
    stream_.message[0] = '\0';
    if (image.density) {
      const PixelDensity& d = *image.density;
      const bool metre = d.unit == PixelDensity::Unit::kPerMetre;
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT,
                   d.unit == PixelDensity::Unit::kPerInch       ? RESUNIT_INCH
                   : d.unit == PixelDensity::Unit::kAspectRatio ? RESUNIT_NONE
                                                                : RESUNIT_CENTIMETER);
      TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(metre ? d.x / 100.0 : d.x));
      TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(metre ? d.y / 100.0 : d.y));
    }
    SetPageTags(t, image.tiff_page);
    if (!image.comments.empty() || !image.text.empty()) dropped_text_ = true;
    png_chunks_note_ = PngChunksNote(image, "TIFF");
  }

  void Write(const uint8_t* rows, int32_t count) override { Write(rows, count, RowsDone()); }

  // The same, telling `rows_done` after each strip.
  void Write(const uint8_t* rows, int32_t count, const RowsDone& rows_done) {
    if (!strips_->Write(rows, static_cast<uint32_t>(count), rows_done)) Fail();
  }

  std::vector<std::string> Finish() override {
    if (TIFFFlush(tif_.get()) != 1) Fail();
    tif_.reset();  // closed: the directory is in `out_`
    KeepNote(exif_.Note());
    if (dropped_text_) notes_.push_back("TIFF output keeps no comments or PNG text; dropped");
    if (!png_chunks_note_.empty()) notes_.push_back(png_chunks_note_);
    if (std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size()) {
      throw ImageError(std::string("cannot write: ") + std::strerror(errno));
    }
    return std::move(notes_);
  }

 private:
  static uint16_t Samples(const Image& image) { return image.has_alpha ? 4 : 3; }

  // A note of a page, once for all the pages that have it.
  void KeepNote(const std::string& note) {
    if (!note.empty() && std::find(notes_.begin(), notes_.end(), note) == notes_.end()) {
      notes_.push_back(note);
    }
  }

  [[noreturn]] void Fail() const {
    throw ImageError(std::string("cannot encode TIFF: ") + stream_.message);
  }

  std::FILE* file_;
  const TiffCompression compression_;
  const int threads_;
  std::vector<uint8_t> out_;
  Stream stream_;
  TiffExifWriter exif_;
  TiffPtr tif_;  // after the stream it writes to, so closed first
  std::optional<TiffStripEncoder> strips_;
  std::vector<std::string> notes_;
  bool dropped_text_ = false;
  std::string png_chunks_note_;  // PNG chunks TIFF cannot hold
};

}  // namespace

std::vector<std::string> EncodeTiff(const Image& image, TiffCompression compression,
                                    std::FILE* file, const RowsDone& rows_done, int threads) {
  TiffWriter writer(image, compression, threads, file);
  writer.Write(image.pixels.get(), image.height, rows_done);
  return writer.Finish();
}

namespace {

const Choices<TiffCompression> kCompressions = {{"none", TiffCompression::kNone},
                                                {"lzw", TiffCompression::kLzw},
                                                {"deflate", TiffCompression::kDeflate}};

// The word that names `compression`.
const char* CompressionName(TiffCompression compression) {
  for (const auto& [word, value] : kCompressions) {
    if (value == compression) return word;
  }
  return "";
}

}  // namespace

FormatEntry TiffFormat() {
  return {
      FileFormat::kTiff,
      "TIFF",
      {".tif", ".tiff"},
      LooksLikeTiff,
      ProbeTiff,
      DecodeTiff,
      nullptr,  // written in strips
      "8/16-bit grey, RGB, RGBA (premultiplied kept for TIFF), planar, palette, strips, "
      "tiles, BigTIFF, every page (CMYK, Lab, float refused); each page's ICC, EXIF (Exif "
      "and GPS IFDs), XMP, orientation, resolution, page number and name",
      nullptr,  // decoded whole
      [](const Image& image, const SaveOptions& save, const EncodeContext& context,
         std::FILE* file) -> std::unique_ptr<StripWriter> {
        return std::make_unique<TiffWriter>(image, save.tiff_compression, context.threads, file);
      },
      {{"tiff-compression", 0, "C",
        ChoiceList(kCompressions) + " (default " + CompressionName(kDefaultTiffCompression) + ")",
        [](SaveOptions* save, const char* value) {
          save->tiff_compression = ChoiceOption("tiff-compression", value, kCompressions);
        }}},
      Sequence::kPages};
}

}  // namespace sepia
