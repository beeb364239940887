// The sepia command as a user runs it: exit status, messages, and what is
// left on disk, for good and bad input.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tone/apply_tone.h"
#include "tools/contact_sheet.h"
#include "tools/formats/image_files.h"
#include "tools/formats/jpeg/jpeg_codec.h"
#include "tools/formats/png/png_codec.h"

namespace sepia {
namespace {

// The outcome of one Run. `status` is the exit status the shell passed on, or -1 when the shell
// itself did not exit normally; `out` and `err` hold the complete captured streams.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// The bytes go into the string by range, so NULs and binary data survive; PipesInAndOut relies on
// this when `out` holds a whole image.
std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Every name under `folder`, recursively, as paths relative to it.
std::set<std::string> Listing(const std::string& folder, const std::string& prefix = "") {
  std::set<std::string> names;
  DIR* dir = opendir((folder + "/" + prefix).c_str());
  // A folder that does not exist yet yields an empty set, not an error. StartBatch needs that: it
  // polls `out` before the command has created it.
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Folders are listed under their own name as well as their contents, so a tree with a/b/x.png
    // gives "a", "a/b" and "a/b/x.png". Hidden names are included, which is how leftover temporary
    // files show up.
    names.insert(prefix + name);
    if (entry->d_type == DT_DIR) {
      // The prefix carries the path walked so far and `folder` stays the root: with prefix "a/"
      // and name "b", the next level runs with "a/b/" and its names come back already relative to
      // the root.
      for (const std::string& inner : Listing(folder, prefix + name + "/")) names.insert(inner);
    }
  }
  closedir(dir);
  return names;
}

// Gives each test its own folder holding the same small photo as good.png and good.jpg. Run
// executes the command through a shell and collects its output; Start and Wait split that in two,
// for tests that send signals or measure memory. Expected pixels come from Toned, actual ones from
// Decoded. The members are public because the setup functions of kBadCases and PutWritten reach
// them through a const SepiaCommand&.
class SepiaCommand : public testing::Test {
 public:
  void SetUp() override {
    folder_ = MakeTempFolder();
    photo_ = PatternImage(61, 37, true);
    png_fixture_.width = 61;
    png_fixture_.height = 37;
    png_fixture_.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    for (std::size_t i = 0; i < photo_.byte_count(); i += 4) {
      // The photo's pixels are stored blue first and PNG wants red first, so bytes 0 and 2 change
      // places and alpha stays: stored 10, 20, 30, 40 is pushed as 30, 20, 10, 40.
      for (int c : {2, 1, 0, 3}) png_fixture_.rows.push_back(photo_.pixels[i + c]);
    }
    png_ = MakePng(png_fixture_);
    jpeg_ = MakeJpeg(photo_, true, false, 90);
    Put("good.png", png_);
    Put("good.jpg", jpeg_);
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  void Put(const std::string& name, const std::vector<uint8_t>& bytes) const {
    WriteFileBytes(Path(name), bytes);
  }

  // Runs sepia in the test's folder with `args` (shell words).
  Result Run(const std::string& args) const {
    // The folder and the tool path are quoted but `args` is not, so a test can pass quoted labels,
    // redirections and pipes. The two redirections at the end bind to the last command of the
    // line; in a pipeline the earlier commands must deal with their own stderr.
    const std::string command =
        "cd '" + folder_ + "' && '" SEPIA_TOOL_PATH "' " + args + " >stdout.txt 2>stderr.txt";
    const int status = std::system(command.c_str());
    Result result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(Path("stdout.txt")),
                  ReadText(Path("stderr.txt"))};
    // Both files lie in the folder under test, so they are removed before a test calls Listing;
    // the exact listings compared after a run would otherwise contain them.
    unlink(Path("stdout.txt").c_str());
    unlink(Path("stderr.txt").c_str());
    return result;
  }

