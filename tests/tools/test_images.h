// Small image files made on the spot for the tool's tests.
#ifndef SEPIA_TESTS_TOOLS_TEST_IMAGES_H_
#define SEPIA_TESTS_TOOLS_TEST_IMAGES_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tools/image.h"

namespace sepia {

// A PNG as libpng writes it from packed samples of any colour type.
struct PngFixture {
  uint32_t width = 0;
  uint32_t height = 0;
  int color_type = 0;  // PNG_COLOR_TYPE_*
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<uint8_t> rows;     // packed rows, as PNG stores them (big-endian 16-bit)
  std::vector<uint8_t> palette;  // r, g, b per entry
  std::vector<uint8_t> trns;     // palette alpha
  std::vector<uint8_t> icc_profile;
  std::vector<uint8_t> exif;
  std::vector<uint16_t> background;  // bKGD: a palette index, a grey level, or red, green, blue
};
std::vector<uint8_t> MakePng(const PngFixture& fixture);

// A JPEG of `image`'s colour, baseline or progressive, colour or grey
// (from the green byte).
std::vector<uint8_t> MakeJpeg(const Image& image, bool progressive, bool grey, int quality);

// An image whose every pixel differs from its neighbours in every byte,
// the fourth byte included.
Image PatternImage(int32_t width, int32_t height, bool has_alpha);

// A minimal ICC profile that libpng accepts for RGB images, and an EXIF
// block holding only orientation 6 (rotate 90 degrees to display).
std::vector<uint8_t> TestIccProfile();
std::vector<uint8_t> TestExif();

// An EXIF block in either byte order: IFD0 with `orientation` and, when
// `comment_bytes` > 0, an Exif IFD holding a UserComment of that many bytes;
// then, when `thumbnail` is not empty, IFD1 giving it as the JPEG thumbnail,
// at the end of the block.
std::vector<uint8_t> MakeExif(bool little_endian, int orientation, std::size_t comment_bytes,
                              const std::vector<uint8_t>& thumbnail);

// Where marker `code` first begins in `jpeg` (a test failure, and 0, when
// it is not there).
std::size_t JpegMarkerAt(const std::vector<uint8_t>& jpeg, uint8_t code);

// `file` with `bytes` inserted at `at`.
std::vector<uint8_t> Inserted(std::vector<uint8_t> file, std::size_t at,
                              const std::vector<uint8_t>& bytes);

// The bytes of `image`'s pixels.
std::vector<uint8_t> PixelBytes(const Image& image);

// What `encode` writes into a temporary file, and in `notes` what it returns.
std::vector<uint8_t> EncodedBytes(const std::function<std::vector<std::string>(std::FILE*)>& encode,
                                  std::vector<std::string>* notes);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A new empty folder under the test's temporary folder ($TMPDIR), removed
// with everything in it when the test program ends.
std::string MakeTempFolder();

// Runs `program` with `args` (shell words) in `folder`, its standard output
// and error together in `*messages`. Returns its exit status, -1 when it did
// not exit. Leaves nothing in the folder but what the program made.
int RunInFolder(const std::string& folder, const std::string& program, const std::string& args,
                std::string* messages);

// A test in a folder of its own (MakeTempFolder, removed after the test)
// in which the tool at the path its subclass gives runs.
class ToolFolderTest : public testing::Test {
 protected:
  explicit ToolFolderTest(std::string tool) : tool_(std::move(tool)) {}
  void SetUp() override { folder_ = MakeTempFolder(); }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  // Runs the tool with `args` (shell words) in the folder (RunInFolder);
  // its messages go to `out`.
  int Sepia(const std::string& args, std::string* out) const {
    return RunInFolder(folder_, tool_, args, out);
  }

  std::string folder_;

 private:
  std::string tool_;
};

}  // namespace sepia

#endif  // SEPIA_TESTS_TOOLS_TEST_IMAGES_H_
