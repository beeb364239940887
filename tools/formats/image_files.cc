/*
 * Opens, decodes and encodes image files through the table of formats. ImageReader reads the
 * header when constructed, then gives the pixels either by Read or by Start, ReadRows and Finish
 * in that order; both ways share one stream, which is not rewound again, so a reader serves one
 * pass. WriteImageFile sends the image through Encode, into a file put in place by Commit or into
 * memory for standard output, so a failed encoding leaves no partial result. StripRows sets the
 * strip height for both directions.
 */
#include "tools/formats/image_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>

#include "tools/atomic_file.h"
#include "tools/formats/input_file.h"
#include "tools/metadata/icc_profile.h"

namespace sepia {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw ImageError(what + ": " + std::strerror(errno));
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` as an input (tools/formats/input_file.h); its size goes to
// `bytes`.
FilePtr OpenImageFile(const std::string& path, uint64_t* bytes) {
  return FilePtr(OpenInputFile(path, bytes));
}

// The table's entry whose signature `data` starts with.
const FormatEntry& BySignature(const uint8_t* data, std::size_t size) {
  // Rows without a signature are skipped, so raw pixels can never be chosen here. The first match
  // in table order wins.
  for (const FormatEntry& entry : FileFormats()) {
    if (entry.looks_like != nullptr && entry.looks_like(data, size)) return entry;
  }
  throw ImageError("not a " + SignatureList() + " image");
}

// Gives `strips` the rows of a still image of `height` rows `step` at a
// time from `source`, which fills the next strip while the writer writes
// the last: reading and toning overlap encoding, in two strip buffers.
void WriteFromSource(StripWriter* strips, const RowSource& source, int32_t width, int32_t height,
                     int32_t step, const RowsDone& rows_done) {
  Pixels buffers[2] = {AllocateRows(width, std::min(step, height)),
                       AllocateRows(width, std::min(step, height))};
  const auto fill = [&](int b, int32_t count) {
    // The task holds a bare pointer to the buffer and a reference to `source`, so both must
    // outlive it. With a step of 64 and 150 rows, the buffers take 64, 64 and 22 rows in turn: 0,
    // 1, then 0 again.
    return std::async(std::launch::async,
                      [&source, rows = buffers[b].get(), count] { source(rows, count); });
  };
  int32_t count = std::min(step, height);
  // Declared after the buffers and so destroyed before them: the future of a std::async task waits
  // in its destructor, which keeps the task from filling freed memory when something throws.
  std::future<void> filled = fill(0, count);
  for (int32_t done = 0, b = 0; done < height; b ^= 1) {
    // Rethrows what `source` threw. Since the next task starts only after this, calls to `source`
    // never overlap and its rows come in order.
    filled.get();
    // Rows left after the strip about to be written: with 150 rows, 64 done and 64 in hand, 150 -
    // 64 - 64 leaves 22.
    const int32_t next = std::min(step, height - done - count);
    // Waits, when the writer throws, for the strip under way to be filled.
    if (next > 0) filled = fill(b ^ 1, next);
    strips->Write(buffers[b].get(), count);
    ReportRows(rows_done, done += count, height, 1);
    count = next;
  }
}

// Encodes `image` as `format` to `file`, every page: in strips where the
// format takes them (a strip for each thread at a time, for the writers that
// compress strips at once), from `source` when given, else whole.
std::vector<std::string> Encode(const FormatEntry& format, const Image& image,
                                const SaveOptions& save, const EncodeContext& context,
                                std::FILE* file, const RowSource& source) {
  // Comes before any coder starts, so an image of too many pages is refused with nothing written.
  CheckSequenceFits(format, image);
  // `source` is not consulted on this path: a caller must ask WritesInStrips before leaving the
  // pixels to a RowSource.
  if (format.write_strips == nullptr) return format.encode(image, save, context, file);
  const std::vector<const Image*> pages = image.pages();
  // A RowSource is told only a number of rows, not which page they belong to.
  if (source && pages.size() > 1) throw std::logic_error("pages given a strip at a time");
  const std::unique_ptr<StripWriter> strips = format.write_strips(image, save, context, file);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Image& page = *pages[i];
    if (i > 0) strips->NextPage(page);
    const RowsDone rows_done = PageRows(context.rows_done, i, pages.size());
    const int32_t step = StripRows(page.width, context.threads);
    if (source) {
      WriteFromSource(strips.get(), source, page.width, page.height, step, rows_done);
      continue;
    }
    // Widened before multiplying, as offsets outgrow 32 bits: 30,000 by 30,000 pixels take 3.6
    // billion bytes.
    const std::size_t stride = 4 * static_cast<std::size_t>(page.width);
    for (int32_t done = 0; done < page.height;) {
      const int32_t count = std::min(step, page.height - done);
      strips->Write(page.pixels.get() + done * stride, count);
      // `done` advances inside the argument, so the report counts the strip just written and the
      // loop moves on.
      ReportRows(rows_done, done += count, page.height, 1);
    }
  }
  return strips->Finish();
}

std::vector<uint8_t> ReadWholeFile(std::FILE* file, uint64_t bytes_expected) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(bytes_expected));
  const std::size_t done = std::fread(bytes.data(), 1, bytes.size(), file);
  // A short read without a stream error is the end of a file that shrank, which is left to the
  // decoder to judge. Bytes added since the file was opened are not read.
  if (done < bytes.size() && std::ferror(file)) ThrowErrno("cannot read");
  bytes.resize(done);  // shorter when it shrank while being read
  return bytes;
}

}  // namespace

ImageReader::ImageReader(const std::string& path, const std::optional<RawSize>& raw_size,
                         uint64_t max_pixels) {
  file_ = OpenImageFile(path, &header_.file_bytes).release();
  try {
    // Raw pixels are told by extension, the rest by signature.
    if (FormatFromExtension(path) == FileFormat::kRaw) {
      // Without a header, the bytes cannot tell the width and height.
      if (!raw_size) throw ImageError("raw pixels need --raw-size WIDTHxHEIGHT");
      format_ = &FormatRow(FileFormat::kRaw);
      header_.size = {static_cast<uint32_t>(raw_size->width),
                      static_cast<uint32_t>(raw_size->height), 0};
    } else {
      uint8_t head[16] = {};
      const std::size_t got = std::fread(head, 1, sizeof(head), file_);
      std::rewind(file_);
      // A file shorter than 16 bytes gives a smaller `got`, so the signature tests see only what
      // was read, not the zeros after it.
      format_ = &BySignature(head, got);
      header_.size = format_->probe(file_);
    }
    std::rewind(file_);
    // A reader in strips reads the file from its stream, in pieces.
    header_.file_held =
        format_->read_strips == nullptr || (format_->decode != nullptr && !header_.size.in_order);
    CheckDeclaredSize(header_.size.width, header_.size.height, max_pixels);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the file is closed
    // here.
    std::fclose(file_);
    throw;
  }
}

ImageReader::~ImageReader() { std::fclose(file_); }

Image ImageReader::Read(const DecodeOptions& options) {
  // These options may set a lower limit than the one the constructor was given, so the size is
  // checked again before anything is allocated.
  CheckDeclaredSize(header_.size.width, header_.size.height, options.max_pixels);
  if (!header_.file_held) {
    Image image = Start(options);
    AllocatePixels(&image, image.width, image.height);
    const std::size_t stride = 4 * static_cast<std::size_t>(image.width);
    for (int32_t done = 0, step = StripRows(image.width, options.threads); done < image.height;) {
      const int32_t count = std::min(step, image.height - done);
      ReadRows(image.pixels.get() + done * stride, count);
      ReportRows(options.rows_done, done += count, image.height, 1);
    }
    Finish(&image);
    return image;
  }
  const std::vector<uint8_t> bytes = ReadWholeFile(file_, header_.file_bytes);
  // The decoder checks the signature and the header again: the file may
  // have changed since they were read.
  Image image = BySignature(bytes.data(), bytes.size()).decode(bytes.data(), bytes.size(), options);
  for (Image* page : image.pages()) DropGreyIccProfile(page);
  return image;
}

Image ImageReader::Start(const DecodeOptions& options) {
  CheckDeclaredSize(header_.size.width, header_.size.height, options.max_pixels);
  Image image = format_->read_strips(file_, header_.file_bytes, header_.size, options, &strips_);
  // Done before the image is returned, so that a writer started from it ahead of the pixels sees
  // the profile already dropped or kept.
  DropGreyIccProfile(&image);
  return image;
}

// Valid only between Start and Finish: strips_ is null before the first and after the second.
void ImageReader::ReadRows(uint8_t* rows, int32_t count) { strips_->Read(rows, count); }

void ImageReader::Finish(Image* image) {
  strips_->Finish(image);
  strips_.reset();
}

ImageHeader ProbeImageFile(const std::string& path, const std::optional<RawSize>& raw_size,
                           uint64_t max_pixels) {
  // The header is copied into the result before the temporary reader, which owns it, is destroyed
  // and closes the file.
  return ImageReader(path, raw_size, max_pixels).header();
}

Image ReadImageFile(const std::string& path, const std::optional<RawSize>& raw_size,
                    const DecodeOptions& options) {
  return ImageReader(path, raw_size, options.max_pixels).Read(options);
}

namespace {

// Encodes `image` in memory and then writes it to standard output, so that
// a failure leaves nothing there.
std::vector<std::string> WriteStandardOutput(const Image& image, const SaveOptions& save,
                                             const EncodeContext& context,
                                             std::optional<FileFormat> format,
                                             const RowSource& source) {
  if (!format) throw ImageError("standard output needs --format");
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&data, &size);
  if (memory == nullptr) ThrowErrno("cannot encode");
  std::vector<std::string> notes;
  try {
    notes = Encode(FormatRow(*format), image, save, context, memory, source);
  } catch (...) {
    // The order matters: closing the memory stream flushes it and may move the buffer, and only
    // then does `data` point to what must be freed.
    std::fclose(memory);
    std::free(data);
    throw;
  }
  // `data` and `size` are settled only once the stream is closed, so closing precedes the write.
  const bool encoded = std::fclose(memory) == 0;
  const bool written =
      encoded && std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
  // Kept because free may change errno before the message is made.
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
                                        const SaveOptions& save, const EncodeContext& context,
                                        std::optional<FileFormat> stdout_format,
                                        const ReplaceRules& replace, const RowSource& source) {
  if (path == "-") return WriteStandardOutput(image, save, context, stdout_format, source);
  const std::optional<FileFormat> format = FormatFromExtension(path);
  // Checked before the AtomicFile is made, so an unknown extension touches nothing on disk.
  if (!format) throw ImageError("unknown output format (use " + ExtensionList() + ")");
  AtomicFile file(path, replace);
  std::vector<std::string> notes =
      Encode(FormatRow(*format), image, save, context, file.stream(), source);
  // Reached only when Encode has returned, its writer finished; an exception leaves the file
  // uncommitted.
  file.Commit();
  return notes;
}

bool WritesInStrips(FileFormat format) { return FormatRow(format).write_strips != nullptr; }

int32_t StripRows(int32_t width, int threads) {
  constexpr std::size_t kStripBytes = std::size_t{4} << 20;
  constexpr std::size_t kRowsPerThread = 64;
  const std::size_t row_bytes = 4 * static_cast<std::size_t>(std::max(width, 1));
  // At least one row, even where a single row exceeds 4 MiB (more than 1,048,576 pixels wide).
  const std::size_t per_thread = std::max<std::size_t>(kStripBytes / row_bytes, 1);
  const std::size_t most = per_thread * static_cast<std::size_t>(std::max(threads, 1));
  // On 8 threads the aim is 512 rows. At 4,000 pixels wide the bounds are 262 and 2,096, so 512
  // stands; at 20,000 they are 52 and 416, so 416 is used; at 1,000 the lower bound raises it to
  // 1,048. Taking at least one thread keeps `most` from falling below `per_thread`, which
  // std::clamp requires.
  const std::size_t rows = std::clamp(kRowsPerThread * std::max(threads, 1), per_thread, most);
  return static_cast<int32_t>(std::min<std::size_t>(rows, INT32_MAX));
}

}  // namespace sepia
