#include "tools/formats/image_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  for (const FormatEntry& entry : FileFormats()) {
    if (entry.looks_like != nullptr && entry.looks_like(data, size)) return entry;
  }
  throw ImageError("not a " + SignatureList() + " image");
}

// Rows of an image in one strip: about 4 MiB of pixels, at least one row.
int32_t StripRows(const Image& image) {
  const std::size_t row_bytes = 4 * static_cast<std::size_t>(std::max(image.width, 1));
  return static_cast<int32_t>(std::clamp<std::size_t>((std::size_t{4} << 20) / row_bytes, 1,
                                                      static_cast<std::size_t>(INT32_MAX)));
}

// Encodes `image` as `format` to `file`, every page: in strips where the
// format takes them (a strip for each thread at a time, for the writers that
// compress strips at once), else whole.
std::vector<std::string> Encode(const FormatEntry& format, const Image& image,
                                const SaveOptions& save, const EncodeContext& context,
                                std::FILE* file) {
  CheckSequenceFits(format, image);
  if (format.write_strips == nullptr) return format.encode(image, save, context, file);
  const std::vector<const Image*> pages = image.pages();
  const std::unique_ptr<StripWriter> strips = format.write_strips(image, save, context, file);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Image& page = *pages[i];
    if (i > 0) strips->NextPage(page);
    const RowsDone rows_done = PageRows(context.rows_done, i, pages.size());
    const int32_t step = static_cast<int32_t>(
        std::min<int64_t>(INT32_MAX, int64_t{StripRows(page)} * std::max(1, context.threads)));
    for (int32_t done = 0; done < page.height;) {
      const int32_t count = std::min(step, page.height - done);
      strips->Write(page, done, count);
      ReportRows(rows_done, done += count, page.height, 1);
    }
  }
  return strips->Finish();
}

std::vector<uint8_t> ReadWholeFile(std::FILE* file, uint64_t bytes_expected) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(bytes_expected));
  const std::size_t done = std::fread(bytes.data(), 1, bytes.size(), file);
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
      if (!raw_size) throw ImageError("raw pixels need --raw-size WIDTHxHEIGHT");
      format_ = &FormatRow(FileFormat::kRaw);
      header_.size = {static_cast<uint32_t>(raw_size->width),
                      static_cast<uint32_t>(raw_size->height), 0};
    } else {
      uint8_t head[16] = {};
      const std::size_t got = std::fread(head, 1, sizeof(head), file_);
      std::rewind(file_);
      format_ = &BySignature(head, got);
      header_.size = format_->probe(file_);
    }
    std::rewind(file_);
    CheckDeclaredSize(header_.size.width, header_.size.height, max_pixels);
  } catch (...) {
    std::fclose(file_);
    throw;
  }
}

ImageReader::~ImageReader() { std::fclose(file_); }

Image ImageReader::Read(const DecodeOptions& options) {
  CheckDeclaredSize(header_.size.width, header_.size.height, options.max_pixels);
  if (format_->read_strips != nullptr) {
    std::unique_ptr<StripReader> strips;
    Image image = format_->read_strips(file_, header_.file_bytes, header_.size, &strips);
    for (int32_t done = 0, step = StripRows(image); done < image.height;) {
      const int32_t count = std::min(step, image.height - done);
      strips->Read(&image, done, count);
      ReportRows(options.rows_done, done += count, image.height, 1);
    }
    return image;
  }
  const std::vector<uint8_t> bytes = ReadWholeFile(file_, header_.file_bytes);
  // The decoder checks the signature and the header again: the file may
  // have changed since they were read.
  Image image = BySignature(bytes.data(), bytes.size()).decode(bytes.data(), bytes.size(), options);
  for (Image* page : image.pages()) DropGreyIccProfile(page);
  return image;
}

ImageHeader ProbeImageFile(const std::string& path, const std::optional<RawSize>& raw_size,
                           uint64_t max_pixels) {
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
                                             std::optional<FileFormat> format) {
  if (!format) throw ImageError("standard output needs --format");
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&data, &size);
  if (memory == nullptr) ThrowErrno("cannot encode");
  std::vector<std::string> notes;
  try {
    notes = Encode(FormatRow(*format), image, save, context, memory);
  } catch (...) {
    std::fclose(memory);
    std::free(data);
    throw;
  }
  const bool encoded = std::fclose(memory) == 0;
  const bool written =
      encoded && std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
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
                                        const ReplaceRules& replace) {
  if (path == "-") return WriteStandardOutput(image, save, context, stdout_format);
  const std::optional<FileFormat> format = FormatFromExtension(path);
  if (!format) throw ImageError("unknown output format (use " + ExtensionList() + ")");
  AtomicFile file(path, replace);
  std::vector<std::string> notes = Encode(FormatRow(*format), image, save, context, file.stream());
  file.Commit();
  return notes;
}

}  // namespace sepia
