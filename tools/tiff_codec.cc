/*
 * Decodes, probes and encodes TIFF through libtiff, with a Stream standing in for the file behind
 * the callbacks. Decoding opens the stream, reads the sample layout, refuses what it cannot
 * convert, and only then allocates pixels. Common 8 and 16-bit layouts are converted here by
 * ReadDirect, the rest by libtiff in ReadRgba; both leave blue, green, red, alpha. Encoding goes
 * the other way into a vector, which reaches the output file only when it is complete. Errors from
 * libtiff collect in the Stream's message and become part of the ImageError thrown.
 */
#include "tools/tiff_codec.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "tools/exif_orientation.h"
#include "tools/jpeg_xmp.h"
#include "tools/tiff_exif.h"

namespace sepia {
namespace {

// What libtiff reads from or writes to: a file in memory, or an open FILE.
struct Stream {
  const uint8_t* data = nullptr;  // reading from memory
  std::size_t size = 0;
  std::vector<uint8_t>* out = nullptr;  // writing to memory
  std::FILE* file = nullptr;            // reading a header
  // Position for the two memory modes; with a FILE the position is the FILE's own.
  std::size_t offset = 0;
  char message[256] = "";
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t length) {
  auto* s = static_cast<Stream*>(handle);
  if (s->file != nullptr) return static_cast<tmsize_t>(std::fread(buffer, 1, length, s->file));
  // Clamps twice, so a seek past the end reads nothing instead of wrapping round: with size 100,
  // offset 90 and length 20 give 10 bytes, and offset 120 gives 0. libtiff sees the short count
  // and reports the error.
  const std::size_t n = std::min<std::size_t>(length, s->size - std::min(s->size, s->offset));
  std::memcpy(buffer, s->data + s->offset, n);
  s->offset += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t WriteProc(thandle_t handle, void* buffer, tmsize_t length) {
  auto* s = static_cast<Stream*>(handle);
  if (s->out == nullptr) return 0;
  const std::size_t n = static_cast<std::size_t>(length);
  // Grows only when the write passes the end, because libtiff also seeks back to patch offsets it
  // has already written. A gap left by a seek past the end is filled with zeros.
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
  // toff_t is unsigned, so a negative step arrives as a huge number, and the sum wraps round to
  // the right position. The offset may lie past the end; ReadProc and WriteProc deal with that.
  s->offset = base + static_cast<std::size_t>(offset);
  return s->offset;
}

// Nothing to close: the caller owns the buffer or the FILE and goes on using it after the handle
// is gone.
int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) {
  auto* s = static_cast<Stream*>(handle);
  if (s->file != nullptr) {
    const off_t at = ftello(s->file);
    fseeko(s->file, 0, SEEK_END);
    const off_t end = ftello(s->file);
    // Puts the position back, so that asking for the size does not disturb a read in progress.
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
  // Later errors are mostly consequences of the first, so they are dropped until someone empties
  // the message, as EncodeTiff does between its stages.
  if (s->message[0] == '\0') {
    std::vsnprintf(s->message, sizeof(s->message), format, args);
    // Some texts start with the handle's name, which says nothing here.
    const std::size_t name = std::strlen(kHandleName);
    if (std::strncmp(s->message, kHandleName, name) == 0 &&
        std::strncmp(s->message + name, ": ", 2) == 0) {
      // The ranges overlap, hence memmove; the extra byte carries the terminator. "image: bad
      // value" becomes "bad value".
      std::memmove(s->message, s->message + name + 2, std::strlen(s->message + name + 2) + 1);
    }
  }
  // Nonzero tells libtiff that the error is dealt with, which keeps its global handler from
  // printing to stderr as well.
  return 1;
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Closing a handle opened for writing can still call WriteProc, so the Stream must outlive the
// TiffPtr. The functions below declare the Stream first for that reason.
struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Opens a handle over `stream`, which serves both the I/O callbacks and the error handlers. Never
// returns null: a failure throws, with the text OnError caught while opening.
TiffPtr Open(Stream* stream, const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) throw ImageError("out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(opts, OnError, stream);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, OnWarning, stream);
  TIFF* tif = TIFFClientOpenExt(kHandleName, mode, stream, ReadProc, WriteProc, SeekProc, CloseProc,
                                SizeProc, nullptr, nullptr, opts);
  // libtiff has copied the handlers into the handle by now, so the options can go whether or not
  // the open succeeded.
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

// Reads a tag that holds a single 16-bit value, falling back to libtiff's default, or to 0 where
// it has none. Not for wider tags: TIFFGetFieldDefaulted takes untyped pointers and would write
// past `value`.
uint16_t Field16(TIFF* tif, ttag_t tag) {
  uint16_t value = 0;
  TIFFGetFieldDefaulted(tif, tag, &value);
  return value;
}

// The sample layout of the current directory, and whether the plain reader
// below takes it (else libtiff's RGBA reader does).
struct Layout {
  uint32_t width = 0, height = 0;
  // `samples` counts all values stored per pixel, `colours` only those that carry colour: 4 and 3
  // for RGB with alpha.
  uint16_t photometric = 0, bits = 0, samples = 0, colours = 0;
  // `associated` means that the colours are already multiplied by alpha; `direct` selects
  // ReadDirect over ReadRgba.
  bool alpha = false, associated = false, direct = false;
};

// Fills a Layout from the current directory and throws for the colour types and sample formats
// that neither reader is given. Both decoding and probing call it, so these files are refused
// before any pixels are allocated.
Layout ReadLayout(TIFF* tif) {
  Layout l;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) != 1 ||
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height) != 1 ||
      TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric) != 1) {
    throw ImageError("cannot decode TIFF: no image size or colour type");
  }
  l.bits = Field16(tif, TIFFTAG_BITSPERSAMPLE);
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
  // Palette images count as one colour here, since they store one index per pixel.
  l.colours = l.photometric == PHOTOMETRIC_RGB || l.photometric == PHOTOMETRIC_YCBCR ? 3 : 1;
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  // `extra` points into memory that libtiff owns, and is only read while the handle is open.
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  l.alpha = l.samples > l.colours;
  l.associated = l.alpha && extra_count > 0 && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  // ReadDirect copies values as they are, so it gets only layouts where zero is black and the
  // samples of a pixel lie side by side. Min-is-white, palette and YCbCr need a conversion, and
  // separate planes need gathering; those go to ReadRgba.
  l.direct = (l.photometric == PHOTOMETRIC_RGB || l.photometric == PHOTOMETRIC_MINISBLACK) &&
             l.samples >= l.colours && (l.bits == 8 || l.bits == 16) &&
             Field16(tif, TIFFTAG_SAMPLEFORMAT) == SAMPLEFORMAT_UINT &&
             Field16(tif, TIFFTAG_PLANARCONFIG) == PLANARCONFIG_CONTIG;
  return l;
}

// 16-bit samples reduced to 8 with rounding, as libpng's png_set_scale_16.
uint8_t Scale16(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32895u) >> 16); }

