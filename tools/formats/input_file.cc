#include "tools/formats/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/image.h"

namespace sepia {
namespace {

// Metadata an image file may carry beside its pixels.
constexpr uint64_t kMetadataBytes = uint64_t{64} << 20;

std::atomic<uint64_t> standard_input_limit{UINT64_MAX};

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw ImageError(what + ": " + std::strerror(errno));
}

std::string Mebibytes(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// An unnamed file open for reading and writing in $TMPDIR (else /tmp), or
// a named one removed at once where the file system has no unnamed files.
int TemporaryFile() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = folder + "/sepia-stdin-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

// Writes all of `data` to `fd`; false on failure, with errno set.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Standard input copied whole, once, so that it can be probed and then read
// like any file: its descriptor, or an error message.
int StandardInputCopy() {
  static std::string failure;
  static const int fd = [] {
    const int copy = TemporaryFile();
    if (copy < 0) {
      failure =
          std::string("cannot make a temporary copy of standard input: ") + std::strerror(errno);
      return -1;
    }
    const uint64_t limit = standard_input_limit.load();
    uint64_t total = 0;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = std::string("cannot read standard input: ") + std::strerror(errno);
        break;
      }
      if (n == 0) return copy;  // kept open for the run
      total += static_cast<uint64_t>(n);
      if (total > limit) {
        failure = "standard input holds more than " + Mebibytes(limit) +
                  ", the most an image within --max-megapixels and --memory-limit takes";
        break;
      }
      if (!WriteAll(copy, buffer, static_cast<std::size_t>(n))) {
        failure = std::string("cannot copy standard input: ") + std::strerror(errno);
        break;
      }
    }
    close(copy);
    return -1;
  }();
  if (fd < 0) throw ImageError(failure);
  return fd;
}

}  // namespace

void LimitStandardInput(uint64_t max_pixels, uint64_t memory_limit) {
  const uint64_t image_bytes =
      max_pixels > (UINT64_MAX - kMetadataBytes) / 8 ? UINT64_MAX : 8 * max_pixels + kMetadataBytes;
  standard_input_limit = std::min(image_bytes, memory_limit);
}

std::FILE* OpenInputFile(const std::string& path, uint64_t* bytes) {
  const std::string name =
      path == "-" ? "/proc/self/fd/" + std::to_string(StandardInputCopy()) : path;
  // Non-blocking, so that a FIFO without a writer or a device cannot hold
  // the batch up; regular files never block, so the flag is then cleared.
  const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) ThrowErrno("cannot open");
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    ThrowErrno("cannot read");
  }
  const char* refusal = S_ISDIR(info.st_mode)    ? "is a directory"
                        : !S_ISREG(info.st_mode) ? "not a regular file"
                        : info.st_size == 0      ? "empty file"
                                                 : nullptr;
  if (refusal == nullptr && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    refusal = "cannot read";
  }
  std::FILE* file = refusal == nullptr ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    close(fd);
    throw ImageError(refusal != nullptr ? refusal : "cannot open");
  }
  *bytes = static_cast<uint64_t>(info.st_size);
  return file;
}

}  // namespace sepia
