/*
 * Turns the events of a batch run into terminal output or into a record per file. Progress and
 * FileDone feed running totals from which DrawBar composes the bar, and Message and Summary clear
 * the bar before they print. With a stream, text is printed and outcomes_ stays empty; without
 * one, nothing is printed and outcomes_ gathers messages and results. The public methods take
 * mutex_, while ReadWidth, DrawBar and ClearBar don't lock and rely on their caller, since the
 * mutex is not recursive.
 */
#include "tools/cli/reporter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace sepia {
namespace {

constexpr int kMaxBarWidth = 40;
constexpr int kMinBarWidth = 5;

}  // namespace

Reporter::Reporter(std::FILE* stream, int total_files)
    : stream_(stream),
      draw_bar_(isatty(fileno(stream)) != 0),
      total_files_(total_files),
      partial_(static_cast<std::size_t>(std::max(total_files, 0)), 0.0) {
  ReadWidth();
}

// outcomes_ takes its size from partial_, which works because the class declares partial_ first. A
// negative count gives no slots instead of a huge size.
Reporter::Reporter(int total_files)
    : stream_(nullptr),
      draw_bar_(false),
      total_files_(total_files),
      partial_(static_cast<std::size_t>(std::max(total_files, 0)), 0.0),
      outcomes_(partial_.size()) {}

void Reporter::ReadWidth() {
  winsize size{};
  // When the query fails or reports no width, the earlier width stays, 80 at first.
  if (draw_bar_ && ioctl(fileno(stream_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    columns_ = size.ws_col;
  }
}

void Reporter::Message(std::size_t job, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_ == nullptr) {
    if (job < outcomes_.size()) outcomes_[job].messages.push_back(text);
    return;
  }
  ClearBar();
  std::fprintf(stream_, "sepia: %s\n", text.c_str());
  DrawBar();
}

void Reporter::Progress(std::size_t job, double fraction) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (job >= partial_.size()) return;
  fraction = std::clamp(fraction, 0.0, 1.0);
  // The sum takes only the change, so no loop over the files is needed: a file going from 0.25 to
  // 0.75 adds 0.5.
  partial_sum_ += fraction - partial_[job];
  partial_[job] = fraction;
  DrawBar();
}

void Reporter::FileDone(std::size_t job, bool converted, double megapixels) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (job < partial_.size()) {
    // The file's part leaves the sum before done_files_ counts the file whole, or it would count
    // twice.
    partial_sum_ -= partial_[job];
    partial_[job] = 0;
  }
  ++done_files_;
  if (job < outcomes_.size()) outcomes_[job].converted = converted;
  if (converted) {
    ++converted_;
    megapixels_ += megapixels;
  }
  DrawBar();
}

void Reporter::Resize() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReadWidth();
  // Clearing also empties drawn_, so DrawBar draws again even when the line comes out the same.
  ClearBar();
  DrawBar();
}

int Reporter::converted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return converted_;
}

std::vector<Reporter::Outcome> Reporter::outcomes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcomes_;
}

void Reporter::Summary(const std::string& interruption) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_ == nullptr) return;
  ClearBar();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::fprintf(stream_, "sepia: %s%d of %d files converted, %.1f megapixels in %.2f s",
               interruption.empty() ? "" : (interruption + ": ").c_str(), converted_, total_files_,
               megapixels_, seconds);
  if (seconds > 0 && megapixels_ > 0) {
    std::fprintf(stream_, " (%.1f Mpx/s)", megapixels_ / seconds);
  }
  std::fprintf(stream_, "\n");
  std::fflush(stream_);
}

// "[#####     ] 3/10 files 47%", the bar shortened to fit the line and left
// out when the line is too narrow for it; the last column stays free, since
// writing there wraps on some terminals.
void Reporter::DrawBar() {
  if (!draw_bar_ || total_files_ == 0) return;
  const double done = std::min(1.0, (done_files_ + partial_sum_) / total_files_);
  const std::string counts = std::to_string(done_files_) + "/" + std::to_string(total_files_) +
                             " files " + std::to_string(static_cast<int>(done * 100)) + "%";
  const int room = columns_ - 1;
  // The 3 is for the brackets and the space. At 80 columns, 14 characters of counts leave 62, cut
  // to 40; at 20 columns only 2 are left, so the counts stand alone.
  const int bar_width = std::min(kMaxBarWidth, room - 3 - static_cast<int>(counts.size()));
  std::string line;
  if (bar_width >= kMinBarWidth) {
    const int filled = static_cast<int>(bar_width * done);
    line = "[" + std::string(filled, '#') + std::string(bar_width - filled, ' ') + "] " + counts;
  } else {
    line = counts.substr(0, static_cast<std::size_t>(std::max(room, 0)));
  }
  if (line == drawn_) return;
  drawn_ = line;
  std::fprintf(stream_, "\r%s\033[K", line.c_str());
  std::fflush(stream_);
}

void Reporter::ClearBar() {
  if (!draw_bar_) return;
  std::fprintf(stream_, "\r\033[K");
  drawn_.clear();
}

}  // namespace sepia