// `count` pixels of `l`'s samples at `in` as blue, green, red, alpha.
void ConvertPixels(const Layout& l, const uint8_t* in, std::size_t count, uint8_t* out) {
  // libtiff hands out 16-bit samples in the machine's own byte order, so they can be read as
  // integers without a swap.
  const auto* in16 = reinterpret_cast<const uint16_t*>(in);
  auto sample = [&](std::size_t i) { return l.bits == 8 ? in[i] : Scale16(in16[i]); };
  for (std::size_t x = 0; x < count; ++x, out += 4) {
    // An index in samples, not bytes, which lets one expression serve both depths: in 4-sample
    // pixels, pixel 2 starts at sample 8 and has its alpha at 11.
    const std::size_t at = x * l.samples;
    const uint8_t first = sample(at);
    out[2] = first;
    out[1] = l.colours == 3 ? sample(at + 1) : first;
    out[0] = l.colours == 3 ? sample(at + 2) : first;
    out[3] = l.alpha ? sample(at + l.colours) : 0xFF;
  }
}

// Decodes tile by tile or row by row through a small buffer and converts into the image's pixels.
// Needs a layout with `direct` set and pixels already allocated for its width and height.
void ReadDirect(TIFF* tif, const Stream& stream, const Layout& l, Image* image,
                const DecodeOptions& options) {
  const std::size_t stride = 4 * static_cast<std::size_t>(l.width);
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    const tmsize_t tile_bytes = TIFFTileSize(tif);
    if (tw == 0 || th == 0 || tile_bytes <= 0) Fail(stream, "bad tile size");
    std::vector<uint8_t> tile(static_cast<std::size_t>(tile_bytes));
    // Bytes per row of a full tile: 256 by 256 RGB at 8 bits is 196608 / 256 = 768.
    const std::size_t tile_stride = static_cast<std::size_t>(tile_bytes) / th;
    for (uint32_t y = 0; y < l.height; y += th) {
      for (uint32_t x = 0; x < l.width; x += tw) {
        if (TIFFReadTile(tif, tile.data(), x, y, 0, 0) < 0)
          Fail(stream, "cannot read the tile at " + std::to_string(x) + ", " + std::to_string(y));
        // Tiles at the right and bottom edges are stored at full size and padded, so only the part
        // inside the image is copied. With width 300 and tiles of 256, the second column of tiles
        // gives 44 pixels a row.
        const uint32_t rows = std::min(th, l.height - y);
        const uint32_t columns = std::min(tw, l.width - x);
        for (uint32_t r = 0; r < rows; ++r) {
          ConvertPixels(l, tile.data() + r * tile_stride, columns,
                        image->pixels.get() + (y + r) * stride + 4 * static_cast<std::size_t>(x));
        }
      }
      if (options.rows_done) {
        options.rows_done(static_cast<int32_t>(std::min(l.height, y + th)),
                          static_cast<int32_t>(l.height));
      }
    }
    return;
  }
  // TIFFScanlineSize returns 0 when it fails; the minimum of 1 keeps the buffer from being empty.
  std::vector<uint8_t> row(static_cast<std::size_t>(std::max<tmsize_t>(TIFFScanlineSize(tif), 1)));
  for (uint32_t y = 0; y < l.height; ++y) {
    // Rows are asked for in rising order, because compressed strips can only be decoded forwards.
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0)
      Fail(stream, "cannot read row " + std::to_string(y));
    ConvertPixels(l, row.data(), l.width, image->pixels.get() + y * stride);
    ReportRows(options.rows_done, static_cast<int32_t>(y + 1), static_cast<int32_t>(l.height));
  }
}

