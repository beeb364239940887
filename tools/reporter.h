// What the tool tells the user while it works: messages, a progress bar on a
// terminal, the closing summary.
#ifndef SEPIA_TOOLS_REPORTER_H_
#define SEPIA_TOOLS_REPORTER_H_

#include <cstdio>
#include <mutex>
#include <string>

namespace sepia {

// Thread-safe. The progress bar is drawn only when the stream is a terminal
// and is cleared before any message, so lines never mix.
class Reporter {
 public:
  Reporter(std::FILE* stream, int total_files);

  // One line, "sepia: " and `text`.
  void Message(const std::string& text);
  // One more file done, converted or not.
  void FileDone();
  // Clears the bar and prints the summary line.
  void Summary(int converted, double megapixels, double seconds);

 private:
  void DrawBar();  // with mutex_ held
  void ClearBar();

  std::FILE* const stream_;
  const bool draw_bar_;
  const int total_files_;
  int done_files_ = 0;
  std::mutex mutex_;
};

}  // namespace sepia

#endif  // SEPIA_TOOLS_REPORTER_H_