  // Starts sepia in the test's folder with `args`, its output going to
  // stdout.txt and stderr.txt there; with `unnamed_files` false, as on a
  // file system that has none.
  pid_t Start(const std::vector<std::string>& args, bool unnamed_files = true) const {
    // Built before the fork and kept in a named vector, since argv below holds pointers into these
    // strings that must stay valid until execv.
    std::vector<std::string> words = {SEPIA_TOOL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(folder_.c_str()) != 0 || !std::freopen("stdout.txt", "w", stdout) ||
          !std::freopen("stderr.txt", "w", stderr)) {
        // _exit rather than exit, so that the child does not run the exit handlers or flush the
        // buffers it inherited from the test process. 126 means the folder or the redirection
        // failed, 127 further down that the program could not be started.
        _exit(126);
      }
      if (!unnamed_files) {
        // Set only in the child, after the fork, so the test process and later runs keep their own
        // environment.
        setenv("LD_PRELOAD", SEPIA_NO_TMPFILE_SHIM, 1);
        // AddressSanitizer wants its runtime loaded first; the shim needs none.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
      }
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      // execv finds the end of the argument list by this null pointer.
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // Waits for a process from Start: its exit status, or 128 + the signal
  // that ended it, its messages, and its peak resident memory. The peak is
  // the high-water mark of the program's own memory, watched while it runs
  // (the rusage peak would count the test's memory, shared until exec).
  struct Finished {
    int status;
    std::string err;
    long peak_kib;
  };
  // Polls rather than blocks, because the memory figure can only be read while the process exists.
  // Each turn reads /proc first and calls waitpid second: once waitpid has reaped the process, its
  // /proc entry is gone. A turn that finds no VmHWM line, as for a process that has already ended,
  // leaves the last figure in place. The output files are read and removed only after the process
  // has ended.
  Finished Wait(pid_t pid) const {
    int status = 0;
    long peak_kib = 0;
    for (;;) {
      std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
      std::string name;
      // Walks the file word by word. "Name:" comes before "VmHWM:" in it, so `name` is known when
      // the memory line is reached. Between fork and exec the child still bears the test program's
      // name, and its figure is passed over.
      for (std::string key; proc >> key;) {
        if (key == "Name:") proc >> name;
        // A plain overwrite is enough: a high-water mark does not fall while the program runs, so
        // the last reading is the highest one seen.
        if (key == "VmHWM:" && name == "sepia") proc >> peak_kib;  // once it runs sepia
      }
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      // waitpid failed, for instance because `pid` is no child of this process; returning here
      // keeps the loop from running forever.
      if (done < 0) return {-1, "", 0};
      // A run that ends between two polls may leave peak_kib at 0, which is why BaselinePeakKib
      // tries again.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string err = ReadText(Path("stderr.txt"));
    unlink(Path("stdout.txt").c_str());
    unlink(Path("stderr.txt").c_str());
    // The shell's convention for signals. A program killed by signal 9 gives 137, but so would one
    // that exits with status 137 by itself; the two cannot be told apart here.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err, peak_kib};
  }

  // The peak memory of converting the small test photo: the tool's own
  // footprint. A run can end before Wait sees it running; it is repeated
  // until seen.
  long BaselinePeakKib() const {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const Finished small = Wait(Start({"good.png", "-o", "small.png"}));
      // EXPECT, not ASSERT: the fatal macros contain a plain return and do not compile in a
      // function that returns a value.
      EXPECT_EQ(small.status, 0) << small.err;
      if (small.peak_kib > 0) return small.peak_kib;
    }
    // The failure is recorded here, so the 0 returned next cannot let a test pass; it only lets
    // the caller run on to its end.
    ADD_FAILURE() << "the small conversion was never seen running";
    return 0;
  }

  // The engine's bytes for the test photo.
  std::vector<uint8_t> Toned(int32_t preset, int amount = kFullAmount) const {
    std::vector<uint8_t> bytes = PixelBytes(photo_);
    // Source and destination are the same buffer: the copy taken above is toned in place and
    // photo_ stays unchanged for the next call.
    ApplyToneAmount(bytes.data(), bytes.data(), photo_.width, photo_.height, preset, amount, 1);
    return bytes;
  }

  // Pixel bytes of a file in the test's folder, in the layout Toned returns, so the two can be
  // compared directly whatever the file format, as long as it is lossless.
  std::vector<uint8_t> Decoded(const std::string& name) const {
    return PixelBytes(ReadImageFile(Path(name), std::nullopt));
  }

  std::string folder_;
  Image photo_;
  PngFixture png_fixture_;  // photo_ as good.png
  // The exact bytes of good.png. Tests also write them under other names and compare against them
  // later to show that an input was not touched.
  std::vector<uint8_t> png_;
  std::vector<uint8_t> jpeg_;
};

TEST_F(SepiaCommand, ListHelpVersion) {
  const Result list = Run("--list");
  EXPECT_EQ(list.status, 0);
  // Twelve characters are the whole first line with its newline. The index is padded to two
  // columns, so 0 has a leading space and 10 below has none.
  EXPECT_EQ(list.out.substr(0, 12), " 0  Sepia 1\n");
  EXPECT_NE(list.out.find("\n10  Cyanotype 5\n"), std::string::npos);
  const Result help = Run("--help");
  EXPECT_EQ(help.status, 0);
  // A line for each format of the table.
  for (const char* line : {"\n  PNG: .png: ", "\n  JPEG: .jpg .jpeg: ", "\n  TIFF: .tif .tiff: ",
                           "\n  WebP: .webp: ", "\n  raw: .bgra: "}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(Run("--version").out.rfind("sepia ", 0), 0u);
}

TEST_F(SepiaCommand, PresetByIndexOrLabelInAnyCase) {
  // The inner quotes are for the shell: they keep a label with a space together as one argument.
  // All four spellings must select index 7.
  for (const char* preset : {"7", "'Cyanotype 2'", "'cyanotype 2'", "'CYANOTYPE 2'"}) {
    const Result r = Run(std::string("--preset ") + preset + " good.png -o out.png");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Decoded("out.png"), Toned(7)) << preset;
  }
  ASSERT_EQ(Run("good.png -o out.png").status, 0);
  EXPECT_EQ(Decoded("out.png"), Toned(0)) << "default preset";
}

// At full strength and below it, the engine and the module give the bytes
// of the engine's blend, file for file.
TEST_F(SepiaCommand, EngineAndModuleGiveTheSameFileAtEveryAmount) {
  // Covers the full amount, one in between, the smallest above zero, and zero.
  for (int amount : {kFullAmount, 60, 1, 0}) {
    SCOPED_TRACE(testing::Message() << "--amount " << amount);
    const std::string a = " --amount " + std::to_string(amount);
    Result r = Run("-p 4" + a + " good.png -o engine.png");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Decoded("engine.png"), Toned(4, amount));
    r = Run("-p 4" + a + " --module '" SEPIA_MODULE_PATH "' good.png -o module.png");
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares whole files, not pixels, so the two routes must agree in everything the PNG writer
    // stores. The check above ties the engine's file to Toned, and through this equality the
    // module's file too.
    EXPECT_EQ(ReadFileBytes(Path("module.png")), ReadFileBytes(Path("engine.png")));
  }
}

TEST_F(SepiaCommand, RawOutputAndInput) {
  ASSERT_EQ(Run("-p 2 good.png -o toned.bgra").status, 0);
  // Raw output has no header: the file is just the pixels, 61 x 37 x 4 = 9028 bytes.
  EXPECT_EQ(ReadFileBytes(Path("toned.bgra")), Toned(2));
  const Result r = Run("-p 2 --raw-size 61x37 good.bgra -o twice.bgra");
  EXPECT_NE(r.status, 0);  // no such file yet: and the size must match
  Put("good.bgra", PixelBytes(photo_));
  // Raw files do not record their dimensions, so reading one needs --raw-size; writing one, as
  // above, does not.
  ASSERT_EQ(Run("-p 2 --raw-size 61x37 good.bgra -o again.png").status, 0);
  EXPECT_EQ(Decoded("again.png"), Toned(2));
}

TEST_F(SepiaCommand, ContactSheet) {
  const Result r = Run("--contact-sheet sheet.png good.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  const Image sheet = ReadImageFile(Path("sheet.png"), std::nullopt);
  const SheetLayout layout = LayoutForPhoto(photo_.width, photo_.height);
  EXPECT_EQ(sheet.width, layout.sheet_width);
  EXPECT_EQ(sheet.height, layout.sheet_height);
  // Status 2 marks a command line that makes no sense, here two photos for one sheet and then a
  // sheet that is not a PNG. Status 1 is for files that could not be converted.
  EXPECT_EQ(Run("--contact-sheet sheet.png good.jpg good.png").status, 2);
  EXPECT_EQ(Run("--contact-sheet sheet.jpg good.jpg").status, 2);
}

// Only the contact sheet turns a photo upright; a toned file keeps the stored
// pixels and the EXIF block that says how to turn them.
TEST_F(SepiaCommand, OrientationTurnsOnlyTheContactSheet) {
  // A copy, so that the EXIF block goes only into portrait.png and not into the shared fixture.
  PngFixture fixture = png_fixture_;
  fixture.exif = TestExif();  // orientation 6
  Put("portrait.png", MakePng(fixture));

  const Result sheet_run = Run("--contact-sheet sheet.png portrait.png");
  ASSERT_EQ(sheet_run.status, 0) << sheet_run.err;
  const Image sheet = ReadImageFile(Path("sheet.png"), std::nullopt);
  // Orientation 6 is a quarter turn, so the sheet is laid out for 37 x 61 although 61 x 37 is
  // stored. A sheet that ignored the orientation would get the layout expected in ContactSheet.
  const SheetLayout layout = LayoutForPhoto(37, 61);
  EXPECT_EQ(sheet.width, layout.sheet_width);
  EXPECT_EQ(sheet.height, layout.sheet_height);

  const Result r = Run("-p 3 portrait.png -o toned.png");
  ASSERT_EQ(r.status, 0) << r.err;
  const Image toned = ReadImageFile(Path("toned.png"), std::nullopt);
  EXPECT_EQ(toned.width, 61);
  EXPECT_EQ(PixelBytes(toned), Toned(3));
  EXPECT_EQ(toned.exif, TestExif());
}

TEST_F(SepiaCommand, ManyFilesInParallelWithOneBad) {
  std::string inputs;
  for (int i = 0; i < 6; ++i) {
    Put("in" + std::to_string(i) + ".png", png_);
    inputs += " in" + std::to_string(i) + ".png";
  }
  // Cutting the file in half removes its end. It is named first on the command line below, so the
  // test also shows that an early failure does not stop the files after it.
  Put("bad.png", std::vector<uint8_t>(png_.begin(), png_.begin() + png_.size() / 2));
  const Result r = Run("-p 9 --jobs 3 --out-dir out bad.png" + inputs + " good.jpg");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sepia: bad.png: cannot decode PNG: file is truncated\n"), std::string::npos)
      << r.err;
  // One bad file, six copies and good.jpg make 8; all but the bad one count as converted.
  EXPECT_NE(r.err.find("7 of 8 files converted"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress bar off a terminal";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Decoded("out/in" + std::to_string(i) + ".png"), Toned(9));
  EXPECT_TRUE(Listing(folder_).count("out/good.jpg"));
  EXPECT_FALSE(Listing(folder_).count("out/bad.png"));
}

TEST_F(SepiaCommand, InPlaceOnlyWhenAsked) {
  Put("photo.png", png_);
  Result r = Run("photo.png -o photo.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("photo.png: would overwrite the input photo.png"), std::string::npos);
  // The refusal must come before anything is written: the input still has its original bytes.
  EXPECT_EQ(ReadFileBytes(Path("photo.png")), png_);
  r = Run("-p 3 --in-place photo.png");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Decoded("photo.png"), Toned(3));
}

// A PNG of `width` x `height` grey pixels that compresses to almost nothing;
// `interlaced`, one that is decoded whole.
std::vector<uint8_t> GreyPng(uint32_t width, uint32_t height, bool interlaced = false) {
  PngFixture fixture;
  fixture.width = width;
  fixture.height = height;
  fixture.interlaced = interlaced;
  fixture.color_type = PNG_COLOR_TYPE_GRAY;
  fixture.rows.resize(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < fixture.rows.size(); ++i) {
    // Evaluated from left to right: the column divided by 64. A row is flat runs of 64 equal
    // pixels, and all rows are alike, hence the strong compression. At width 2048 the values go
    // from 0 to 31.
    fixture.rows[i] = static_cast<uint8_t>(i % width / 64);
  }
  return MakePng(fixture);
}

// Interlaced, these are decoded whole: each takes 23.4 MiB, and with what
// reading and the PNG writer hold up to 39 MiB; four at once, 153.
TEST_F(SepiaCommand, MemoryLimitAdmitsLargeFilesOneAtATime) {
  [[maybe_unused]] const long baseline_kib = BaselinePeakKib();  // unused under ASan
  // The limit is chosen between one file and two: a single file at up to 39 MiB fits into 60, two
  // together do not. With four jobs allowed, only the memory limit can make the files take turns.
  std::vector<std::string> args = {"--jobs", "4", "--memory-limit", "60M", "--out-dir", "out"};
  for (int i = 0; i < 4; ++i) {
    Put("large" + std::to_string(i) + ".png", GreyPng(2048, 3000, true));
    args.push_back("large" + std::to_string(i) + ".png");
  }
  const Finished r = Wait(Start(args));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("4 of 4 files converted"), std::string::npos) << r.err;
#ifndef __SANITIZE_ADDRESS__  // whose allocator keeps freed memory in quarantine
  // VmHWM is given in KiB, so the 60 MiB are scaled to match. The baseline is added because the
  // limit is compared with the memory for converting, not with the program's own footprint.
  EXPECT_LT(r.peak_kib, baseline_kib + 60 * 1024) << "peak memory above the limit";
#endif

  // A limit below what one file needs: large0.png could not run even alone, so it must be refused
  // with a message instead of waiting, while good.png in the same batch is still converted.
  const Finished refused = Wait(Start(
      {"--jobs", "2", "--memory-limit", "30M", "--out-dir", "out2", "large0.png", "good.png"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("sepia: large0.png: needs 39 MiB to convert, more than the memory "
                             "limit of 30 MiB (--memory-limit)\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Decoded("out2/good.png"), Toned(0));
}

// A PNG chunk of `type` holding `data`.
std::vector<uint8_t> PngChunk(const char* type, const std::string& data) {
  std::vector<uint8_t> chunk;
  // Appends a number most significant byte first, as PNG stores it: 13 becomes 00 00 00 0D.
  const auto put32 = [&](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(uint8_t(value >> shift));
  };
  // The length field counts the data only, not the type or the checksum.
  put32(static_cast<uint32_t>(data.size()));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  // The checksum covers type and data but not the length, hence the start at byte 4 and the 4
  // added to the size. With 7 bytes of data the chunk takes 19 bytes, of which 11 are summed.
  put32(static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(data.size() + 4))));
  return chunk;
}

// Where each chunk of `type` starts in the PNG `file`.
std::vector<std::size_t> ChunkOffsets(const std::vector<uint8_t>& file, const char* type) {
  std::vector<std::size_t> offsets;
  // Starts behind the 8-byte signature. Besides its data a chunk takes 12 bytes, for length, type
  // and checksum, so fewer than 12 left cannot hold another. IHDR at 8 with 13 bytes of data puts
  // the next chunk at 8 + 12 + 13 = 33.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t length = std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 |
                               std::size_t{file[at + 2]} << 8 | file[at + 3];
    if (std::memcmp(&file[at + 4], type, 4) == 0) offsets.push_back(at);
    at += 12 + length;
  }
  return offsets;
}

// `file` with `chunks` inserted before its first chunk of `type`.
std::vector<uint8_t> WithChunksBefore(std::vector<uint8_t> file, const char* type,
                                      const std::vector<uint8_t>& chunks) {
  // at() throws when the file has no such chunk, so a wrong fixture stops the test instead of
  // being written with the chunks in an arbitrary place.
  const std::size_t at = ChunkOffsets(file, type).at(0);
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), chunks.begin(), chunks.end());
  return file;
}

// A PNG of `width` x `height` pixels of `color_type` (RGB or RGBA), smooth
// with some noise, as libpng writes it: IDAT chunks of 8 KiB.
PngFixture PhotoFixture(uint32_t width, uint32_t height, int color_type) {
  PngFixture fixture;
  fixture.width = width;
  fixture.height = height;
  fixture.color_type = color_type;
  const int channels = color_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
  // A fixed seed, so that each call with the same arguments gives the same image and a failure can
  // be repeated.
  uint32_t state = 7;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        state = state * 1103515245 + 12345;
        // The top three bits of the generator add 0 to 7 to a slow gradient, which wraps at 256.
        // At x = 100, y = 30 the first channel is 25 + 10 = 35 plus the noise. The noise keeps the
        // file from compressing to almost nothing, so the pixels spread over many IDAT chunks.
        fixture.rows.push_back(static_cast<uint8_t>((x / 4 + y / 3) * (c + 1) + (state >> 29)));
      }
    }
  }
  return fixture;
}

