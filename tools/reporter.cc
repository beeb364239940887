/*
 * Writes messages, a bar and a summary to one stream shared by threads. Message, FileDone and
 * Summary hold the mutex throughout, and DrawBar and ClearBar rely on that instead of locking
 * again. Message wipes the bar, prints and redraws it, while Summary leaves it wiped.
 */
#include "tools/reporter.h"

#include <unistd.h>

namespace sepia {
namespace {

constexpr int kBarWidth = 40;

}  // namespace

Reporter::Reporter(std::FILE* stream, int total_files)
    : stream_(stream), draw_bar_(isatty(fileno(stream)) != 0), total_files_(total_files) {}

void Reporter::Message(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearBar();
  std::fprintf(stream_, "sepia: %s\n", text.c_str());
  DrawBar();
}

void Reporter::FileDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++done_files_;
  DrawBar();
}

void Reporter::Summary(int converted, double megapixels, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearBar();
  std::fprintf(stream_, "sepia: %d of %d files converted, %.1f megapixels in %.2f s", converted,
               total_files_, megapixels, seconds);
  if (seconds > 0 && megapixels > 0) std::fprintf(stream_, " (%.1f Mpx/s)", megapixels / seconds);
  std::fprintf(stream_, "\n");
  std::fflush(stream_);
}

void Reporter::DrawBar() {
  if (!draw_bar_ || total_files_ == 0) return;
  // Integer division rounds down: 3 of 8 files fill 40 * 3 / 8 = 15 cells, and the bar is full
  // only when the counts are equal.
  const int filled = kBarWidth * done_files_ / total_files_;
  const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, ' ');
  std::fprintf(stream_, "\r[%s] %d/%d files", bar.c_str(), done_files_, total_files_);
  std::fflush(stream_);
}

void Reporter::ClearBar() {
  if (draw_bar_) std::fprintf(stream_, "\r\033[K");
}

}  // namespace sepia
