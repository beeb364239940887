// The sepia command against hostile input and careless replacement: small
// files that declare huge costs, inputs that are not files, and outputs
// that replace files whose owner, links, attributes or content must count.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <png.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/formats/image_files.h"

namespace sepia {
namespace {

using Bytes = std::vector<uint8_t>;

void PutBigEndian(Bytes* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

// A PNG chunk, its declared length `length` (the data's own by default).
Bytes Chunk(const char* type, const Bytes& data, int64_t length = -1) {
  Bytes chunk;
  PutBigEndian(&chunk,
               length < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(length));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  const uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef*>(type), 4), data.data(),
                          static_cast<uInt>(data.size()));
  PutBigEndian(&chunk, static_cast<uint32_t>(crc));
  return chunk;
}

// `png` with `chunks` inserted after its IHDR chunk (8 + 25 bytes).
Bytes WithChunks(const Bytes& png, const Bytes& chunks) {
  Bytes out = png;
  out.insert(out.begin() + 33, chunks.begin(), chunks.end());
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A zTXt chunk "Comment" holding `bytes` letters.
Bytes CompressedText(std::size_t bytes) {
  const std::string text(bytes, 'a');
  uLongf size = compressBound(text.size());
  Bytes data = Text(std::string("Comment") + '\0' + '\0');
  const std::size_t head = data.size();
  data.resize(head + size);
  compress2(data.data() + head, &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
  data.resize(head + size);
  return Chunk("zTXt", data);
}

// `jpeg` with `count` comment segments of `bytes` bytes each after SOI.
Bytes WithComments(const Bytes& jpeg, std::size_t count, std::size_t bytes) {
  Bytes segment = {0xFF, 0xFE, static_cast<uint8_t>((bytes + 2) >> 8),
                   static_cast<uint8_t>((bytes + 2) & 0xFF)};
  segment.resize(4 + bytes, 'c');
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.reserve(jpeg.size() + count * segment.size());
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes SmallPng(int32_t width, int32_t height) {
  const Image image = PatternImage(width, height, false);
  PngFixture fixture;
  fixture.width = static_cast<uint32_t>(width);
  fixture.height = static_cast<uint32_t>(height);
  fixture.color_type = PNG_COLOR_TYPE_RGB;
  for (std::size_t i = 0; i < image.byte_count(); i += 4) {
    for (int c : {2, 1, 0}) fixture.rows.push_back(image.pixels[i + c]);
  }
  return MakePng(fixture);
}

std::string ReadText(const std::string& path) {
  const Bytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// How sepia is run: what it reads, where, as whom, and for how long at most.
struct Launch {
  std::string stdin_path = "/dev/null";
  const char* tmpdir = nullptr;  // TMPDIR, when set
  bool unnamed_files = true;     // false: as on a file system without O_TMPFILE
  uid_t user = 0;                // another user to run as (root only); 0: this one
  int seconds = 60;              // then it is killed and the run fails
  // Called every millisecond while it runs, with its process id.
  std::function<void(pid_t)> while_running;
};

struct Outcome {
  int status;  // exit status, or -1 when killed at the deadline
  std::string err;
  long peak_kib;  // of its own memory
};

class SepiaSafety : public testing::Test {
 public:
  void SetUp() override {
    folder_ = MakeTempFolder();
    png_ = SmallPng(16, 8);
    Put("good.png", png_);
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  void Put(const std::string& name, const Bytes& bytes) const { WriteFileBytes(Path(name), bytes); }
  Bytes Get(const std::string& name) const { return ReadFileBytes(Path(name)); }

  Outcome Run(const std::vector<std::string>& args, const Launch& launch = Launch()) const {
    const std::string err_path = Path("stderr.txt");
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open(launch.stdin_path.c_str(), O_RDONLY);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0 || chdir(folder_.c_str()) != 0) {
        _exit(126);
      }
      if (launch.tmpdir != nullptr) setenv("TMPDIR", launch.tmpdir, 1);
      if (!launch.unnamed_files) {
        setenv("LD_PRELOAD", SEPIA_NO_TMPFILE_SHIM, 1);
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
      }
      if (launch.user != 0) {
        const gid_t group = launch.user;
        if (setgroups(1, &group) != 0 || setgid(group) != 0 || setuid(launch.user) != 0) _exit(126);
      }
      std::vector<std::string> words = {SEPIA_TOOL_PATH};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(launch.seconds);
    int status = 0;
    rusage usage{};
    bool killed = false;
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        killed = true;
      }
      if (launch.while_running) launch.while_running(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string err = ReadText(err_path);
    unlink(err_path.c_str());
    return {killed || !WIFEXITED(status) ? -1 : WEXITSTATUS(status), err, usage.ru_maxrss};
  }

  // The names in the test folder besides stderr.txt.
  std::vector<std::string> Names(const std::string& sub = "") const {
    std::vector<std::string> names;
    DIR* dir = opendir((folder_ + "/" + sub).c_str());
    while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name != "stderr.txt") names.push_back(name);
    }
    if (dir != nullptr) closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder_;
  Bytes png_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each file is tiny; none may take more than a few tens of megabytes, or
// more than a few seconds, and each fails or converts with a message.
TEST_F(SepiaSafety, SmallFilesCannotTakeTheMachine) {
  const Bytes jpeg = MakeJpeg(PatternImage(16, 8, false), false, false, 90);
  struct Case {
    const char* name;
    Bytes file;
    const char* output;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"text_length_bomb.png", WithChunks(png_, Chunk("tEXt", {}, 0x7FFFFFFF)), "out.png", 1,
       "cannot decode PNG: file is truncated"},
      {"many_texts.png",
       WithChunks(png_,
                  [] {
                    Bytes chunks;
                    for (int i = 0; i < 1100; ++i) {
                      const Bytes c =
                          Chunk("tEXt", Text(std::string("Comment") + '\0' + std::to_string(i)));
                      chunks.insert(chunks.end(), c.begin(), c.end());
                    }
                    return chunks;
                  }()),
       "out.bgra", 0, "102 of 1100 PNG text chunks dropped"},
      {"big_ztxt.png", WithChunks(png_, CompressedText(9000000)), "out.bgra", 0,
       "1 of 1 PNG text chunks dropped"},
      {"empty_markers.jpg", WithComments(jpeg, 1000000, 0), "out.bgra", 0, ""},
      {"many_comments.jpg", WithComments(jpeg, 5000, 1), "out.bgra", 0,
       "904 APP1, APP2, APP13 or comment segments (904 bytes) dropped"},
  };
  for (const Case& c : cases) {
    Put(c.name, c.file);
    Launch launch;
    launch.seconds = 30;
    const Outcome r = Run({c.name, "-o", c.output}, launch);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << c.name << "\n" << r.err;
    EXPECT_LT(r.peak_kib, 100 * 1024) << c.name;
  }
  // A 4 MB text is within the limits and kept.
  Put("text_4mb.png", WithChunks(png_, CompressedText(4000000)));
  const Outcome kept = Run({"text_4mb.png", "-o", "out.bgra"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_FALSE(Contains(kept.err, "dropped")) << kept.err;
}

// The memory a file is admitted by is an upper bound of what converting it
// takes, for every format in and out: noisy images, which compress worst.
TEST_F(SepiaSafety, MemoryEstimateIsAnUpperBound) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine are not the program's";
#endif
  // The peak resident memory of sepia itself, watched while it runs.
  auto peak_kib = [&](const std::vector<std::string>& args) {
    long peak = 0;
    Launch launch;
    launch.while_running = [&](pid_t pid) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string name;
      for (std::string key; status >> key;) {
        if (key == "Name:") status >> name;
        if (key == "VmHWM:" && name == "sepia") status >> peak;
      }
    };
    const Outcome r = Run(args, launch);
    EXPECT_EQ(r.status, 0) << r.err;
    return peak;
  };
  auto estimate_kib = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--memory-limit", "1k"});
    const std::string err = Run(args).err;
    const std::size_t at = err.find("needs ");
    EXPECT_NE(at, std::string::npos) << err;
    if (at == std::string::npos) return 0L;
    std::size_t digits = 0;
    const long number = std::stol(err.substr(at + 6), &digits);
    const std::string unit = err.substr(at + 6 + digits + 1, 3);
    return unit == "GiB"   ? number << 20
           : unit == "MiB" ? number << 10
           : unit == "KiB" ? number
                           : number / 1024;
  };
  // What any run takes: the largest of a few, since a short run may end
  // before a sample sees its peak, and an understated base overstates the rest.
  long base = 0;
  for (int run = 0; run < 5; ++run) base = std::max(base, peak_kib({"good.png", "-o", "base.png"}));
  for (const std::pair<int, int>& size : {std::pair<int, int>{1000, 1000}, {2000, 1500}}) {
    // Named, not a structured binding: the lambdas below capture them.
    const int width = size.first, height = size.second;
    // Noise through every reader: the PNG, then copies in the other formats;
    // and with noisy alpha, which the lossy WebP encoder compresses losslessly.
    uint32_t state = 12345;
    auto noise_png = [&](int colour_type, int channels) {
      PngFixture fixture;
      fixture.width = static_cast<uint32_t>(width);
      fixture.height = static_cast<uint32_t>(height);
      fixture.color_type = colour_type;
      fixture.rows.resize(static_cast<std::size_t>(width) * height * channels);
      for (uint8_t& byte : fixture.rows)
        byte = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 24);
      return MakePng(fixture);
    };
    Put("noise.png", noise_png(PNG_COLOR_TYPE_RGB, 3));
    Put("alpha.png", noise_png(PNG_COLOR_TYPE_RGBA, 4));
    ASSERT_EQ(Run({"--no-tone", "noise.png", "-o", "noise.jpg"}).status, 0);
    ASSERT_EQ(Run({"--no-tone", "noise.png", "-o", "noise.tif"}).status, 0);
    ASSERT_EQ(Run({"--no-tone", "--lossless", "noise.png", "-o", "noise.webp"}).status, 0);
    Put("progressive.jpg",
        MakeJpeg(ReadImageFile(Path("noise.png"), std::nullopt), true, false, kDefaultJpegQuality));
    // What follows a JPEG's end marker, a phone's video say, is held until
    // the output is written.
    Bytes trailer = Get("noise.jpg");
    trailer.resize(trailer.size() + (std::size_t{24} << 20), 0x5A);
    Put("trailer.jpg", trailer);
    const std::vector<std::vector<std::string>> conversions = {
        {"noise.png", "-o", "out.png"},
        {"noise.png", "-o", "out.jpg"},
        {"noise.png", "-o", "out.tif"},
        {"noise.png", "-o", "out.webp"},
        {"--lossless", "noise.png", "-o", "out.webp"},
        {"alpha.png", "-o", "out.webp"},
        {"--lossless", "alpha.png", "-o", "out.webp"},
        {"noise.jpg", "-o", "out.png"},
        {"noise.jpg", "-o", "out.jpg"},
        {"progressive.jpg", "-o", "out.jpg"},
        {"trailer.jpg", "-o", "out.jpg"},
        {"noise.tif", "-o", "out.png"},
        {"noise.webp", "-o", "out.jpg"},
    };
    for (const std::vector<std::string>& args : conversions) {
      const long used = peak_kib(args) - base;
      const long estimate = estimate_kib(args);
      EXPECT_LE(used, estimate) << width << "x" << height << " " << args[args.size() - 3] << " "
                                << args.back();
    }
  }
}

// Standard input is copied where TMPDIR says, and only up to what an image
// within the limits can take.
TEST_F(SepiaSafety, StandardInputIsBoundedAndGoesToTmpdir) {
  Put("zeros.bin", Bytes(size_t{40} << 20, 0));
  Launch launch;
  launch.stdin_path = Path("zeros.bin");
  launch.tmpdir = folder_.c_str();
  const Outcome endless =
      Run({"-", "-o", "x.png", "--max-megapixels", "1", "--memory-limit", "16M"}, launch);
  EXPECT_EQ(endless.status, 1);
  EXPECT_TRUE(Contains(endless.err, "sepia: -: standard input holds more than 16 MiB"))
      << endless.err;

  const std::string missing = Path("no-such-folder");
  launch.stdin_path = Path("good.png");
  launch.tmpdir = missing.c_str();
  const Outcome nowhere = Run({"-", "-o", "x.png"}, launch);
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_TRUE(Contains(nowhere.err, "cannot make a temporary copy of standard input"))
      << nowhere.err;

  launch.tmpdir = folder_.c_str();
  const Outcome piped = Run({"-", "-o", "x.png"}, launch);
  EXPECT_EQ(piped.status, 0) << piped.err;
}

// A FIFO nobody writes to is refused at once and the rest go on.
TEST_F(SepiaSafety, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(Path("fifo.png").c_str(), 0600), 0);
  Launch launch;
  launch.seconds = 20;
  const Outcome r = Run({"fifo.png", "good.png", "--out-dir", "out"}, launch);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "sepia: fifo.png: not a regular file")) << r.err;
  EXPECT_EQ(Names("out"), std::vector<std::string>{"good.png"});
}