// A PNG read in strips gives the files of the same image decoded whole
// (interlaced, or with its text and time after the pixels), byte for byte,
// in every format written in strips: in two strips on one thread, in one
// on three. Its metadata comes through, and the pixels are the engine's.
TEST_F(SepiaCommand, PngReadInStripsGivesTheFilesOfTheWholeImage) {
  // The length is given because the text contains a NUL, which separates keyword and value: 5 + 1
  // + 7 = 13. Without it the string would end after "Title".
  std::vector<uint8_t> late = PngChunk("tEXt", std::string("Title\0Harbour", 13));
  // Seven bytes: the year in two, 0x07E5 = 2021, then month, day, hour, minute and second. The
  // year is checked in the output further down.
  const std::vector<uint8_t> time =
      PngChunk("tIME", std::string("\x07\xE5\x05\x06\x07\x08\x09", 7));
  late.insert(late.end(), time.begin(), time.end());
  const struct {
    int color_type;
    const char* jobs;
  } kKinds[] = {{PNG_COLOR_TYPE_RGB, "1"}, {PNG_COLOR_TYPE_RGB_ALPHA, "3"}};
  for (const auto& kind : kKinds) {
    PngFixture fixture = PhotoFixture(1024, 1500, kind.color_type);  // 6 MiB as BGRA
    fixture.icc_profile = TestIccProfile();
    fixture.exif = TestExif();
    fixture.background = {10, 20, 30};
    // Must be made before `interlaced` is set on the next line; the same fixture then gives the
    // interlaced file with the same pixels and metadata.
    const std::vector<uint8_t> plain = MakePng(fixture);
    fixture.interlaced = true;
    const struct {
      const char* name;
      std::vector<uint8_t> file;
      // What the probe should say about the file. The extra chunks do no harm before the pixels,
      // but behind them, just before IEND, they mean the metadata is complete only after all rows
      // are read.
      bool in_order;
    } kInputs[] = {
        {"strips", WithChunksBefore(plain, "IDAT", late), true},
        {"interlaced", WithChunksBefore(MakePng(fixture), "IDAT", late), false},
        {"late", WithChunksBefore(plain, "IEND", late), false},
    };
    for (const auto& input : kInputs) {
      Put(std::string(input.name) + ".png", input.file);
      // Makes sure each input really takes the route it stands for. If all three were read the
      // same way, the comparisons below would pass without testing anything.
      EXPECT_EQ(ProbeImageFile(Path(std::string(input.name) + ".png"), std::nullopt, UINT64_MAX)
                    .size.in_order,
                input.in_order)
          << input.name;
    }
    for (const char* extension : {".png", ".bgra", ".tif", ".jpg"}) {
      SCOPED_TRACE(testing::Message() << extension << " from " << kind.color_type);
      for (const auto& input : kInputs) {
        const std::string name = input.name;
        const Result r = Run(std::string("-p 5 --jobs ") + kind.jobs + " " + name + ".png -o out-" +
                             name + extension);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
      }
      const std::vector<uint8_t> strips =
          ReadFileBytes(Path(std::string("out-strips") + extension));
      EXPECT_EQ(ReadFileBytes(Path(std::string("out-interlaced") + extension)), strips);
      EXPECT_EQ(ReadFileBytes(Path(std::string("out-late") + extension)), strips);
    }
    const Image source = DecodePng(plain.data(), plain.size());
    std::vector<uint8_t> toned = PixelBytes(source);
    ApplyToneAmount(toned.data(), toned.data(), source.width, source.height, 5, kFullAmount, 1);
    // The comparisons above only show that the three routes agree with each other. This one ties
    // them to the engine, using an image decoded in one piece from the file without the extra
    // chunks.
    EXPECT_EQ(ReadFileBytes(Path("out-strips.bgra")), toned);
    const Image out = ReadImageFile(Path("out-strips.png"), std::nullopt);
    ASSERT_EQ(out.text.size(), 1u);
    EXPECT_EQ(out.text[0].text, "Harbour");
    ASSERT_TRUE(out.modified.has_value());
    EXPECT_EQ(out.modified->year, 2021);
    EXPECT_EQ(out.exif, TestExif());
    EXPECT_EQ(out.icc_profile, TestIccProfile());
    EXPECT_EQ(out.png_colour.background, (std::array<uint8_t, 3>{10, 20, 30}));
    EXPECT_EQ(out.has_alpha, kind.color_type == PNG_COLOR_TYPE_RGB_ALPHA);
  }
}

