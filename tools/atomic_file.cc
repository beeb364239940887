#include "tools/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "tools/image.h"

namespace sepia {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw ImageError(what + ": " + std::strerror(errno));
}

// The named temporary files not yet committed, for AbandonTemporaryFiles.
// Creating, committing and removing one happen with the mutex held.
std::mutex registry_mutex;
std::set<std::string> registry;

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

// "folder/" of `path`, or "" for a name alone.
std::string FolderPrefix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string FolderOf(const std::string& path) {
  const std::string prefix = FolderPrefix(path);
  if (prefix.empty()) return ".";
  return prefix.size() == 1 ? "/" : prefix.substr(0, prefix.size() - 1);
}

// `path` with every symbolic link at its end followed, the last one maybe
// leading nowhere yet.
std::string FollowLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::vector<char> target(PATH_MAX);
    const ssize_t length = readlink(current.c_str(), target.data(), target.size());
    if (length <= 0) ThrowErrno("cannot follow the link");
    const std::string next(target.data(), static_cast<std::size_t>(length));
    current = next[0] == '/' ? next : FolderPrefix(current) + next;
  }
  errno = ELOOP;
  ThrowErrno("cannot follow the link");
}

// A hidden name beside `path` that does not exist yet: ".name.XXXXXX".
std::string HiddenName(const std::string& path, std::mt19937_64* random) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kLetters[(*random)() % (sizeof(kLetters) - 1)];
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return FolderPrefix(path) + "." + name + "." + suffix;
}

// Links the unnamed file `fd` at `name`, which must not exist.
bool LinkUnnamed(int fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  // Without /proc, linking by descriptor needs CAP_DAC_READ_SEARCH.
  return errno == ENOENT && linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) : path_(FollowLinks(path)) {
  const std::string folder = FolderOf(path_);
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // No unnamed files here: a hidden one, registered in the same step.
    const std::lock_guard<std::mutex> lock(registry_mutex);
    const std::size_t slash = path_.rfind('/');
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    std::string temp = FolderPrefix(path_) + "." + name + ".XXXXXX";
    fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) ThrowErrno("cannot create a file in " + folder);
    temp_path_ = temp;
    registry.insert(temp_path_);
  }
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    const int error = errno;
    close(fd);
    if (!temp_path_.empty()) {
      const std::lock_guard<std::mutex> lock(registry_mutex);
      unlink(temp_path_.c_str());
      registry.erase(temp_path_);
    }
    errno = error;
    ThrowErrno("cannot write");
  }
}

AtomicFile::~AtomicFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (!temp_path_.empty()) {
    const std::lock_guard<std::mutex> lock(registry_mutex);
    unlink(temp_path_.c_str());
    registry.erase(temp_path_);
  }
}

void AtomicFile::Commit() {
  struct stat existing;
  const bool exists = stat(path_.c_str(), &existing) == 0;
  const int fd = fileno(stream_);
  if (std::fflush(stream_) != 0) ThrowErrno("cannot write");
  if (exists && fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    // Not permitted to give the file away: keep at least the group, if ours.
    if (fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) errno = 0;
  }
  // After fchown, which clears the set-user-ID and set-group-ID bits.
  if (fchmod(fd, exists ? (existing.st_mode & 07777) : NewFileMode()) != 0 || fsync(fd) != 0) {
    ThrowErrno("cannot write");
  }
  Publish(fd);
  const int closed = std::fclose(stream_);
  stream_ = nullptr;
  if (closed != 0) ThrowErrno("cannot write");
}

void AtomicFile::Publish(int fd) {
  const std::lock_guard<std::mutex> lock(registry_mutex);
  if (!temp_path_.empty()) {
    if (rename(temp_path_.c_str(), path_.c_str()) != 0) ThrowErrno("cannot replace");
    registry.erase(temp_path_);
    temp_path_.clear();
    return;
  }
  if (LinkUnnamed(fd, path_)) return;
  if (errno != EEXIST) ThrowErrno("cannot create");
  // A link cannot replace a file: link under a hidden name, rename over.
  std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string hidden = HiddenName(path_, &random);
    if (!LinkUnnamed(fd, hidden)) {
      if (errno == EEXIST) continue;
      ThrowErrno("cannot create");
    }
    if (rename(hidden.c_str(), path_.c_str()) != 0) {
      const int error = errno;
      unlink(hidden.c_str());
      errno = error;
      ThrowErrno("cannot replace");
    }
    return;
  }
  ThrowErrno("cannot create");
}

void AbandonTemporaryFiles() {
  registry_mutex.lock();  // kept: nothing is committed after this
  for (const std::string& path : registry) unlink(path.c_str());
  registry.clear();
}

}  // namespace sepia
