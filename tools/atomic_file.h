// An output file that appears only when it is complete.
#ifndef SEPIA_TOOLS_ATOMIC_FILE_H_
#define SEPIA_TOOLS_ATOMIC_FILE_H_

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

namespace sepia {

// A file as it was seen: which one, and its size and times then.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;
  bool operator==(const FileIdentity& other) const;
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of the file `path` leads to, or nothing when there is none.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// How a target that exists may be replaced.
struct ReplaceRules {
  // Replace even where its owner, group, ACL or extended attributes cannot
  // be kept (--force).
  bool force = false;
  // The target must still be this file, unchanged (an input replaced by
  // its own output): otherwise it was updated meanwhile and is left alone.
  std::optional<FileIdentity> unchanged;
};

// Why replacing the file `path` in place needs --force: it is read-only
// to its owner, or has other names (hard links) that would keep the old
// content; empty when nothing stands in the way, or with `force`.
std::string InPlaceRefusal(const std::string& path, bool force);

// Writes to a temporary file in the target's folder; Commit puts it in place
// of the target, so a reader sees the old file or the whole new one, never a
// part. Where the file system allows, the temporary file has no name until
// Commit (O_TMPFILE), so that nothing is left behind even when the process
// is killed; elsewhere it is a hidden file beside the target, removed when
// the AtomicFile is destroyed without a Commit, or by AbandonTemporaryFiles.
// A target that is a symbolic link is written through: the file it leads to
// is replaced in its own folder and the link stays. A hidden name is short
// (".sepia-XXXXXX"), so that every valid name can be replaced.
class AtomicFile {
 public:
  // Creates the temporary file. Throws ImageError.
  explicit AtomicFile(const std::string& path, const ReplaceRules& rules = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  std::FILE* stream() const { return stream_; }

  // Flushes to disk, gives the file the target's owner, group, extended
  // attributes (ACLs included) and permissions (or the usual permissions
  // for a new file), and puts it in place. Refuses, unless forced, where
  // the owner, group or an attribute cannot be kept, and always where the
  // target is no longer the file the rules expect. Throws ImageError.
  void Commit();

 private:
  void KeepOwner(int fd, const struct stat& existing) const;
  void Publish(int fd);

  ReplaceRules rules_;
  std::string path_;       // the file to replace, symbolic links followed
  std::string temp_path_;  // empty while the temporary file has no name
  std::FILE* stream_ = nullptr;
};

// Removes the named temporary files of every AtomicFile not yet committed
// and keeps any from being committed after it: for a process about to end
// on a signal. Safe to call from any thread.
void AbandonTemporaryFiles();

}  // namespace sepia

#endif  // SEPIA_TOOLS_ATOMIC_FILE_H_