// A PNG read in strips that proves damaged after part of its output is
// written fails with the decoder's reason and leaves no output.
TEST_F(SepiaCommand, DamagedPngInStripsFailsAndLeavesNoOutput) {
  const std::vector<uint8_t> good = MakePng(PhotoFixture(1024, 1500, PNG_COLOR_TYPE_RGB));
  // The damage goes into the last IDAT chunk, so all the rows in the chunks before it are decoded
  // before the fault is met.
  const std::size_t last = ChunkOffsets(good, "IDAT").back();
  // Recomputes the checksum of the last IDAT chunk after its data was changed. The data length is
  // taken from the distance to IEND, less 12 bytes of framing, so IEND must directly follow that
  // chunk.
  const auto fix_crc = [&](std::vector<uint8_t>* file) {
    const std::size_t length = ChunkOffsets(*file, "IEND")[0] - last - 12;
    const auto crc = static_cast<uint32_t>(crc32(0, &(*file)[last + 4], uInt(length + 4)));
    for (int i = 0; i < 4; ++i) (*file)[last + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
  };
  const struct {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    const char* message;
  } kCases[] = {
      {"checksum",
       [&] {
         std::vector<uint8_t> file = good;
         // Byte 12 of the chunk's data, after 8 bytes of length and type. The checksum is left as
         // it was and so no longer fits.
         file[last + 20] ^= 0x55;
         return file;
       },
       "cannot decode PNG: IDAT: CRC error"},
      {"compressed data",
       [&] {
         std::vector<uint8_t> file = good;
         for (std::size_t i = 0; i < 64; ++i) file[last + 8 + i] = 0xFF;
         // With a valid checksum the chunk gets past the CRC test, so it has to be the
         // decompressor that finds the fault.
         fix_crc(&file);
         return file;
       },
       "cannot decode PNG: "},
      {"data ends early",
       [&] {
         std::vector<uint8_t> file = good;
         // Removes the chunk whole, up to IEND. Every remaining chunk is intact, and only the
         // count of decoded rows can show that something is missing.
         file.erase(file.begin() + static_cast<std::ptrdiff_t>(last),
                    file.begin() + static_cast<std::ptrdiff_t>(ChunkOffsets(good, "IEND")[0]));
         return file;
       },
       "cannot decode PNG: Not enough image data"},
  };
  for (const auto& c : kCases) {
    Put("bad.png", c.make());
    // The probe still reports the file as readable in strips, so the damage comes to light only
    // during the conversion.
    EXPECT_TRUE(ProbeImageFile(Path("bad.png"), std::nullopt, UINT64_MAX).size.in_order) << c.name;
    const Result r = Run("--jobs 1 bad.png -o out.png");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(std::string("sepia: bad.png: ") + c.message), std::string::npos)
        << c.name << ": " << r.err;
    // An exact listing: it rules out out.png and also a temporary file under whatever name, hidden
    // ones included.
    EXPECT_EQ(Listing(folder_), (std::set<std::string>{"bad.png", "good.jpg", "good.png"}))
        << c.name;
  }
}

// A header declaring a huge image over a few bytes of data costs neither
// time nor memory: refused above the limit, and below it the rows run out
// before the pixels are filled.
TEST_F(SepiaCommand, HugeHeaderOnTinyFileFailsFastAndSmall) {
  [[maybe_unused]] const long baseline_kib = BaselinePeakKib();  // unused under ASan
  const struct {
    uint32_t width;
    uint32_t height;
    const char* message;
  } kCases[] = {
      // Read in strips, bounded by the memory it would take, not by its pixels.
      {2147483647, 1, "needs "},
      {8000, 8000, "cannot decode PNG: "},
  };
  for (const auto& c : kCases) {
    std::vector<uint8_t> file = GreyPng(1, 1);
    for (int i = 0; i < 4; ++i) {
      // Width is at byte 16, after the signature (8), the chunk length (4) and the type (4);
      // height follows at 20. Both are stored most significant byte first.
      file[16 + i] = static_cast<uint8_t>(c.width >> (24 - 8 * i));
      file[20 + i] = static_cast<uint8_t>(c.height >> (24 - 8 * i));
    }
    // The sum runs over the type and the 13 bytes of IHDR data, 17 from byte 12, and is stored
    // right behind them at 29. With the old checksum the file would be rejected for that, and the
    // declared size would not be tested.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, &file[12], 17));
    for (int i = 0; i < 4; ++i) file[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    Put("bomb.png", file);
    const auto start = std::chrono::steady_clock::now();
    const Finished r = Wait(Start({"bomb.png", "-o", "out.png"}));
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("sepia: bomb.png: ") + c.message), std::string::npos) << r.err;
    EXPECT_LT(seconds.count(), 2.0) << c.width << " x " << c.height;
#ifndef __SANITIZE_ADDRESS__  // whose shadow memory grows with every allocation
    // 8000 x 8000 pixels at 4 bytes are 256 MB, so staying within 64 MiB of the baseline shows
    // that no buffer for the whole image was filled.
    EXPECT_LT(r.peak_kib, baseline_kib + 64 * 1024) << c.width << " x " << c.height;
#endif
  }
}

