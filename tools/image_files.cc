#include "tools/image_files.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/atomic_file.h"
#include "tools/jpeg_codec.h"
#include "tools/png_codec.h"

namespace sepia {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw ImageError(what + ": " + std::strerror(errno));
}

// Closes a file descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) ThrowErrno("cannot open");
  struct stat info;
  if (fstat(file.get(), &info) != 0) ThrowErrno("cannot read");
  if (S_ISDIR(info.st_mode)) throw ImageError("is a directory");
  if (!S_ISREG(info.st_mode)) throw ImageError("not a regular file");
  if (info.st_size == 0) throw ImageError("empty file");
  std::vector<uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = read(file.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowErrno("cannot read");
    if (got == 0) break;  // shrank while being read
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

Image DecodeRaw(const std::vector<uint8_t>& bytes, const std::optional<RawSize>& size) {
  if (!size) throw ImageError("raw pixels need --raw-size WIDTHxHEIGHT");
  Image image;
  AllocatePixels(&image, static_cast<uint32_t>(size->width), static_cast<uint32_t>(size->height));
  if (bytes.size() != image.byte_count()) {
    throw ImageError("holds " + std::to_string(bytes.size()) + " bytes, not the " +
                     std::to_string(image.byte_count()) + " of " + std::to_string(size->width) +
                     " x " + std::to_string(size->height) + " pixels");
  }
  std::memcpy(image.pixels.get(), bytes.data(), bytes.size());
  for (std::size_t i = 3; i < bytes.size() && !image.has_alpha; i += 4) {
    image.has_alpha = bytes[i] != 0xFF;
  }
  return image;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

}  // namespace

std::optional<FileFormat> FormatFromExtension(const std::string& path) {
  if (EndsWith(path, ".png")) return FileFormat::kPng;
  if (EndsWith(path, ".jpg") || EndsWith(path, ".jpeg")) return FileFormat::kJpeg;
  if (EndsWith(path, ".bgra")) return FileFormat::kRaw;
  return std::nullopt;
}

Image ReadImageFile(const std::string& path, const std::optional<RawSize>& raw_size) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  if (FormatFromExtension(path) == FileFormat::kRaw) return DecodeRaw(bytes, raw_size);
  if (LooksLikePng(bytes.data(), bytes.size())) return DecodePng(bytes.data(), bytes.size());
  if (LooksLikeJpeg(bytes.data(), bytes.size())) return DecodeJpeg(bytes.data(), bytes.size());
  throw ImageError("not a PNG or JPEG image");
}

std::vector<std::string> WriteImageFile(const std::string& path, const Image& image,
                                        const WriteSettings& settings) {
  const std::optional<FileFormat> format = FormatFromExtension(path);
  if (!format) throw ImageError("unknown output format (use .png, .jpg, .jpeg or .bgra)");
  std::vector<std::string> notes;
  AtomicFile file(path);
  switch (*format) {
    case FileFormat::kPng:
      notes = EncodePng(image, file.stream(),
                        PngSettings{settings.png_compression, settings.threads});
      break;
    case FileFormat::kJpeg:
      if (image.has_alpha) notes.push_back("JPEG has no alpha channel; transparency dropped");
      for (std::string& note : EncodeJpeg(image, settings.jpeg_quality, file.stream(),
                                          settings.jpeg_subsampling)) {
        notes.push_back(std::move(note));
      }
      break;
    case FileFormat::kRaw:
      if (std::fwrite(image.pixels.get(), 1, image.byte_count(), file.stream()) !=
          image.byte_count()) {
        ThrowErrno("cannot write");
      }
      break;
  }
  file.Commit();
  return notes;
}

}  // namespace sepia