// Palette, YCbCr, JPEG, low-bit and the like through libtiff's RGBA reader,
// straight into the pixels, rows in the order they are stored.
void ReadRgba(TIFF* tif, const Stream& stream, const Layout& l, uint16_t orientation,
              Image* image) {
  // libtiff expects room for 1024 characters here.
  char why[1024] = "";
  if (TIFFRGBAImageOK(tif, why) != 1) throw ImageError(std::string("TIFF not supported: ") + why);
  auto* raster = reinterpret_cast<uint32_t*>(image->pixels.get());
  // Asking for the orientation the file itself declares makes libtiff flip nothing; the caller
  // keeps the tag to be applied later. The final 1 makes it stop at the first error, so a damaged
  // file fails instead of giving a partial picture.
  if (TIFFReadRGBAImageOriented(tif, l.width, l.height, raster, orientation, 1) != 1) {
    Fail(stream, "cannot read the pixels");
  }
  const std::size_t count = static_cast<std::size_t>(l.width) * l.height;
  uint8_t* p = image->pixels.get();
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    // The raster and the pixels are the same memory, so the whole value is taken before its four
    // bytes are overwritten.
    const uint32_t v = raster[i];  // red in the low byte
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
    p[3] = l.alpha ? static_cast<uint8_t>(v >> 24) : 0xFF;
  }
}