// The 12000 x 12000 images (576 MB each held whole) of LargeImages, each
// made a strip at a time, so that the test holds no whole image either.
void WriteLargeJpeg(const std::string& path) {
  constexpr int32_t kSide = 12000, kRows = 64;
  Image image;
  image.width = image.height = kSide;
  SaveOptions save;
  save.quality = 80;
  save.jpeg_subsampling = ChromaSubsampling{2, 2};
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const std::unique_ptr<StripWriter> writer =
      JpegFormat().write_strips(image, save, EncodeContext{}, file);
  // One strip, reused for all of them: 4 x 12000 x 64 = 3,072,000 bytes.
  std::vector<uint8_t> rows(4 * std::size_t{kSide} * kRows);
  for (int32_t first = 0; first < kSide; first += kRows) {
    // 12000 is not a multiple of 64: after 187 full strips 32 rows remain, and the last strip is
    // written with that count.
    const int32_t count = std::min(kRows, kSide - first);
    for (int32_t y = 0; y < count; ++y) {
      for (int32_t x = 0; x < kSide; ++x) {
        uint8_t* p = &rows[4 * (std::size_t{kSide} * y + x)];
        // 11999 / 47 is 255, so this ramp and the vertical one below run through the byte range
        // exactly once without wrapping.
        p[0] = static_cast<uint8_t>(x / 47);
        p[1] = static_cast<uint8_t>((first + y) / 47);
        p[2] = static_cast<uint8_t>((x + first + y) % 251);
        p[3] = 255;
      }
    }
    writer->Write(rows.data(), count);
  }
  // Finish comes before fclose because the writer still writes to `file`. The result of fclose is
  // checked since buffered data may fail to reach the disk only then.
  writer->Finish();
  ASSERT_EQ(std::fclose(file), 0);
}

void WriteLargeTiff(const std::string& path) {
  constexpr uint32_t kSide = 12000, kRowsPerStrip = 64;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // A setting of the deflate codec, known to libtiff only once the compression has been chosen, so
  // it must follow the line above.
  TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
  std::vector<uint8_t> strip(kSide * kRowsPerStrip);
  for (uint32_t y = 0; y < kSide; y += kRowsPerStrip) {
    for (std::size_t i = 0; i < strip.size(); ++i) {
      // `i / kSide` is the row within the strip and `y` the strip's first row, so the pattern runs
      // on across strip borders. The sum wraps at 256.
      strip[i] = static_cast<uint8_t>(i % kSide / 64 + (y + i / kSide) / 32);
    }
    ASSERT_GE(TIFFWriteEncodedStrip(tif, y / kRowsPerStrip, strip.data(),
                                    static_cast<tmsize_t>(strip.size())),
              0);
  }
  TIFFClose(tif);
}

// An image of 12000 x 12000 pixels in each format read in strips converts
// to its own format a strip at a time within a memory limit far below its
// 576 MB: the estimate counts strips, not the image, and bounds the peak;
// the same limit refuses an output written whole.
TEST_F(SepiaCommand, LargeImagesConvertInStripsWithinTheLimit) {
  [[maybe_unused]] const long baseline_kib = BaselinePeakKib();  // unused under ASan
  const struct {
    const char* input;
    const char* output;
    const char* jobs;
    const char* limit;
    long limit_mib;
    long peak_mib;  // above the baseline, far below the image
    std::function<void(const std::string&)> write;
  } kCases[] = {
      {"large.jpg", "out.jpg", "1", "64M", 64, 64, WriteLargeJpeg},
      {"large.png", "out.png", "2", "64M", 64, 64,
       [](const std::string& path) { WriteFileBytes(path, GreyPng(12000, 12000)); }},
      {"large.tif", "out.tif", "4", "200M", 200, 128, WriteLargeTiff},
  };
  for (const auto& c : kCases) {
    c.write(Path(c.input));
    ASSERT_TRUE(ProbeImageFile(Path(c.input), std::nullopt, UINT64_MAX).size.in_order) << c.input;
    // This run is meant to fail: under a limit of 1 MiB the command refuses the file and names the
    // memory it would need, which is the only way to learn the estimate from outside.
    const Finished asked = Wait(Start({"--jobs", c.jobs, "--memory-limit", "1M",
                                       "--png-compression", "1", c.input, "-o", c.output}));
    const std::size_t at = asked.err.find(": needs ");
    ASSERT_NE(at, std::string::npos) << asked.err;
    // Skips the 8 characters of ": needs "; stol then stops at the space before "MiB".
    const long needed_mib = std::stol(asked.err.substr(at + 8));
    EXPECT_LT(needed_mib, c.limit_mib) << c.input << ": the estimate counts strips, not the image";
    const Finished r = Wait(Start({"--jobs", c.jobs, "--memory-limit", c.limit, "--png-compression",
                                   "1", c.input, "-o", c.output}));
    ASSERT_EQ(r.status, 0) << c.input << ": " << r.err;
#ifndef __SANITIZE_ADDRESS__  // whose allocator keeps freed memory in quarantine
    EXPECT_LT(r.peak_kib, baseline_kib + c.peak_mib * 1024) << c.input << ": peak memory";
    // The tighter of the two bounds where the estimate is below the fixed figure: real use may not
    // exceed what the command announced for itself.
    EXPECT_LT(r.peak_kib, baseline_kib + needed_mib * 1024)
        << c.input << ": the estimate is an upper bound";
#endif
    const ImageHeader out = ProbeImageFile(Path(c.output), std::nullopt, UINT64_MAX);
    EXPECT_EQ(out.size.width, 12000u) << c.input;
    EXPECT_EQ(out.size.height, 12000u) << c.input;
    EXPECT_TRUE(out.size.in_order) << c.input;
    // WebP output needs the whole image in memory, so the limit that was enough for strips must
    // now lead to a refusal.
    const Finished whole =
        Wait(Start({"--jobs", c.jobs, "--memory-limit", c.limit, c.input, "-o", "out.webp"}));
    EXPECT_EQ(whole.status, 1) << c.input;
    EXPECT_NE(
        whole.err.find("more than the memory limit of " + std::to_string(c.limit_mib) + " MiB"),
        std::string::npos)
        << c.input << ": " << whole.err;
    // Gives the disk space back before the next large pair of files is made.
    unlink(Path(c.input).c_str());
    unlink(Path(c.output).c_str());
  }
}

// Hidden names in `folder`: temporary files left behind.
std::vector<std::string> HiddenFiles(const std::string& folder) {
  std::vector<std::string> hidden;
  for (const std::string& name : Listing(folder)) {
    // Looks at the first character of the relative path, so a hidden file inside a subfolder would
    // not be found. Callers pass the folder that holds the outputs themselves.
    if (name[0] == '.') hidden.push_back(name);
  }
  return hidden;
}

