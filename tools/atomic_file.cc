#include "tools/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "tools/image.h"

namespace sepia {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw ImageError(what + ": " + std::strerror(errno));
}

// The permissions a newly created file gets: 0666 less the umask. The umask
// can only be read by setting it, so that happens once.
mode_t NewFileMode() {
  static std::once_flag once;
  static mode_t mode = 0;
  std::call_once(once, [] {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  });
  return mode;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) : path_(path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<char> temp(folder.size() + name.size() + 16);
  std::snprintf(temp.data(), temp.size(), "%s.%s.XXXXXX", folder.c_str(), name.c_str());
  const int fd = mkstemp(temp.data());
  if (fd < 0) ThrowErrno("cannot create a file in " + FolderOf(path));
  temp_path_ = temp.data();
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    const int error = errno;
    close(fd);
    unlink(temp_path_.c_str());
    errno = error;
    ThrowErrno("cannot write");
  }
}

AtomicFile::~AtomicFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
}

void AtomicFile::Commit() {
  struct stat existing;
  const mode_t mode =
      stat(path_.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : NewFileMode();
  const int fd = fileno(stream_);
  if (std::fflush(stream_) != 0 || fchmod(fd, mode) != 0 || fsync(fd) != 0) {
    ThrowErrno("cannot write");
  }
  const int closed = std::fclose(stream_);
  stream_ = nullptr;
  if (closed != 0) ThrowErrno("cannot write");
  if (rename(temp_path_.c_str(), path_.c_str()) != 0) ThrowErrno("cannot replace");
  temp_path_.clear();
}

}  // namespace sepia