// Copies profile, XMP, orientation and density into the image. The pointers libtiff returns belong
// to the handle, so the bytes have to be copied before it closes. A tag that is absent or out of
// range leaves its field unset.
void KeepMetadata(TIFF* tif, Image* image) {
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
  // The limits keep the rounded values between 1 and what uint32_t holds: 0.5 rounds up to 1, and
  // 4e9 is below 2^32. NaN fails the comparisons and is left out too.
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

// The number 42 follows the byte order named by the first two bytes, so it is checked in both
// forms. BigTIFF carries 43 there and does not match.
bool LooksLikeTiff(const uint8_t* data, std::size_t size) {
  return size >= 4 && ((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                       (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42));
}

Image DecodeTiff(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
  Stream stream;
  stream.data = data;
  stream.size = size;
  const TiffPtr tif = Open(&stream, "rm");
  const Layout l = ReadLayout(tif.get());
  const tdir_t pages = TIFFNumberOfDirectories(tif.get());
  if (pages > 1) {
    throw ImageError("multi-page TIFF (" + std::to_string(pages) +
                     " pages) is not supported; split it into one file per page");
  }
  // Before the allocation, so that a header declaring a huge image is refused without taking the
  // memory.
  CheckDeclaredSize(l.width, l.height, options.max_pixels);
  Image image;
  AllocatePixels(&image, l.width, l.height);
  image.has_alpha = l.alpha;
  image.associated_alpha = l.associated;
  // Has to come before the two steps below, which use the orientation it stores.
  KeepMetadata(tif.get(), &image);
  image.exif = ReadTiffExif(tif.get(), data, size, image.tiff_orientation.value_or(1),
                            &image.read_notes);
  if (l.direct) {
    ReadDirect(tif.get(), stream, l, &image, options);
  } else {
    ReadRgba(tif.get(), stream, l, image.tiff_orientation.value_or(ORIENTATION_TOPLEFT), &image);
    // libtiff's RGBA reader gives the picture in one go, so progress is a single report of all
    // rows.
    if (options.rows_done) options.rows_done(image.height, image.height);
  }
  return image;
}

ImageSize ProbeTiff(std::FILE* file) {
  Stream stream;
  stream.file = file;
  const TiffPtr tif = Open(&stream, "rm");
  const Layout l = ReadLayout(tif.get());
  // A row, strip or tile of samples, and the compressed strip or tile.
  const uint64_t block =
      TIFFIsTiled(tif.get()) ? TIFFTileSize64(tif.get()) : TIFFStripSize64(tif.get());
  // For example, strips of 10 rows of 1000 RGB pixels at 8 bits take 30000 bytes, which gives
  // 60000.
  return ImageSize{l.width, l.height, 2 * block};
}

// Encodes into memory and returns notes on what could not be kept. An encoding error throws before
// anything is written to `file`; only the fwrite at the end can leave it incomplete.
std::vector<std::string> EncodeTiff(const Image& image, TiffCompression compression,
                                    std::FILE* file, const RowsDone& rows_done) {
  std::vector<uint8_t> out;
  Stream stream;
  stream.out = &out;
  std::vector<std::string> notes;
  TiffExifWriter exif(image.exif);
  {
    // The inner scope closes the handle before `out` is written to the file, since closing may
    // still add to it.
    const TiffPtr tif = Open(&stream, "w");
    TIFF* t = tif.get();
    if (!exif.WriteDirectories(t)) {
      throw ImageError(std::string("cannot encode TIFF: ") + stream.message);
    }
    stream.message[0] = '\0';  // a tag libtiff refused is a note, not the error
    const uint16_t samples = image.has_alpha ? 4 : 3;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (image.has_alpha) {
      const uint16_t kind =
          image.associated_alpha ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    static constexpr uint16_t kCodes[] = {COMPRESSION_NONE, COMPRESSION_LZW,
                                          COMPRESSION_ADOBE_DEFLATE};
    // The enum's value is the index, so the table must keep the order of TiffCompression's
    // enumerators.
    TIFFSetField(t, TIFFTAG_COMPRESSION, kCodes[static_cast<int>(compression)]);
    if (compression != TiffCompression::kNone) {
      // Stores differences between neighbouring pixels, which compress better. libtiff knows this
      // tag only once LZW or Deflate is chosen, so it must follow the compression tag.
      TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    // The default is worked out from the length of a row, so width, depth and samples must be set
    // before it.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    // The TIFF tag wins over the EXIF block when the image has both. 1 is what readers assume, so
    // it is not written.
    const int orientation = image.tiff_orientation
                                ? *image.tiff_orientation
                                : ExifOrientation(image.exif.data(), image.exif.size());
    if (orientation > 1) TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<uint16_t>(orientation));
    if (!image.icc_profile.empty()) {
      TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(image.icc_profile.size()),
                   image.icc_profile.data());
    }
    const std::string xmp = WholeXmp(image, &notes);
    if (!xmp.empty()) {
      TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(xmp.size()), xmp.data());
    }
    exif.SetImageTags(t);
    // Clears what refused tags left behind; otherwise OnError would keep that text and a failing
    // row would be reported with it.
    stream.message[0] = '\0';
    if (image.density) {
      const PixelDensity& d = *image.density;
      const bool metre = d.unit == PixelDensity::Unit::kPerMetre;
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT,
                   d.unit == PixelDensity::Unit::kPerInch       ? RESUNIT_INCH
                   : d.unit == PixelDensity::Unit::kAspectRatio ? RESUNIT_NONE
                                                                : RESUNIT_CENTIMETER);
      // TIFF has no unit per metre, so such densities are written per centimetre: 11811 becomes
      // 118.11. Set after SetImageTags, these values replace any resolution it may have set.
      TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(metre ? d.x / 100.0 : d.x));
      TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(metre ? d.y / 100.0 : d.y));
    }
    const std::size_t width = static_cast<std::size_t>(image.width);
    std::vector<uint8_t> row(samples * width);
    for (int32_t y = 0; y < image.height; ++y) {
      const uint8_t* in = image.pixels.get() + 4 * width * static_cast<std::size_t>(y);
      uint8_t* o = row.data();
      for (std::size_t x = 0; x < width; ++x, in += 4, o += samples) {
        // Swaps blue and red back to TIFF's order; without alpha the fourth byte is left out.
        o[0] = in[2];
        o[1] = in[1];
        o[2] = in[0];
        if (samples == 4) o[3] = in[3];
      }
      if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) != 1) {
        throw ImageError(std::string("cannot encode TIFF: ") + stream.message);
      }
      ReportRows(rows_done, y + 1, image.height);
    }
    // Flushed explicitly because TIFFClose returns nothing, so an error while it wrote the last
    // strip or the directory would go unnoticed.
    if (TIFFFlush(t) != 1) throw ImageError(std::string("cannot encode TIFF: ") + stream.message);
  }
  if (const std::string note = exif.Note(); !note.empty()) notes.push_back(note);
  if (!image.comments.empty() || !image.text.empty()) {
    notes.push_back("TIFF output keeps no comments or PNG text; dropped");
  }
  if (std::fwrite(out.data(), 1, out.size(), file) != out.size()) {
    throw ImageError(std::string("cannot write: ") + std::strerror(errno));
  }
  return notes;
}

}  // namespace sepia
