/*
 * Opens, identifies, reads and writes image files through one table of formats. Input is
 * recognised by its signature, except raw pixels, which have none and are told by their extension
 * and a size from the caller. Reading probes the header and checks the size before it loads the
 * file and hands the bytes to the format's decoder. Writing picks the encoder by the output's
 * extension, or by an explicit format for standard output, and returns the notes the encoder made
 * for the user.
 */
#include "tools/image_files.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tools/atomic_file.h"
#include "tools/input_file.h"
#include "tools/jpeg_codec.h"
#include "tools/png_codec.h"
#include "tools/tiff_codec.h"
#include "tools/webp_codec.h"

namespace sepia {
namespace {

// Reads errno when called, so nothing that may change it can stand between the failed call and
// this one.
[[noreturn]] void ThrowErrno(const std::string& what) {
  throw ImageError(what + ": " + std::strerror(errno));
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` as an input (tools/input_file.h); its size goes to `bytes`.
FilePtr OpenImageFile(const std::string& path, uint64_t* bytes) {
  return FilePtr(OpenInputFile(path, bytes));
}

// The table's entry whose signature `data` starts with.
const FormatEntry& BySignature(const uint8_t* data, std::size_t size) {
  // Takes the first match in table order. Entries without a signature test are skipped, so raw is
  // never returned and the caller can use the entry's probe and decode.
  for (const FormatEntry& entry : FileFormats()) {
    if (entry.looks_like != nullptr && entry.looks_like(data, size)) return entry;
  }
  throw ImageError("not a " + SignatureList() + " image");
}

const FormatEntry& Entry(FileFormat format) {
  for (const FormatEntry& entry : FileFormats()) {
    if (entry.format == format) return entry;
  }
  // Not an ImageError: a format missing from the table is a mistake in the program, not a fault of
  // the image.
  throw std::logic_error("a format without an entry");
}

// The size `file` declares in its header, its format told by `path`'s
// extension (raw) or its signature; the file is left at its start.
ImageSize ProbeOpenFile(const std::string& path, std::FILE* file,
                        const std::optional<RawSize>& raw_size) {
  ImageSize size;
  // Comes before the signature test: a .bgra file counts as raw whatever its first bytes look
  // like.
  if (FormatFromExtension(path) == FileFormat::kRaw) {
    if (!raw_size) throw ImageError("raw pixels need --raw-size WIDTHxHEIGHT");
    size = {static_cast<uint32_t>(raw_size->width), static_cast<uint32_t>(raw_size->height), 0};
  } else {
    uint8_t head[16] = {};
    // A file shorter than 16 bytes is passed with its real length, so the signature tests do not
    // take the zero padding for data.
    const std::size_t got = std::fread(head, 1, sizeof(head), file);
    // The probe reads from the current position and must see the signature again.
    std::rewind(file);
    size = BySignature(head, got).probe(file);
  }
  // The probe leaves the position wherever it stopped, and ReadWholeFile starts from there.
  std::rewind(file);
  return size;
}

// Reads at most `bytes_expected` bytes, so anything appended after the file was opened is left
// out.
std::vector<uint8_t> ReadWholeFile(std::FILE* file, uint64_t bytes_expected) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(bytes_expected));
  const std::size_t done = std::fread(bytes.data(), 1, bytes.size(), file);
  // A short count alone is not a failure: without a stream error the file simply ended early, and
  // 900 bytes of an expected 1000 are kept as 900.
  if (done < bytes.size() && std::ferror(file)) ThrowErrno("cannot read");
  bytes.resize(done);  // shorter when it shrank while being read
  return bytes;
}

Image DecodeRaw(const std::vector<uint8_t>& bytes, const std::optional<RawSize>& size) {
  if (!size) throw ImageError("raw pixels need --raw-size WIDTHxHEIGHT");
  // Checked before allocating: a short file proves the size wrong.
  const uint64_t expected =
      4 * static_cast<uint64_t>(size->width) * static_cast<uint64_t>(size->height);
  // Must match exactly, as there is no header to explain a difference: 100 x 50 pixels need 20,000
  // bytes. This also makes the memcpy below fit its buffer.
  if (bytes.size() != expected) {
    throw ImageError("holds " + std::to_string(bytes.size()) + " bytes, not the " +
                     std::to_string(expected) + " of " + std::to_string(size->width) +
                     " x " + std::to_string(size->height) + " pixels");
  }
  Image image;
  AllocatePixels(&image, static_cast<uint32_t>(size->width), static_cast<uint32_t>(size->height));
  std::memcpy(image.pixels.get(), bytes.data(), bytes.size());
  // Looks at every fourth byte and stops at the first one that is not 255; an image with none
  // counts as opaque.
  for (std::size_t i = 3; i < bytes.size() && !image.has_alpha; i += 4) {
    image.has_alpha = bytes[i] != 0xFF;
  }
  return image;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  // The length test keeps the pointer from starting before the text. Case is ignored, so
  // "photo.PNG" ends with ".png".
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

}  // namespace

const std::vector<FormatEntry>& FileFormats() {
  // Built on the first call and kept until the program ends, so references to its entries stay
  // valid. Its order decides which signature is tried first and how the lists in messages read.
  // Raw has null in place of test, probe and decoder, which is why readers must branch off for it
  // first.
  static const std::vector<FormatEntry> kFormats = {
      {FileFormat::kPng, "PNG", {".png"}, LooksLikePng, ProbePng, DecodePngWith,
       [](const Image& image, const WriteSettings& s, std::FILE* file) {
         return EncodePng(image, file, PngSettings{s.png_compression, s.threads}, s.rows_done);
       },
       "grey, palette, RGB, RGBA, 16-bit reduced to 8; ICC, EXIF, XMP, text, pHYs, tIME, "
       "sRGB, gAMA, cHRM"},
      {FileFormat::kJpeg, "JPEG", {".jpg", ".jpeg"}, LooksLikeJpeg, ProbeJpeg, DecodeJpegWith,
       [](const Image& image, const WriteSettings& s, std::FILE* file) {
         std::vector<std::string> notes;
         if (image.has_alpha) notes.push_back("JPEG has no alpha channel; transparency dropped");
         // The encoder's notes are added after the one on alpha, which has to be made here from
         // the image itself.
         for (std::string& note : EncodeJpeg(image, s.quality, file, s.jpeg_subsampling, s.rows_done)) {
           notes.push_back(std::move(note));
         }
         return notes;
       },
       "grey, colour, baseline or progressive (CMYK refused); ICC, EXIF, XMP, comments, "
       "density, subsampling"},
      {FileFormat::kTiff, "TIFF", {".tif", ".tiff"}, LooksLikeTiff, ProbeTiff, DecodeTiff,
       [](const Image& image, const WriteSettings& s, std::FILE* file) {
         return EncodeTiff(image, s.tiff_compression, file, s.rows_done);
       },
       "8/16-bit grey, RGB, RGBA (alpha as stored), palette, strips, tiles, one page (CMYK, "
       "Lab, float refused); ICC, EXIF (Exif and GPS IFDs), XMP, orientation, resolution"},
      {FileFormat::kWebp, "WebP", {".webp"}, LooksLikeWebp, ProbeWebp, DecodeWebp,
       [](const Image& image, const WriteSettings& s, std::FILE* file) {
         return EncodeWebp(image, WebpSettings{s.quality, s.webp_lossless}, file, s.rows_done);
       },
       "lossy or lossless, alpha, still (animation refused); ICC, EXIF, XMP"},
      {FileFormat::kRaw, "raw", {".bgra"}, nullptr, nullptr, nullptr,
       [](const Image& image, const WriteSettings&, std::FILE* file) {
         // Rows have no gaps, so the whole buffer is the file's content; DecodeRaw expects exactly
         // this length back.
         if (std::fwrite(image.pixels.get(), 1, image.byte_count(), file) != image.byte_count()) {
           ThrowErrno("cannot write");
         }
         return std::vector<std::string>();
       },
       "blue, green, red, fourth byte, no header (input needs --raw-size)"},
  };
  return kFormats;
}

std::optional<FileFormat> FormatFromExtension(const std::string& path) {
  for (const FormatEntry& entry : FileFormats()) {
    for (const char* extension : entry.extensions) {
      if (EndsWith(path, extension)) return entry.format;
    }
  }
  return std::nullopt;
}

std::optional<FileFormat> FormatFromName(const std::string& name) {
  for (const FormatEntry& entry : FileFormats()) {
    // The whole name must match, ignoring case: "webp" finds WebP, "web" finds nothing.
    if (strcasecmp(entry.name, name.c_str()) == 0) return entry.format;
  }
  return std::nullopt;
}

namespace {

// "a, b or c".
std::string ListOf(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item: none before the first, " or " before the last, ", "
    // before the others. One item stands alone, two give "a or b", and an empty list gives an
    // empty text.
    text += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
  }
  return text;
}

}  // namespace

std::string ExtensionList() {
  std::vector<std::string> all;
  for (const FormatEntry& entry : FileFormats()) {
    all.insert(all.end(), entry.extensions.begin(), entry.extensions.end());
  }
  return ListOf(all);
}

std::string SignatureList() {
  std::vector<std::string> all;
  for (const FormatEntry& entry : FileFormats()) {
    // Leaves out raw, which cannot be recognised by content, so the error in BySignature names
    // just the formats it tried.
    if (entry.looks_like != nullptr) all.push_back(entry.name);
  }
  return ListOf(all);
}

ImageHeader ProbeImageFile(const std::string& path, const std::optional<RawSize>& raw_size,
                           uint64_t max_pixels) {
  ImageHeader header;
  const FilePtr file = OpenImageFile(path, &header.file_bytes);
  // Also fills in the page count and memory estimates when the format's probe supplies them; the
  // limit below is applied to the declared width and height.
  header.size = ProbeOpenFile(path, file.get(), raw_size);
  CheckDeclaredSize(header.size.width, header.size.height, max_pixels);
  return header;
}

Image ReadImageFile(const std::string& path, const std::optional<RawSize>& raw_size,
                    const DecodeOptions& options) {
  uint64_t file_bytes = 0;
  const FilePtr file = OpenImageFile(path, &file_bytes);
  const ImageSize size = ProbeOpenFile(path, file.get(), raw_size);
  // Done before the whole file is loaded, so an oversized image is refused after its header alone.
  CheckDeclaredSize(size.width, size.height, options.max_pixels);
  const std::vector<uint8_t> bytes = ReadWholeFile(file.get(), file_bytes);
  if (FormatFromExtension(path) == FileFormat::kRaw) return DecodeRaw(bytes, raw_size);
  // The signature is looked up again in the loaded bytes, and the extension plays no part: a PNG
  // named .webp is decoded as PNG.
  return BySignature(bytes.data(), bytes.size()).decode(bytes.data(), bytes.size(), options);
}

namespace {

// Encodes `image` in memory and then writes it to standard output, so that
// a failure leaves nothing there.
std::vector<std::string> WriteStandardOutput(const Image& image, const WriteSettings& settings) {
  // There is no extension to tell the format by, so the caller has to name it.
  if (!settings.format) throw ImageError("standard output needs --format");
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&data, &size);
  if (memory == nullptr) ThrowErrno("cannot encode");
  std::vector<std::string> notes;
  try {
    notes = Entry(*settings.format).encode(image, settings, memory);
  } catch (...) {
    // The stream is closed before its buffer is freed, because closing still flushes into that
    // buffer and may move it.
    std::fclose(memory);
    std::free(data);
    throw;
  }
  // `data` and `size` are settled once the stream is closed, so the copy to standard output has to
  // wait for this. A failed close skips the write.
  const bool encoded = std::fclose(memory) == 0;
  const bool written = encoded && std::fwrite(data, 1, size, stdout) == size &&
                       std::fflush(stdout) == 0;
  // free may change errno, and ThrowErrno needs the value from the failed step, so it is saved
  // here and put back below.
  const int saved = errno;
  std::free(data);
  if (!written) {
    errno = saved;
    ThrowErrno("cannot write");
  }
  return notes;
}

}  // namespace

std::vector<std::string> WriteImageFile(const std::string& path, const Image& image,
                                        const WriteSettings& settings) {
  const std::optional<FileFormat> format = FormatFromExtension(path);
  // Tested before the format, since "-" has no extension and would otherwise be refused as
  // unknown.
  if (path == "-") return WriteStandardOutput(image, settings);
  if (!format) throw ImageError("unknown output format (use " + ExtensionList() + ")");
  // Created after the format is known, so an unknown extension fails before the output is touched.
  AtomicFile file(path, settings.replace);
  std::vector<std::string> notes = Entry(*format).encode(image, settings, file.stream());
  // Reached only when the encoder returned; an exception from it leaves the function without a
  // commit.
  file.Commit();
  return notes;
}

}  // namespace sepia