// Sizes in a refusal differ as the numbers do; a file listed twice is
// converted once.
TEST_F(SepiaSafety, MessagesSayWhatHappened) {
  const Outcome tiny = Run({"--memory-limit", "1k", "good.png", "-o", "out.png"});
  EXPECT_EQ(tiny.status, 1);
  const std::size_t needs = tiny.err.find("needs ");
  const std::size_t more = tiny.err.find(" to convert, more than the memory limit of ");
  ASSERT_NE(more, std::string::npos) << tiny.err;
  const std::string needed = tiny.err.substr(needs + 6, more - needs - 6);
  const std::string limit = tiny.err.substr(more + 43, tiny.err.find(" (", more) - more - 43);
  EXPECT_NE(needed, limit) << tiny.err;
  EXPECT_EQ(limit, "1 KiB");

  const Outcome twice = Run({"good.png", "./good.png", "--out-dir", "out"});
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_TRUE(Contains(twice.err, "sepia: ./good.png: listed more than once; converted once"))
      << twice.err;
  EXPECT_EQ(Names("out"), std::vector<std::string>{"good.png"});
}

// A grey 2 x 2 TIFF whose one strip lies beyond the end of the file.
Bytes TiffWithStripBeyondEnd() {
  const uint16_t tags[][3] = {{256, 3, 2},    {257, 3, 2}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                              {273, 4, 1000}, {277, 3, 1}, {278, 3, 2}, {279, 4, 4}};
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, static_cast<uint8_t>(std::size(tags)), 0};
  auto little = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) tiff.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  for (const auto& tag : tags) {
    little(tag[0], 2);
    little(tag[1], 2);
    little(1, 4);
    little(tag[2], 4);  // a SHORT value, then two zero bytes, is the same
  }
  little(0, 4);
  return tiff;
}

