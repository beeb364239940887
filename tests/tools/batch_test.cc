// The tool's parts around the pixels: option values, the batch's handling of
// unexpected failures, and the progress bar on a terminal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <png.h>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tone/apply_tone.h"
#include "tools/cli/batch.h"
#include "tools/cli/options.h"
#include "tools/cli/reporter.h"

namespace sepia {
namespace {

// Blanks are trimmed at both ends and labels match in any letter case, but the blank inside a
// label is required. Numbers are plain decimal digits from 0 to 10: signs, hex and trailing
// characters are refused, and the twenty-digit value must be refused rather than wrap round into
// the range.
TEST(ParsePreset, DigitsOrLabelWithBlanksAround) {
  const struct {
    const char* text;
    std::optional<int32_t> preset;
  } kCases[] = {
      {"3", 3},
      {" 3", 3},
      {"3 ", 3},
      {"\t10\t", 10},
      {"03", 3},
      {"0", 0},
      {"Sepia 1 ", 0},
      {" cyanotype 2", 7},
      {"CYANOTYPE 5", 10},
      {"+3", std::nullopt},
      {"-0", std::nullopt},
      {"3x", std::nullopt},
      {"11", std::nullopt},
      {"3 4", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"0x3", std::nullopt},
      {"sepia1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParsePreset(c.text), c.preset) << "'" << c.text << "'";
}

// Units are powers of 1024 in either letter case, and a fraction is allowed: 1.5G is 1.5 * 2^30 =
// 3 * 2^29 = 1,610,612,736 bytes. Zero is refused like malformed text, and so are "0x10" and
// "1e3", which strtod would accept.
TEST(ParseByteSize, NumberAndBinaryUnit) {
  const struct {
    const char* text;
    std::optional<uint64_t> bytes;
  } kCases[] = {
      {"4096", 4096},           {"512M", 512ull << 20}, {"512m", 512ull << 20}, {"2G", 2ull << 30},
      {"1.5G", 3ull << 29},     {"64KiB", 64ull << 10}, {"1T", 1ull << 40},     {"0", std::nullopt},
      {"", std::nullopt},       {"-1G", std::nullopt},  {"1X", std::nullopt},   {"G", std::nullopt},
      {"1.2.3M", std::nullopt}, {"0x10", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseByteSize(c.text), c.bytes) << "'" << c.text << "'";
}

// A toner that fails in a way the tool does not expect, on the 7 x 3 image.
class FaultyToner : public Toner {
 public:
  void Tone(uint8_t* pixels, int32_t count, int32_t preset, int amount) const override {
    // 21 is 7 * 3, the whole image in one call; the other two files have 15 and 27 pixels. The
    // test therefore relies on each of these images reaching Tone in one piece.
    if (count == 21) throw std::logic_error("seven is right out");
    ApplyToneAmount(pixels, pixels, count, 1, preset, amount, 1);
  }
};

TEST(RunJobs, AnUnexpectedExceptionFailsItsFileOnly) {
  const std::string folder = MakeTempFolder();
  Options options;
  options.out_dir = folder + "/out";
  options.jobs = 2;
  for (int32_t width : {5, 7, 9}) {
    PngFixture fixture;
    fixture.width = static_cast<uint32_t>(width);
    fixture.height = 3;
    fixture.color_type = PNG_COLOR_TYPE_GRAY;
    fixture.rows.assign(static_cast<std::size_t>(width) * 3, 128);
    const std::string input = folder + "/w" + std::to_string(width) + ".png";
    WriteFileBytes(input, MakePng(fixture));
    options.inputs.push_back(input);
  }
  PrepareOutDir(options.out_dir);
  // A temporary file is not a terminal, and the test expects the error to be the very first line
  // in it, with no progress output before it.
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  Reporter reporter(log, 3);
  const BatchTotals totals = RunJobs(PlanJobs(options), FaultyToner(), options, &reporter);
  EXPECT_EQ(totals.converted, 2);
  EXPECT_EQ(totals.failed, 1);
  // Moves back to the start; C also requires repositioning between writing to a stream and reading
  // from it.
  std::rewind(log);
  char line[512] = "";
  ASSERT_NE(std::fgets(line, sizeof(line), log), nullptr);
  EXPECT_EQ(std::string(line),
            "sepia: " + folder + "/w7.png: unexpected error: seven is right out\n");
  std::fclose(log);
}

// A pseudo-terminal of a given size; what is written to its far end is read
// back from `master`.
class Terminal {
 public:
  explicit Terminal(int columns) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // The far end can only be opened once grantpt and unlockpt have succeeded. O_NOCTTY above
    // keeps the new terminal from becoming the test process's controlling one.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    stream_ = std::fopen(ptsname(master_), "w");
    if (stream_ == nullptr) throw std::runtime_error("cannot open the pseudo-terminal");
    Resize(columns);
  }
  ~Terminal() {
    // Closed before the master, so that text still in the stream's buffer has a reader's end to go
    // to.
    std::fclose(stream_);
    close(master_);
  }
  // Sets the size on the master, which the far end shares. The resize test follows it with
  // Reporter::Resize to have the new width taken up.
  void Resize(int columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ioctl(master_, TIOCSWINSZ, &size);
  }
  std::FILE* stream() const { return stream_; }

  // Everything written so far, as the lines and carriage-return-separated
  // redraws it holds, the erase-line sequence taken out.
  std::vector<std::string> Redraws() {
    std::string text;
    char buffer[4096];
    // Without O_NONBLOCK the last read would wait for more output; with it, read fails once the
    // terminal is drained and the loop ends. Reading also removes the bytes, so a second call
    // returns only what was written since the first.
    fcntl(master_, F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = read(master_, buffer, sizeof(buffer))) > 0;) text.append(buffer, got);
    for (std::size_t at; (at = text.find("\033[K")) != std::string::npos;) text.erase(at, 3);
    // A piece begins after each separator, so back() is the bar as last drawn only while the
    // output does not end in a carriage return or newline.
    std::vector<std::string> pieces(1);
    for (char c : text) {
      if (c == '\r' || c == '\n') {
        pieces.emplace_back();
      } else {
        pieces.back() += c;
      }
    }
    return pieces;
  }

 private:
  int master_ = -1;
  std::FILE* stream_ = nullptr;
};

// Counts bytes, which equals columns because the bar is plain ASCII.
std::size_t Longest(const std::vector<std::string>& pieces) {
  std::size_t longest = 0;
  for (const std::string& piece : pieces) longest = std::max(longest, piece.size());
  return longest;
}

TEST(Reporter, BarFitsTheTerminalAndFollowsResizes) {
  for (int columns : {12, 20, 40, 56, 80, 200}) {
    Terminal terminal(columns);
    Reporter reporter(terminal.stream(), 1234);
    // Steps of 97 give 13 jobs, from 0 to 1164, so the file counter grows through different widths
    // without drawing all 1234.
    for (std::size_t job = 0; job < 1234; job += 97) {
      reporter.Progress(job, 0.5);
      reporter.FileDone(job, true, 1.0);
    }
    const std::vector<std::string> redraws = terminal.Redraws();
    // The last column stays free, since a character written there can make a terminal wrap; 80
    // columns allow 79 characters. The call above has also emptied the terminal, so the check
    // after narrowing sees only what was drawn at 15 columns.
    EXPECT_LE(Longest(redraws), static_cast<std::size_t>(columns - 1)) << columns << " columns";
    EXPECT_GT(Longest(redraws), 0u) << "nothing drawn in " << columns << " columns";
    terminal.Resize(15);
    reporter.Resize();
    reporter.FileDone(1, true, 1.0);
    EXPECT_LE(Longest(terminal.Redraws()), 14u) << "after narrowing from " << columns;
  }
}

// The bar has 40 cells, so 0.25 of the only file fills 10 and 0.5 fills 20. The percentage moves
// within a file, while the file count waits for FileDone.
TEST(Reporter, ProgressWithinOneFile) {
  Terminal terminal(80);
  Reporter reporter(terminal.stream(), 1);
  reporter.Progress(0, 0.25);
  const std::vector<std::string> quarter = terminal.Redraws();
  EXPECT_EQ(quarter.back(), "[##########                              ] 0/1 files 25%");
  reporter.Progress(0, 0.5);
  EXPECT_EQ(terminal.Redraws().back(), "[####################                    ] 0/1 files 50%");
  reporter.FileDone(0, true, 1.0);
  EXPECT_EQ(terminal.Redraws().back(), "[########################################] 1/1 files 100%");
}

}  // namespace
}  // namespace sepia
