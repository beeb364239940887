// An output file that appears only when it is complete.
#ifndef SEPIA_TOOLS_ATOMIC_FILE_H_
#define SEPIA_TOOLS_ATOMIC_FILE_H_

#include <cstdio>
#include <string>

namespace sepia {

// Writes to a temporary file in the target's folder; Commit renames it over
// the target, so a reader sees the old file or the whole new one, never a
// part. Destroyed without a Commit, it removes the temporary file.
class AtomicFile {
 public:
  // Creates the temporary file. Throws ImageError.
  explicit AtomicFile(const std::string& path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  std::FILE* stream() const { return stream_; }

  // Flushes to disk, gives the file the target's permissions (or the usual
  // ones for a new file) and renames it into place. Throws ImageError.
  void Commit();

 private:
  std::string path_;
  std::string temp_path_;
  std::FILE* stream_ = nullptr;
};

}  // namespace sepia

#endif  // SEPIA_TOOLS_ATOMIC_FILE_H_
