// An output file that appears only when it is complete.
#ifndef SEPIA_TOOLS_ATOMIC_FILE_H_
#define SEPIA_TOOLS_ATOMIC_FILE_H_

#include <cstdio>
#include <string>

namespace sepia {

// Writes to a temporary file in the target's folder; Commit puts it in place
// of the target, so a reader sees the old file or the whole new one, never a
// part. Where the file system allows, the temporary file has no name until
// Commit (O_TMPFILE), so that nothing is left behind even when the process
// is killed; elsewhere it is a hidden file beside the target, removed when
// the AtomicFile is destroyed without a Commit, or by AbandonTemporaryFiles.
// A target that is a symbolic link is written through: the file it leads to
// is replaced in its own folder and the link stays.
class AtomicFile {
 public:
  // Creates the temporary file. Throws ImageError.
  explicit AtomicFile(const std::string& path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  std::FILE* stream() const { return stream_; }

  // Flushes to disk, gives the file the target's permissions, and owner and
  // group where permitted (or the usual permissions for a new file), and
  // puts it in place. Throws ImageError.
  void Commit();

 private:
  void Publish(int fd);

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
