#include "tools/formats/tiff/tiff_codec.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "tools/formats/tiff/bigtiff.h"
#include "tools/formats/tiff/tiff_planes.h"
#include "tools/formats/tiff/tiff_strips.h"
#include "tools/metadata/exif_orientation.h"
#include "tools/metadata/png_chunks.h"
#include "tools/metadata/tiff_exif.h"
#include "tools/metadata/xmp.h"

namespace sepia {
namespace {

// What libtiff writes to: an output stream, written as libtiff asks, and a
// copy of what it wrote but the strips, which it may read back (it links a
// page's directory to the one before).
struct Output {
  std::FILE* file = nullptr;
  off_t base = 0;      // where the TIFF starts in `file`
  uint64_t at = 0;     // the position of `file`, from `base`
  uint64_t end = 0;    // what has been written
  bool strip = false;  // writing a strip, which is not kept
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> kept;  // in the order written
};

// What libtiff reads from or writes to: a file in memory or at a
// descriptor (read at no position of its own, so that each handle keeps
// its own), or an output stream.
struct Stream {
  const uint8_t* data = nullptr;  // reading from memory
  int fd = -1;                    // reading a file
  uint64_t size = 0;              // of either
  Output* output = nullptr;       // writing
  uint64_t offset = 0;
  char message[256] = "";
};

// Reads back what libtiff wrote at [offset, offset + length) from the kept
// copy, the later writes over the earlier; 0 when part of it was not kept.
tmsize_t ReadBack(const Output& output, uint64_t offset, uint8_t* buffer, tmsize_t length) {
  const auto n = static_cast<uint64_t>(length);
  std::vector<bool> got(n, false);
  for (const auto& [at, bytes] : output.kept) {
    const uint64_t from = std::max(at, offset), to = std::min(at + bytes.size(), offset + n);
    if (from >= to) continue;
    std::memcpy(buffer + (from - offset), bytes.data() + (from - at), to - from);
    std::fill(got.begin() + static_cast<std::ptrdiff_t>(from - offset),
              got.begin() + static_cast<std::ptrdiff_t>(to - offset), true);
  }
  return std::find(got.begin(), got.end(), false) == got.end() ? length : 0;
}

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t length) {
  auto* s = static_cast<Stream*>(handle);
  auto* to = static_cast<uint8_t*>(buffer);
  if (s->output != nullptr) {
    const tmsize_t n = ReadBack(*s->output, s->offset, to, length);
    s->offset += static_cast<uint64_t>(n);
    return n;
  }
  if (s->fd >= 0) {
    tmsize_t done = 0;
    while (done < length) {
      const ssize_t n = pread(s->fd, to + done, static_cast<std::size_t>(length - done),
                              static_cast<off_t>(s->offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
      s->offset += static_cast<uint64_t>(n);
    }
    return done;
  }
  const uint64_t n = std::min<uint64_t>(length, s->size - std::min(s->size, s->offset));
  std::memcpy(buffer, s->data + s->offset, n);
  s->offset += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t WriteProc(thandle_t handle, void* buffer, tmsize_t length) {
  auto* s = static_cast<Stream*>(handle);
  Output* o = s->output;
  if (o == nullptr) return 0;
  const auto n = static_cast<std::size_t>(length);
  // The stream moves only where libtiff writes elsewhere than after its
  // last write: each move flushes what the stream buffers.
  if ((o->at != s->offset &&
       fseeko(o->file, o->base + static_cast<off_t>(s->offset), SEEK_SET) != 0) ||
      std::fwrite(buffer, 1, n, o->file) != n) {
    if (s->message[0] == '\0') {
      std::snprintf(s->message, sizeof(s->message), "cannot write: %s", std::strerror(errno));
    }
    o->at = UINT64_MAX;  // unknown
    return 0;
  }
  if (!o->strip) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    o->kept.emplace_back(s->offset, std::vector<uint8_t>(bytes, bytes + n));
  }
  s->offset += n;
  o->at = s->offset;
  o->end = std::max(o->end, o->at);
  return length;
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<Stream*>(handle);
  const uint64_t end = s->output != nullptr ? s->output->end : s->size;
  const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->offset : end;
  s->offset = base + offset;
  return s->offset;
}

int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) {
  auto* s = static_cast<Stream*>(handle);
  return s->output != nullptr ? s->output->end : s->size;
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

// The sample layout of the current directory.
struct SampleLayout {
  uint32_t width = 0, height = 0;
  uint16_t photometric = 0, samples = 0, colours = 0;
  bool alpha = false, associated = false;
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
  return l;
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

// The image of the directory `tif` has open, of the TIFF file `data`: its
// size, its alpha as `options` take it, and its own metadata; no pixels.
Image ReadPageHeader(TIFF* tif, const uint8_t* data, std::size_t size,
                     const DecodeOptions& options) {
  const SampleLayout l = ReadSampleLayout(tif);
  CheckDeclaredSize(l.width, l.height, options.max_pixels);
  Image image;
  image.width = static_cast<int32_t>(l.width);
  image.height = static_cast<int32_t>(l.height);
  image.has_alpha = l.alpha;
  image.associated_alpha = l.associated && options.keep_associated_alpha;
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
  return image;
}

// Fails with the error of the handle that failed, so that threads never
// report another handle's message.
void FailOn(TIFF* handle, const std::string& what) {
  Fail(*static_cast<const Stream*>(TIFFClientdata(handle)), what);
}

// Opens handles reading what `like` reads, at `directory`, for other threads.
TiffOpener OpenerLike(const Stream& like, tdir_t directory) {
  return [data = like.data, fd = like.fd, size = like.size, directory] {
    auto own = std::make_unique<Stream>();
    own->data = data;
    own->fd = fd;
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
}

// A reader of the rows of the directory `tif` has open, on the threads
// `options` give.
std::unique_ptr<TiffRowReader> RowReader(TIFF* tif, const Stream& stream,
                                         const DecodeOptions& options) {
  return std::make_unique<TiffRowReader>(tif, options.keep_associated_alpha, FailOn,
                                         options.threads,
                                         OpenerLike(stream, TIFFCurrentDirectory(tif)));
}

// Decodes the directory `tif` has open as one image, with its own metadata.
Image DecodePage(TIFF* tif, const Stream& stream, const DecodeOptions& options) {
  Image image = ReadPageHeader(tif, stream.data, stream.size, options);
  AllocatePixels(&image, image.width, image.height);
  RowReader(tif, stream, options)
      ->Read(image.pixels.get(), static_cast<uint32_t>(image.height), options.rows_done);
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
    Image decoded = DecodePage(tif.get(), stream, page_options);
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

namespace {

// The size of the file open at `fd`. Throws ImageError.
uint64_t FileSize(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) throw ImageError(std::string("cannot read: ") + std::strerror(errno));
  return static_cast<uint64_t>(info.st_size);
}

// A file's bytes while its metadata is read: copied when small, so that a
// file cut short meanwhile is an error; mapped when large, so that only the
// pages read come into memory.
class FileBytes {
 public:
  FileBytes(int fd, std::size_t size) : size_(size) {
    constexpr std::size_t kCopiedBytes = std::size_t{64} << 20;
    if (size <= kCopiedBytes) {
      copy_.resize(size);
      std::size_t done = 0;
      while (done < size) {
        const ssize_t got = pread(fd, copy_.data() + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw ImageError(std::string("cannot read: ") + std::strerror(errno));
        if (got == 0) throw ImageError("cannot decode TIFF: it changed since it was opened");
        done += static_cast<std::size_t>(got);
      }
      data_ = copy_.data();
      return;
    }
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) throw ImageError(std::string("cannot read: ") + std::strerror(errno));
    data_ = static_cast<const uint8_t*>(map);
    mapped_ = true;
  }
  ~FileBytes() {
    if (mapped_) munmap(const_cast<uint8_t*>(data_), size_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::vector<uint8_t> copy_;
  const uint8_t* data_ = nullptr;
  std::size_t size_;
  bool mapped_ = false;
};

// The rows of a single-page TIFF read a strip at a time, from its file.
class TiffStripReader : public StripReader {
 public:
  TiffStripReader(int fd, uint64_t bytes, const ImageSize& size, const DecodeOptions& options,
                  Image* image) {
    stream_.fd = fd;
    stream_.size = bytes;
    tif_ = Open(&stream_, "rm");
    if (!TIFFLastDirectory(tif_.get()))
      throw ImageError("cannot decode TIFF: it changed since it was opened");
    {
      const FileBytes held(fd, static_cast<std::size_t>(stream_.size));
      *image = ReadPageHeader(tif_.get(), held.data(), held.size(), options);
    }
    if (static_cast<uint32_t>(image->width) != size.width ||
        static_cast<uint32_t>(image->height) != size.height) {
      throw ImageError("cannot decode TIFF: it changed since it was opened");
    }
    rows_ = RowReader(tif_.get(), stream_, options);
  }

  void Read(uint8_t* rows, int32_t count) override {
    rows_->Read(rows, static_cast<uint32_t>(count));
  }

 private:
  Stream stream_;
  TiffPtr tif_;  // after the stream it reads, so closed first
  std::unique_ptr<TiffRowReader> rows_;
};

Image ReadTiffStrips(std::FILE* file, uint64_t bytes, const ImageSize& size,
                     const DecodeOptions& options, std::unique_ptr<StripReader>* strips) {
  Image image;
  *strips = std::make_unique<TiffStripReader>(fileno(file), bytes, size, options, &image);
  return image;
}

}  // namespace

ImageSize ProbeTiff(std::FILE* file) {
  Stream stream;
  stream.fd = fileno(file);
  stream.size = FileSize(stream.fd);
  const TiffPtr tif = Open(&stream, "rm");
  const SampleLayout l = ReadSampleLayout(tif.get());
  ImageSize size{l.width, l.height, TiffReadBufferBytes(tif.get())};
  // A single page is read a strip at a time where its layout allows.
  size.in_order = TIFFLastDirectory(tif.get()) && ReadsTiffInStrips(tif.get());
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

// TIFF output a strip at a time, written to the file as it goes (libtiff
// seeks back to link each directory, so the file must be able to seek); a
// directory for each page. Strips are compressed on up to `threads` threads.
class TiffWriter : public StripWriter {
 public:
  TiffWriter(const Image& image, TiffCompression compression, int threads, std::FILE* file)
      : compression_(compression), threads_(threads), exif_(image.exif) {
    output_.file = file;
    output_.base = ftello(file);
    if (output_.base < 0) {
      throw ImageError(std::string("cannot encode TIFF: the output cannot seek: ") +
                       std::strerror(errno));
    }
    stream_.output = &output_;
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
    strips_.emplace(strips, threads_, [this](uint32_t index, const std::vector<uint8_t>& bytes) {
      output_.strip = true;  // not read back: only the directories are
      const bool written = TIFFWriteRawStrip(tif_.get(), index, const_cast<uint8_t*>(bytes.data()),
                                             static_cast<tmsize_t>(bytes.size())) >= 0;
      output_.strip = false;
      return written;
    });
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
    tif_.reset();  // closed: the directory is written
    // The file is left at the end of the TIFF, not where libtiff last wrote.
    if (output_.at != output_.end &&
        fseeko(output_.file, output_.base + static_cast<off_t>(output_.end), SEEK_SET) != 0) {
      throw ImageError(std::string("cannot write: ") + std::strerror(errno));
    }
    KeepNote(exif_.Note());
    if (dropped_text_) notes_.push_back("TIFF output keeps no comments or PNG text; dropped");
    if (!png_chunks_note_.empty()) notes_.push_back(png_chunks_note_);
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

  const TiffCompression compression_;
  const int threads_;
  Output output_;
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
      ReadTiffStrips,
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
