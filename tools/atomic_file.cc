#include "tools/atomic_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "tools/image.h"
#include "tools/shown_name.h"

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

// The hidden temporary names, short whatever the target's length: a name
// derived from a target of 255 bytes would be too long.
constexpr char kHiddenPrefix[] = ".sepia-";

// A hidden name beside `path` that does not exist yet: ".sepia-XXXXXX".
std::string HiddenName(const std::string& path, std::mt19937_64* random) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kLetters[(*random)() % (sizeof(kLetters) - 1)];
  return FolderPrefix(path) + kHiddenPrefix + suffix;
}

// True when the folder `folder` is append-only or immutable: a name made
// there could not be renamed or removed again.
bool FolderIsLocked(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool known = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  close(fd);
  return known && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

[[noreturn]] void ThrowLockedFolder(const std::string& folder) {
  throw ImageError("cannot replace: the folder " + ShownName(folder) +
                   " is append-only or immutable, so no file there can be replaced");
}

// "user.comment", "system.posix_acl_access", ...: the extended attribute
// names of `path`.
std::vector<std::string> AttributeNames(const std::string& path) {
  for (;;) {
    const ssize_t size = listxattr(path.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return {};
      ThrowErrno("cannot read the extended attributes");
    }
    std::vector<char> list(static_cast<std::size_t>(size));
    const ssize_t got = listxattr(path.c_str(), list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got < 0) ThrowErrno("cannot read the extended attributes");
    std::vector<std::string> names;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      names.emplace_back(list.data() + at);
      at += names.back().size() + 1;
    }
    return names;
  }
}

// Gives `fd` every extended attribute of `path`, its access ACL included,
// and no access ACL it lacks (the folder's default ACL would give one).
// Returns why one could not be copied, or "".
std::string CopyAttributes(const std::string& path, int fd) {
  bool has_acl = false;
  for (const std::string& name : AttributeNames(path)) {
    has_acl = has_acl || name == "system.posix_acl_access";
    std::vector<char> value;
    ssize_t size = getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      size = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    }
    if (size < 0) return "cannot read its extended attribute " + name + ": " + std::strerror(errno);
    value.resize(static_cast<std::size_t>(size));
    // One the new file has already (a security label given by policy) is
    // left as it is: setting it may need a privilege that keeping it does not.
    std::vector<char> current(value.size() + 1);
    if (fgetxattr(fd, name.c_str(), current.data(), current.size()) == size &&
        std::equal(value.begin(), value.end(), current.begin())) {
      continue;
    }
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      return "cannot keep its extended attribute " + name + ": " + std::strerror(errno);
    }
  }
  if (!has_acl && fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    return std::string("cannot keep it without an ACL: ") + std::strerror(errno);
  }
  return "";
}

// A description of the user or group number `id` for messages.
std::string Numbered(const char* what, unsigned long id) {
  return std::string(what) + " " + std::to_string(id);
}

// Links the unnamed file `fd` at `name`, which must not exist.
bool LinkUnnamed(int fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  // Without /proc, linking by descriptor needs CAP_DAC_READ_SEARCH.
  return errno == ENOENT && linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

std::string InPlaceRefusal(const std::string& path, bool force) {
  struct stat info;
  if (force || stat(path.c_str(), &info) != 0) return "";
  if ((info.st_mode & S_IWUSR) == 0) {
    return "is read-only; not replaced (add --force to replace it)";
  }
  if (info.st_nlink > 1) {
    return "has " + std::to_string(info.st_nlink - 1) +
           " other hard link(s), which would keep the old image; not replaced (add --force to "
           "replace it under this name only)";
  }
  return "";
}

AtomicFile::AtomicFile(const std::string& path, const ReplaceRules& rules)
    : rules_(rules), path_(FollowLinks(path)) {
  const std::string folder = FolderOf(path_);
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // No unnamed files here: a hidden one, registered in the same step.
    if (FolderIsLocked(folder)) ThrowLockedFolder(folder);
    const std::lock_guard<std::mutex> lock(registry_mutex);
    std::string temp = FolderPrefix(path_) + kHiddenPrefix + "XXXXXX";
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
  if (exists) {
    KeepOwner(fd, existing);
    const std::string lost = CopyAttributes(path_, fd);
    if (!lost.empty() && !rules_.force) {
      throw ImageError(lost + "; not replaced (add --force to replace it without)");
    }
  }
  // After fchown, which clears the set-user-ID and set-group-ID bits, and
  // after the ACL, whose mask is the group bits.
  if (fchmod(fd, exists ? (existing.st_mode & 07777) : NewFileMode()) != 0 || fsync(fd) != 0) {
    ThrowErrno("cannot write");
  }
  Publish(fd);
  const int closed = std::fclose(stream_);
  stream_ = nullptr;
  if (closed != 0) ThrowErrno("cannot write");
}

// Gives `fd` the owner and group of `existing`; where the system does not
// allow it, refuses unless forced rather than hand the file to this user.
void AtomicFile::KeepOwner(int fd, const struct stat& existing) const {
  if (fchown(fd, existing.st_uid, existing.st_gid) == 0) return;
  // Not permitted to give the file away: keep at least the group, if ours.
  const bool group_kept = fchown(fd, static_cast<uid_t>(-1), existing.st_gid) == 0;
  if (rules_.force) return;
  if (existing.st_uid != geteuid()) {
    throw ImageError("belongs to " + Numbered("user", existing.st_uid) +
                     ", and a replacement would belong to you; not replaced (add --force to "
                     "replace it as yours)");
  }
  if (!group_kept) {
    throw ImageError("belongs to " + Numbered("group", existing.st_gid) +
                     ", which you cannot give a file; not replaced (add --force to replace it "
                     "with your group)");
  }
}

void AtomicFile::Publish(int fd) {
  const std::lock_guard<std::mutex> lock(registry_mutex);
  if (rules_.unchanged && IdentityOf(path_) != rules_.unchanged) {
    throw ImageError("changed while it was converted; left as it is, not replaced");
  }
  if (!temp_path_.empty()) {
    if (rename(temp_path_.c_str(), path_.c_str()) != 0) ThrowErrno("cannot replace");
    registry.erase(temp_path_);
    temp_path_.clear();
    return;
  }
  if (LinkUnnamed(fd, path_)) return;
  if (errno != EEXIST) ThrowErrno("cannot create");
  if (FolderIsLocked(FolderOf(path_))) ThrowLockedFolder(FolderOf(path_));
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
