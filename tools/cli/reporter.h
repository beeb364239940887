// What the tool tells the user while it works: messages, a progress bar on a
// terminal, the closing summary.
#ifndef SEPIA_TOOLS_CLI_REPORTER_H_
#define SEPIA_TOOLS_CLI_REPORTER_H_

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace sepia {

// Thread-safe. The progress bar is drawn only when the stream is a terminal,
// fits the terminal's width and is cleared before any message, so lines
// never mix. It counts files done and, within the files under way, the part
// each has got through.
class Reporter {
 public:
  // What became of one file: converted or not, and the messages about it.
  struct Outcome {
    bool converted = false;
    std::vector<std::string> messages;
  };

  Reporter(std::FILE* stream, int total_files);
  // Prints nothing: keeps each file's outcome instead, for a front end that
  // answers per file.
  explicit Reporter(int total_files);

  // One line about file `job`, "sepia: " and `text`.
  void Message(std::size_t job, const std::string& text);
  // How far file `job` (0 to total_files - 1) has got, from 0 to 1.
  void Progress(std::size_t job, double fraction);
  // File `job` is done, converted or not.
  void FileDone(std::size_t job, bool converted, double megapixels);
  // Reads the terminal's width again (after SIGWINCH) and redraws.
  void Resize();
  // Clears the bar and prints the summary line; `interruption`, when not
  // empty, says what cut the run short.
  void Summary(const std::string& interruption = "");

  int converted() const;
  // Each file's outcome, by job; kept by the reporter that prints nothing.
  std::vector<Outcome> outcomes() const;

 private:
  void DrawBar();  // with mutex_ held
  void ClearBar();
  void ReadWidth();

  std::FILE* const stream_;  // nullptr: nothing printed, outcomes_ kept
  const bool draw_bar_;
  const int total_files_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int columns_ = 80;
  int done_files_ = 0;
  int converted_ = 0;
  double megapixels_ = 0;
  std::vector<double> partial_;  // per job, while under way
  double partial_sum_ = 0;
  std::string drawn_;  // the bar as last drawn
  std::vector<Outcome> outcomes_;
  mutable std::mutex mutex_;
};

}  // namespace sepia

#endif  // SEPIA_TOOLS_CLI_REPORTER_H_