class SepiaInterrupted : public SepiaCommand {
 public:
  // Starts a batch of eight slow files two at a time and waits for the
  // first output to be complete, the next ones under way (and, with named
  // temporary files, for one of those to be there).
  pid_t StartBatch(bool unnamed_files) {
    const Image photo = PatternImage(1600, 1200, false);
    PngFixture fixture;
    fixture.width = 1600;
    fixture.height = 1200;
    fixture.color_type = PNG_COLOR_TYPE_RGB;
    for (std::size_t i = 0; i < photo.byte_count(); i += 4) {
      for (int c : {2, 1, 0}) fixture.rows.push_back(photo.pixels[i + c]);
    }
    const std::vector<uint8_t> file = MakePng(fixture);
    std::vector<std::string> args = {"--jobs", "2", "--out-dir", "out"};
    for (int i = 0; i < 8; ++i) {
      Put("slow" + std::to_string(i) + ".png", file);
      args.push_back("slow" + std::to_string(i) + ".png");
    }
    const pid_t pid = Start(args, unnamed_files);
    // Up to 2000 polls 10 ms apart, about 20 seconds.
    for (int wait = 0; wait < 2000; ++wait) {
      const std::set<std::string> names = Listing(Path("out"));
      // A name without a leading dot counts as a finished output; temporary files, where they have
      // names, begin with a dot.
      const bool complete = std::any_of(names.begin(), names.end(),
                                        [](const std::string& name) { return name[0] != '.'; });
      // With unnamed files there is nothing more to see. Otherwise a hidden file must be present
      // now, or the later check that it was removed would prove nothing.
      if (complete && (unnamed_files || !HiddenFiles(Path("out")).empty())) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no output after 20 s";
    // The process is returned even after the failure, so that the caller still signals it and
    // waits for it.
    return pid;
  }
};

TEST_F(SepiaInterrupted, SignalRemovesTemporaryFilesAndSummarises) {
  // The signal arrives while some outputs are finished and others half written. The runs with
  // `unnamed_files` false are those in which the command has to delete temporary files itself.
  for (const auto& [signal, unnamed_files] :
       {std::pair(SIGINT, true), std::pair(SIGTERM, true), std::pair(SIGHUP, true),
        std::pair(SIGINT, false), std::pair(SIGTERM, false)}) {
    const pid_t pid = StartBatch(unnamed_files);
    kill(pid, signal);
    const Finished r = Wait(pid);
    EXPECT_EQ(r.status, 128 + signal) << r.err;
    const std::string name = std::string("SIG") + sigabbrev_np(signal) +
                             (unnamed_files ? "" : " with named temporary files");
    EXPECT_NE(r.err.find(std::string("sepia: interrupted by SIG") + sigabbrev_np(signal) + ": "),
              std::string::npos)
        << r.err;
    // The number of converted files depends on timing, so only the rest of the line is checked.
    EXPECT_NE(r.err.find(" of 8 files converted"), std::string::npos) << r.err;
    EXPECT_EQ(HiddenFiles(Path("out")), std::vector<std::string>()) << name;
    for (const std::string& output : Listing(Path("out"))) {
      if (output[0] == '.') continue;  // reported above
      // An output that is visible under its final name must be complete: it has to decode, and at
      // the full width.
      EXPECT_EQ(ReadImageFile(Path("out/" + output), std::nullopt).width, 1600) << output;
    }
    // The next round reuses the folder. Old outputs left in `out` would make StartBatch return at
    // once, before the new process has done anything.
    EXPECT_EQ(std::system(("rm -rf '" + Path("out") + "'").c_str()), 0);
  }
}

TEST_F(SepiaInterrupted, KillLeavesNothingWhereFilesCanBeUnnamed) {
  // SIGKILL cannot be caught, so no clean-up code runs. Only files that never had a name vanish
  // with the process, and that depends on the file system, which is tried here first.
  const int probe = open(folder_.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) GTEST_SKIP() << "no unnamed files on this file system";
  close(probe);
  const pid_t pid = StartBatch(true);
  kill(pid, SIGKILL);
  EXPECT_EQ(Wait(pid).status, 128 + SIGKILL);
  EXPECT_EQ(HiddenFiles(Path("out")), std::vector<std::string>());
}

// The link stays; the file it leads to is replaced, keeping its mode and
// (where the test may set one) its owner.
TEST_F(SepiaCommand, InPlaceWritesThroughASymbolicLink) {
  mkdir(Path("real").c_str(), 0755);
  Put("real/photo.png", png_);
  // A mode unlikely to result from creating a new file by default, so finding it afterwards shows
  // that it was carried over.
  chmod(Path("real/photo.png").c_str(), 0640);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(Path("real/photo.png").c_str(), 4321, 8765), 0);
  }
  // The target is relative and is resolved from the folder of the link, not from the current
  // folder.
  ASSERT_EQ(symlink("real/photo.png", Path("link.png").c_str()), 0);
  const Result r = Run("-p 5 --in-place link.png");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat link, target;
  // lstat describes the link itself; the stat below describes the file it leads to.
  ASSERT_EQ(lstat(Path("link.png").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(Decoded("real/photo.png"), Toned(5));
  ASSERT_EQ(stat(Path("real/photo.png").c_str(), &target), 0);
  // Masks out the file type, leaving the permission bits with setuid, setgid and sticky.
  EXPECT_EQ(target.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(target.st_uid, 4321u);
    EXPECT_EQ(target.st_gid, 8765u);
  }
  EXPECT_EQ(HiddenFiles(Path("real")), std::vector<std::string>());
}

TEST_F(SepiaCommand, SharedOutputReportedOnce) {
  mkdir(Path("sub").c_str(), 0755);
  Put("sub/good.png", png_);
  // Both inputs are called good.png and would end up as out/good.png. Neither may win, so none of
  // the two is converted.
  const Result r = Run("--out-dir out good.png sub/good.png");
  EXPECT_EQ(r.status, 1);
  const std::string message = "named as the output of 2 inputs";
  const std::size_t first = r.err.find(message);
  EXPECT_NE(first, std::string::npos) << r.err;
  // Searching on from just behind the first hit must find nothing, although two inputs are
  // affected.
  EXPECT_EQ(r.err.find(message, first + 1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0 of 2 files converted"), std::string::npos) << r.err;
}

TEST_F(SepiaCommand, FailureLeavesTheExistingOutputAlone) {
  // Three bytes that are no image: the old content must survive whatever it is, since the command
  // has no reason to read it.
  Put("out.png", {1, 2, 3});
  Put("broken.jpg", std::vector<uint8_t>(jpeg_.begin(), jpeg_.begin() + jpeg_.size() / 2));
  const std::set<std::string> before = Listing(folder_);
  EXPECT_EQ(Run("broken.jpg -o out.png").status, 1);
  EXPECT_EQ(ReadFileBytes(Path("out.png")), std::vector<uint8_t>({1, 2, 3}));
  EXPECT_EQ(Listing(folder_), before) << "a temporary file was left";
}

// Bad input: one message naming the file and the problem, a non-zero exit,
// and nothing written.
struct BadCase {
  // Also becomes part of the test's name, so it must be unique and consist of letters, digits and
  // underscores.
  const char* name;
  std::function<void(const SepiaCommand&)> setup;
  const char* args;
  // 1 when a file could not be read, converted or written; 2 when the command line itself is
  // wrong.
  int status;
  const char* message;  // the start of a line of stderr, after "sepia: "
};

std::vector<uint8_t> Half(const std::vector<uint8_t>& file) {
  return std::vector<uint8_t>(file.begin(), file.begin() + file.size() / 2);
}

// `offset` counts from the start of the marker, not from its end. With "IDAT" and 10 the changed
// byte is the seventh of the chunk's data; with the two bytes of a JPEG table marker and 4 it is
// the one after the length, which holds the table index.
std::vector<uint8_t> FlipByteAfter(std::vector<uint8_t> file, const std::string& marker,
                                   std::size_t offset) {
  const std::vector<uint8_t> bytes(marker.begin(), marker.end());
  const std::size_t at = static_cast<std::size_t>(
      std::search(file.begin(), file.end(), bytes.begin(), bytes.end()) - file.begin());
  // When the marker is missing, search returns the end and `at` equals the file size, so this test
  // covers both that and an offset past the end.
  if (at + offset >= file.size()) throw std::logic_error("no " + marker + " in the fixture");
  file[at + offset] ^= 0x55;
  return file;
}

std::vector<uint8_t> HugePng(std::vector<uint8_t> file) {
  // IHDR width and height 1,000,000 (4 TB as BGRA), interlaced so that it
  // would be decoded whole, its CRC made valid.
  for (std::size_t at : {16, 20}) {
    // 0x000F4240 is 1,000,000, written into the width at 16 and then the height at 20.
    file[at] = 0, file[at + 1] = 0x0F, file[at + 2] = 0x42, file[at + 3] = 0x40;
  }
  // The last of the 13 IHDR bytes, which start at 16: the interlace method, where 1 means
  // interlaced.
  file[28] = 1;
  const uint32_t crc = static_cast<uint32_t>(crc32(0, &file[12], 17));
  for (int i = 0; i < 4; ++i) file[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return file;
}

// The setup for cases in which the arguments alone are at fault.
void Nothing(const SepiaCommand&) {}

// The test photo as the tool writes it to `name` (its extension chooses
// the format), passed through `change`.
void PutWritten(const SepiaCommand& t, const std::string& name,
                const std::function<std::vector<uint8_t>(std::vector<uint8_t>)>& change) {
  // The prefix goes in front so that the extension, which selects the format, is kept.
  const std::string scratch = t.Path("scratch-" + name);
  SaveOptions save;
  save.quality = 90;
  WriteImageFile(scratch, t.photo_, save);
  t.Put(name, change(ReadFileBytes(scratch)));
  unlink(scratch.c_str());
}

// A TIFF's photometric interpretation (tag 262, little-endian) made CMYK.
std::vector<uint8_t> Cmyk(std::vector<uint8_t> file) {
  // The start of the directory entry: tag 0x0106 = 262, type 3 (a 16-bit number), count 1, and the
  // value 2, which is RGB. Since the value is part of the pattern, only an RGB file matches.
  const uint8_t entry[] = {0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
  const auto at = std::search(file.begin(), file.end(), entry, entry + sizeof(entry));
  if (at == file.end()) throw std::logic_error("no photometric tag in the fixture");
  // The low byte of the value; 5 stands for separated colours, that is CMYK.
  at[8] = 5;
  return file;
}

// Each row is one test. A message that stops after a colon and a space leaves out the wording that
// follows, such as the system's or a decoder's reason; the others are matched as far as they are
// given.
const BadCase kBadCases[] = {
    {"missing", Nothing, "missing.png -o out.png", 1,
     "missing.png: cannot open: No such file or directory"},
    {"directory", [](const SepiaCommand& t) { mkdir(t.Path("photos.png").c_str(), 0755); },
     "photos.png -o out.png", 1, "photos.png: is a directory"},
    {"empty", [](const SepiaCommand& t) { t.Put("empty.jpg", {}); }, "empty.jpg -o out.png", 1,
     "empty.jpg: empty file"},
    {"png_truncated", [](const SepiaCommand& t) { t.Put("cut.png", Half(t.png_)); },
     "cut.png -o out.png", 1, "cut.png: cannot decode PNG: file is truncated"},
    {"png_corrupt",
     [](const SepiaCommand& t) { t.Put("bad.png", FlipByteAfter(t.png_, "IDAT", 10)); },
     "bad.png -o out.png", 1, "bad.png: cannot decode PNG: IDAT: "},
    {"jpeg_truncated", [](const SepiaCommand& t) { t.Put("cut.jpg", Half(t.jpeg_)); },
     "cut.jpg -o out.jpg", 1, "cut.jpg: cannot decode JPEG: Premature end of JPEG file"},
    {"jpeg_corrupt",
     [](const SepiaCommand& t) { t.Put("bad.jpg", FlipByteAfter(t.jpeg_, "\xFF\xDB", 4)); },
     "bad.jpg -o out.jpg", 1, "bad.jpg: cannot decode JPEG: Bogus DQT index"},
    {"not_an_image",
     [](const SepiaCommand& t) {
       // The name says PNG but the content is text: the message shows that input is judged by its
       // bytes.
       t.Put("notes.png", {'h', 'i', '\n'});
     },
     "notes.png -o out.png", 1, "notes.png: not a PNG, JPEG, TIFF or WebP image"},
    {"too_large", [](const SepiaCommand& t) { t.Put("huge.png", HugePng(t.png_)); },
     "huge.png -o out.png", 1,
     "huge.png: image too large: 1000000 x 1000000 pixels exceed the limit of 1000 megapixels "
     "(--max-megapixels)"},
    {"tiff_truncated", [](const SepiaCommand& t) { PutWritten(t, "cut.tif", Half); },
     "cut.tif -o out.png", 1, "cut.tif: cannot decode TIFF: "},
    {"tiff_cmyk", [](const SepiaCommand& t) { PutWritten(t, "print.tif", Cmyk); },
     "print.tif -o out.png", 1, "print.tif: CMYK TIFF is not supported"},
    {"webp_truncated", [](const SepiaCommand& t) { PutWritten(t, "cut.webp", Half); },
     "cut.webp -o out.png", 1, "cut.webp: cannot decode WebP: "},
    {"webp_header_only",
     [](const SepiaCommand& t) {
       PutWritten(t, "head.webp", [](std::vector<uint8_t> f) {
         // Keeps the 12-byte RIFF header and the four letters of the first chunk's type, and
         // nothing of its size or data.
         f.resize(16);
         return f;
       });
     },
     "head.webp -o out.png", 1, "head.webp: cannot decode WebP: file is truncated"},
    {"unknown_preset", Nothing, "-p 'sepia 9' good.png -o out.png", 2,
     "unknown preset 'sepia 9': give 0 to 10 or a label from sepia --list"},
    {"unwritable_folder", Nothing, "good.png -o /proc/sepia-test.png", 1,
     "/proc/sepia-test.png: cannot create a file in /proc: "},
    {"missing_folder", Nothing, "good.png -o nowhere/out.png", 1,
     "nowhere/out.png: cannot create a file in nowhere: No such file or directory"},
    {"uncreatable_out_dir", Nothing, "--out-dir /proc/sepia-out good.png", 1,
     "/proc/sepia-out: cannot create the folder: "},
    {"overwrites_input", Nothing, "--out-dir . good.png", 1,
     "./good.png: would overwrite the input good.png (add --in-place to allow it)"},
    {"same_output_twice",
     [](const SepiaCommand& t) {
       mkdir(t.Path("sub").c_str(), 0755);
       t.Put("sub/good.png", t.png_);
     },
     "--out-dir out good.png sub/good.png", 1,
     "out/good.png: named as the output of 2 inputs (good.png, sub/good.png)"},
    {"unknown_output_format", Nothing, "good.png -o out.gif", 1,
     "out.gif: unknown output format (use .png, .jpg, .jpeg, .tif, .tiff, .webp or .bgra)"},
    {"no_output", Nothing, "good.png", 2,
     "say where to write: -o OUTPUT, --out-dir DIR or --in-place"},
    {"unsupported_input_in_out_dir",
     [](const SepiaCommand& t) {
       t.Put("x.gif", {'G', 'I'});
     },
     "--out-dir out x.gif", 1,
     "x.gif: not a file type sepia converts (.png, .jpg, .jpeg, .tif, .tiff, .webp or .bgra; "
     "the output keeps the input's name)"},
    {"output_is_a_folder", [](const SepiaCommand& t) { mkdir(t.Path("dest").c_str(), 0755); },
     "good.png -o dest", 2, "-o dest is a folder; to write into it, use --out-dir dest"},
    {"above_max_megapixels", [](const SepiaCommand& t) { t.Put("big.png", GreyPng(1001, 1000)); },
     "--max-megapixels 1 big.png -o out.png", 1,
     "big.png: image too large: 1001 x 1000 pixels exceed the limit of 1 megapixels "
     "(--max-megapixels)"},
    {"amount_above_100", Nothing, "--amount 101 good.png -o out.png", 2,
     "--amount takes a number from 0 to 100, not '101'"},
    {"stdout_without_format", Nothing, "good.png -o -", 2,
     "-o - writes to standard output: give --format png, jpeg, tiff or webp"},
    {"unknown_format", Nothing, "good.png -o - --format gif", 2,
     "--format takes png, jpeg, tiff or webp, not 'gif'"},
    {"format_for_a_file", Nothing, "good.png -o out.png --format png", 2,
     "--format chooses the format of -o - only; elsewhere the extension does"},
    {"stdin_twice", Nothing, "--files-from - - -o out.png", 2,
     "standard input (-) can be read only once"},
    {"in_place_stdin", Nothing, "--in-place -", 2,
     "standard input (-) has no file for --in-place to replace; use -o"},
    {"keep_tree_without_out_dir", Nothing, "--keep-tree . good.png -o out.png", 2,
     "--keep-tree goes with --out-dir"},
    {"missing_list", Nothing, "--files-from nolist --out-dir out", 2,
     "cannot open the list nolist: No such file or directory"},
    {"bad_memory_limit", Nothing, "--memory-limit 12Q good.png -o out.png", 2,
     "--memory-limit takes a size such as 512M or 4G, not '12Q'"},
};

class SepiaBadInput : public SepiaCommand, public testing::WithParamInterface<BadCase> {};

TEST_P(SepiaBadInput, ReportsAndWritesNothing) {
  const BadCase& c = GetParam();
  c.setup(*this);
  // Taken after the setup, so the files a case prepares do not count as left behind.
  const std::set<std::string> before = Listing(folder_);
  const Result r = Run(c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  // A newline is put in front of stderr so that its first line can match as well; the pattern thus
  // has to stand at the start of a line.
  EXPECT_NE(("\n" + r.err).find(std::string("\nsepia: ") + c.message), std::string::npos) << r.err;
  for (const std::string& name : Listing(folder_)) {
    // The folder `out` itself may have been created by --out-dir, but any file in it would be
    // listed as "out/..." and fail.
    EXPECT_TRUE(before.count(name) || name == "out") << "left " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SepiaBadInput, testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// TIFF and lossless WebP hold the engine's bytes; a bad file among them is
// reported and the others converted.
TEST_F(SepiaCommand, TiffAndWebpInAndOut) {
  ASSERT_EQ(Run("good.png -o toned.tif").status, 0);
  EXPECT_EQ(Decoded("toned.tif"), Toned(0));
  // All three are lossless, so the choice may change the file's size but not a single decoded
  // byte.
  for (const char* compression : {"none", "lzw", "deflate"}) {
    ASSERT_EQ(
        Run(std::string("--tiff-compression ") + compression + " -p 3 good.png -o t.tif").status,
        0);
    EXPECT_EQ(Decoded("t.tif"), Toned(3)) << compression;
  }
  ASSERT_EQ(Run("--lossless good.png -o toned.webp").status, 0);
  EXPECT_EQ(Decoded("toned.webp"), Toned(0));
  Put("cut.tif", Half(ReadFileBytes(Path("toned.tif"))));
  // The inputs are toned already, so --no-tone is needed for the outputs to equal Toned(0); toning
  // them again would alter the pixels.
  const Result r = Run("--no-tone --lossless --out-dir out toned.tif cut.tif toned.webp");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sepia: cut.tif: cannot decode TIFF: "), std::string::npos) << r.err;
  EXPECT_EQ(Decoded("out/toned.tif"), Toned(0));
  EXPECT_EQ(Decoded("out/toned.webp"), Toned(0));
  EXPECT_EQ(Listing(Path("out")), (std::set<std::string>{"toned.tif", "toned.webp"}));
}

// Standard input in, by content; standard output in the format asked, with
// nothing else on it; a bad input writes nothing there.
TEST_F(SepiaCommand, PipesInAndOut) {
  for (const char* format : {"png", "tiff", "webp --lossless", "jpeg"}) {
    const Result r = Run(std::string("-p 2 - -o - --format ") + format + " < good.png");
    ASSERT_EQ(r.status, 0) << format << ": " << r.err;
    // The file gets a name without an extension, so its format has to be recognised from the
    // content.
    Put("piped", std::vector<uint8_t>(r.out.begin(), r.out.end()));
    const Image image = ReadImageFile(Path("piped"), std::nullopt);
    // JPEG is lossy: for it the test asks only that the output decodes.
    if (std::string(format) != "jpeg") {
      EXPECT_EQ(PixelBytes(image), Toned(2)) << format;
    }
  }
  // The first command silences its own stderr, as Run captures only that of the last one, whose
  // status is also the one returned. Toning happens in the first; the second merely turns the TIFF
  // into a PNG.
  const Result chained = Run("- -o - --format tiff < good.png 2>/dev/null | '" SEPIA_TOOL_PATH
                             "' --no-tone - -o toned.png");
  ASSERT_EQ(chained.status, 0) << chained.err;
  EXPECT_EQ(Decoded("toned.png"), Toned(0));

  Put("cut.png", Half(png_));
  const Result bad = Run("- -o - --format png < cut.png");
  EXPECT_EQ(bad.status, 1);
  // The failure must show before the first byte is sent, since bytes written to a pipe cannot be
  // taken back.
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("sepia: -: cannot decode PNG: file is truncated\n"), std::string::npos)
      << bad.err;
}

// Lists of any file names, and a tree of inputs giving a tree of outputs; an
// input outside the tree, by any path, is refused.
TEST_F(SepiaCommand, FileListsAndKeepTree) {
  // Parents come before their children, since mkdir creates one level at a time.
  for (const char* folder : {"tree", "tree/a", "tree/a/b", "tree/c"}) {
    mkdir(Path(folder).c_str(), 0755);
  }
  const std::vector<std::string> names = {"tree/a/b/x.png", "tree/c/with space.png",
                                          "tree/new\nline.png", "good.png",
                                          "tree/a/../../good.png"};
  // Only the first three are new files. The last two names both lead to the good.png made by
  // SetUp, outside the tree, the second by going up out of a folder inside it.
  for (std::size_t i = 0; i < 3; ++i) Put(names[i], png_);
  std::string list;
  // Each name ends with a NUL, the one character a path cannot contain. This is what lets --null
  // accept the name with a newline in it.
  for (const std::string& name : names) list += name + '\0';
  Put("list", std::vector<uint8_t>(list.begin(), list.end()));
  const Result r = Run("--null --files-from list --out-dir out --keep-tree tree");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sepia: good.png: not inside the --keep-tree folder tree\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("sepia: tree/a/../../good.png: not inside the --keep-tree folder tree\n"),
            std::string::npos)
      << r.err;
  // The outputs repeat the tree below `tree`, without that folder's own name: tree/a/b/x.png
  // becomes out/a/b/x.png.
  EXPECT_EQ(Listing(Path("out")), (std::set<std::string>{"a", "a/b", "a/b/x.png", "c",
                                                         "c/with space.png", "new\nline.png"}));
  EXPECT_EQ(Decoded("out/c/with space.png"), Toned(0));

  // Here names are separated by newlines. The empty line at the end must not be taken for a file
  // name.
  Put("list_lines", {'g', 'o', 'o', 'd', '.', 'p', 'n', 'g', '\n', '\n'});
  const Result from_stdin = Run("--files-from - --out-dir flat < list_lines");
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(Decoded("flat/good.png"), Toned(0));
}

TEST_F(SepiaCommand, ReadOnlyFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  // Readable and searchable but not writable, so the folder is found and creating a file in it is
  // what fails.
  mkdir(Path("locked").c_str(), 0555);
  const Result r = Run("good.png --out-dir locked");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sepia: locked/good.png: cannot create a file in locked: Permission denied"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace sepia