// One line per file whatever its name, and what is wrong in our words,
// the library's text after a colon at most.
TEST_F(SepiaSafety, MessagesKeepToOneLineInOurWords) {
  Put("a\nb.png", Text("not an image"));
  Put("tab\t'q'.png", Text("not an image"));
  Put("strip.tif", TiffWithStripBeyondEnd());
  Put("header.tif", Bytes{'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0xFF});
  const Outcome r =
      Run({"a\nb.png", "tab\t'q'.png", "strip.tif", "header.tif", "--out-dir", "out"});
  EXPECT_EQ(r.status, 1);
  for (const char* line :
       {"sepia: $'a\\nb.png': not a PNG, JPEG, TIFF or WebP image\n",
        "sepia: $'tab\\t\\'q\\'.png': not a PNG, JPEG, TIFF or WebP image\n",
        "sepia: strip.tif: cannot decode TIFF: cannot read the strip at row 0: Read error;",
        "sepia: header.tif: cannot decode TIFF: its header or first directory is damaged: "}) {
    EXPECT_TRUE(Contains(r.err, line)) << line << "\n" << r.err;
  }
  EXPECT_FALSE(Contains(r.err, "image: ")) << r.err;
  EXPECT_FALSE(Contains(r.err, "4294967295")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;
}

// --in-place refuses what it would damage unless forced: a read-only file,
// and one with other hard links.
TEST_F(SepiaSafety, InPlaceRefusesReadOnlyAndLinkedFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    const char* message;
  };
  const Case cases[] = {
      {"readonly.png", [](const std::string& path) { chmod(path.c_str(), 0444); },
       "readonly.png: is read-only; not replaced (add --force to replace it)"},
      {"linked.png",
       [](const std::string& path) { ASSERT_EQ(link(path.c_str(), (path + ".other").c_str()), 0); },
       "linked.png: has 1 other hard link(s), which would keep the old image"},
  };
  for (const Case& c : cases) {
    Put(c.name, png_);
    c.prepare(Path(c.name));
    const Outcome refused = Run({"--in-place", c.name});
    EXPECT_EQ(refused.status, 1) << c.name;
    EXPECT_TRUE(Contains(refused.err, c.message)) << refused.err;
    EXPECT_TRUE(Get(c.name) == png_) << c.name << " changed";
    const Outcome forced = Run({"--in-place", "--force", c.name});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(Get(c.name) != png_) << c.name << " not replaced with --force";
  }
}

// Every name a folder can hold can be replaced, with or without unnamed
// temporary files, and nothing is left beside it.
TEST_F(SepiaSafety, LongestNamesCanBeReplaced) {
  const std::string name = std::string(251, 'n') + ".png";
  for (bool unnamed : {true, false}) {
    Put(name, png_);
    Launch launch;
    launch.unnamed_files = unnamed;
    const Outcome r = Run({"--in-place", name}, launch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Get(name) != png_);
    EXPECT_EQ(Names(), (std::vector<std::string>{"good.png", name}));
  }
}

// Its access ACL and extended attributes stay with the file; the group
// gains nothing.
TEST_F(SepiaSafety, InPlaceKeepsAclAndAttributes) {
  Put("acl.png", png_);
  const std::string path = Path("acl.png");
  chmod(path.c_str(), 0640);
  // user::rw-, user:65534:rw-, group::r--, mask::rw-, other::---
  Bytes acl = {2, 0, 0, 0};
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    for (int i = 0; i < 2; ++i) acl.push_back(static_cast<uint8_t>(tag >> (8 * i)));
    for (int i = 0; i < 2; ++i) acl.push_back(static_cast<uint8_t>(perm >> (8 * i)));
    for (int i = 0; i < 4; ++i) acl.push_back(static_cast<uint8_t>(id >> (8 * i)));
  };
  entry(0x01, 6, 0xFFFFFFFF);
  entry(0x02, 6, 65534);
  entry(0x04, 4, 0xFFFFFFFF);
  entry(0x10, 6, 0xFFFFFFFF);
  entry(0x20, 0, 0xFFFFFFFF);
  if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
      setxattr(path.c_str(), "user.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "no ACLs or user attributes here: " << std::strerror(errno);
  }
  struct stat before;
  stat(path.c_str(), &before);
  const Outcome r = Run({"--in-place", "acl.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(Get("acl.png") != png_);
  struct stat after;
  stat(path.c_str(), &after);
  EXPECT_EQ(after.st_mode, before.st_mode);
  Bytes got(acl.size() + 16);
  const ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", got.data(), got.size());
  ASSERT_GT(size, 0) << "the ACL was lost";
  got.resize(static_cast<std::size_t>(size));
  EXPECT_EQ(got, acl);
  char note[8] = {};
  EXPECT_EQ(getxattr(path.c_str(), "user.note", note, sizeof(note)), 4);
  EXPECT_STREQ(note, "kept");

  // A file without an ACL gets none from its folder's default ACL.
  const std::string shared = Path("shared");
  mkdir(shared.c_str(), 0755);
  ASSERT_EQ(setxattr(shared.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
  WriteFileBytes(shared + "/plain.png", png_);
  const std::string plain = shared + "/plain.png";
  removexattr(plain.c_str(), "system.posix_acl_access");
  chmod(plain.c_str(), 0600);
  ASSERT_EQ(Run({"--in-place", "shared/plain.png"}).status, 0);
  EXPECT_LT(getxattr(plain.c_str(), "system.posix_acl_access", nullptr, 0), 0)
      << "the folder's default ACL was added";
  struct stat plain_after;
  stat(plain.c_str(), &plain_after);
  EXPECT_EQ(plain_after.st_mode & 07777, 0600u);
}

// A user who may write a file but does not own it cannot keep its owner:
// the file is left as it is unless forced.
TEST_F(SepiaSafety, InPlaceKeepsTheOwnerOrRefuses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another owner";
  const uid_t nobody = 65534;
  chmod(folder_.c_str(), 0777);
  Put("theirs.png", png_);
  const std::string path = Path("theirs.png");
  ASSERT_EQ(chown(path.c_str(), 0, nobody), 0);
  chmod(path.c_str(), 0664);
  Launch launch;
  launch.user = nobody;
  const Outcome refused = Run({"--in-place", "theirs.png"}, launch);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(Contains(refused.err,
                       "theirs.png: belongs to user 0, and a replacement would belong "
                       "to you; not replaced (add --force"))
      << refused.err;
  EXPECT_TRUE(Get("theirs.png") == png_);
  const Outcome forced = Run({"--in-place", "--force", "theirs.png"}, launch);
  EXPECT_EQ(forced.status, 0) << forced.err;
  struct stat after;
  stat(path.c_str(), &after);
  EXPECT_EQ(after.st_uid, nobody);
  EXPECT_EQ(Names(), (std::vector<std::string>{"good.png", "theirs.png"}));
}

// In a folder where names can be made but not removed, nothing is made.
TEST_F(SepiaSafety, AppendOnlyFolderIsLeftClean) {
  const std::string locked = Path("locked");
  mkdir(locked.c_str(), 0755);
  WriteFileBytes(locked + "/a.png", png_);
  auto set_flags = [&](int flags) {
    const int fd = open(locked.c_str(), O_RDONLY | O_DIRECTORY);
    const bool done = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) close(fd);
    return done;
  };
  if (!set_flags(FS_APPEND_FL)) GTEST_SKIP() << "cannot make a folder append-only here";
  for (bool unnamed : {true, false}) {
    Launch launch;
    launch.unnamed_files = unnamed;
    const Outcome r = Run({"--in-place", "locked/a.png"}, launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "is append-only or immutable")) << r.err;
    EXPECT_EQ(Names("locked"), std::vector<std::string>{"a.png"}) << "unnamed files " << unnamed;
  }
  ASSERT_TRUE(set_flags(0));
}

// What the open descriptors of process `pid` lead to.
std::vector<std::string> OpenFiles(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::string> targets;
  DIR* dir = opendir(fds.c_str());
  while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    char target[4096] = {};
    if (readlink((fds + "/" + entry->d_name).c_str(), target, sizeof(target) - 1) > 0) {
      targets.push_back(target);
    }
  }
  if (dir != nullptr) closedir(dir);
  return targets;
}

// Whether process `pid` has an output open: its unnamed temporary file, or
// its hidden one.
bool WritesAnOutput(pid_t pid) {
  const std::vector<std::string> targets = OpenFiles(pid);
  return std::any_of(targets.begin(), targets.end(), [](const std::string& target) {
    return Contains(target, "(deleted)") || Contains(target, "/.sepia-");
  });
}

// An input replaced or rewritten while it converts is left as the other
// writer made it, and the file counts as failed.
TEST_F(SepiaSafety, ConcurrentUpdateIsNotLost) {
  const Bytes big = SmallPng(1500, 1500);
  const Bytes other = SmallPng(20, 20);
  struct Case {
    bool by_rename;  // else rewritten in place
    bool unnamed;    // an unnamed temporary file, else a named one
  };
  for (const Case& c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
    const bool by_rename = c.by_rename, unnamed = c.unnamed;
    Put("photo.png", big);
    bool updated = false;
    Launch launch;
    launch.unnamed_files = unnamed;
    // Once the output is being written, the input changes under it.
    launch.while_running = [&](pid_t pid) {
      if (updated || !WritesAnOutput(pid)) return;
      kill(pid, SIGSTOP);
      if (by_rename) {
        Put("new.png", other);
        rename(Path("new.png").c_str(), Path("photo.png").c_str());
      } else {
        Put("photo.png", other);
      }
      updated = true;
      kill(pid, SIGCONT);
    };
    const Outcome r = Run({"--in-place", "--png-compression", "9", "photo.png"}, launch);
    ASSERT_TRUE(updated) << "the output was never seen being written";
    EXPECT_EQ(r.status, 1) << r.err;
    // Read in strips, a file rewritten in place is seen changing as it is read.
    EXPECT_TRUE(Contains(r.err, "photo.png: changed while it was converted") ||
                Contains(r.err, "photo.png: cannot decode PNG: the file changed while being read"))
        << r.err;
    EXPECT_TRUE(Get("photo.png") == other)
        << (by_rename ? "renamed over" : "rewritten") << (unnamed ? "" : ", named temporary file");
    EXPECT_EQ(Names(), (std::vector<std::string>{"good.png", "photo.png"}));
  }
}

// A file already opened, waiting for the memory another file holds, and
// renamed over meanwhile, is not replaced by the old file's image.
TEST_F(SepiaSafety, UpdateWhileWaitingForMemoryIsNotLost) {
  const Bytes big = SmallPng(1500, 1500);
  const Bytes other = SmallPng(20, 20);
  Put("first.png", big);
  Put("photo.png", big);
  bool updated = false;
  Launch launch;
  // While the first file is written, the second, already open, waits for
  // its memory.
  char photo[PATH_MAX];
  ASSERT_NE(realpath(Path("photo.png").c_str(), photo), nullptr);
  launch.while_running = [&](pid_t pid) {
    if (updated || !WritesAnOutput(pid)) return;
    const std::vector<std::string> open = OpenFiles(pid);
    if (std::find(open.begin(), open.end(), photo) == open.end()) return;
    kill(pid, SIGSTOP);
    Put("new.png", other);
    rename(Path("new.png").c_str(), Path("photo.png").c_str());
    updated = true;
    kill(pid, SIGCONT);
  };
  const Outcome r = Run({"--in-place", "--jobs", "2", "--memory-limit", "30M", "--png-compression",
                         "9", "first.png", "photo.png"},
                        launch);
  ASSERT_TRUE(updated) << "the output was never seen being written";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "photo.png: changed while it was converted")) << r.err;
  EXPECT_TRUE(Contains(r.err, "1 of 2 files converted")) << r.err;
  EXPECT_TRUE(Get("photo.png") == other);
  EXPECT_EQ(Names(), (std::vector<std::string>{"first.png", "good.png", "photo.png"}));
}

}  // namespace
}  // namespace sepia
