// A still image converted a strip at a time gives the bytes of the same
// image held whole, for every reader and writer that work in strips; a file
// that fails in the middle names the input and leaves no output.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <png.h>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/cli/batch.h"
#include "tools/cli/options.h"
#include "tools/cli/reporter.h"
#include "tools/formats/image_files.h"
#include "tools/metadata/exif_thumbnail.h"
#include "tools/toner.h"

namespace sepia {
namespace {

// Wide enough that one strip on two threads (about 8 MiB) holds 512 rows,
// so that an image of this height takes three strips, the last a short one.
constexpr int32_t kWidth = 4096;
constexpr int32_t kHeight = 1300;
constexpr int kThreads = 2;

// The output of `input` through the batch, as the command line runs it: in
// strips where the reader and the writer allow. Returns the messages.
std::string ConvertInBatch(const Options& base, const std::string& input, const std::string& output,
                           bool* converted) {
  Options options = base;
  options.inputs = {input};
  options.output = output;
  options.jobs = kThreads;
  const std::unique_ptr<Toner> toner = MakeEngineToner();
  std::FILE* log = std::tmpfile();
  Reporter reporter(log, 1);
  *converted = RunJobs(PlanJobs(options), *toner, options, &reporter).converted == 1;
  std::string text(static_cast<std::size_t>(std::ftell(log)), '\0');
  std::rewind(log);
  text.resize(std::fread(text.data(), 1, text.size(), log));
  std::fclose(log);
  return text;
}

// The output of `input` held whole: read, toned and written by the library.
void ConvertWhole(const Options& options, const std::string& input, const std::string& output) {
  DecodeOptions decode;
  decode.keep_associated_alpha = FormatFromExtension(output) == FileFormat::kTiff;
  Image image = ReadImageFile(input, std::nullopt, decode);
  const std::unique_ptr<Toner> toner = MakeEngineToner();
  ToneImage(*toner, &image, options.preset, kThreads, {}, options.amount);
  ToneExifThumbnail(*toner, options.preset, &image, options.amount);
  EncodeContext encode;
  encode.threads = kThreads;
  WriteImageFile(output, image, options.save, encode);
}

class StripPath : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempFolder();
    const Image colour = PatternImage(kWidth, kHeight, false);
    const Image alpha = PatternImage(kWidth, kHeight, true);
    WriteFileBytes(Path("baseline.jpg"), MakeJpeg(colour, false, false, 90));
    WriteFileBytes(Path("progressive.jpg"), MakeJpeg(colour, true, false, 90));
    WriteFileBytes(Path("grey.jpg"), MakeJpeg(colour, false, true, 90));
    WriteImageFile(Path("rgb.png"), colour, {});
    WriteImageFile(Path("rgba.png"), alpha, {});
    WriteImageFile(Path("rgb.tif"), colour, {});
    WriteImageFile(Path("rgba.tif"), alpha, {});
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  std::string folder_;
};

TEST_F(StripPath, GivesTheBytesOfTheWholeImage) {
  // Each reader at full strength, and one blended with the original.
  const struct {
    const char* input;
    int amount;
  } kInputs[] = {{"baseline.jpg", 100}, {"progressive.jpg", 100}, {"grey.jpg", 100},
                 {"rgb.png", 100},      {"rgba.png", 100},        {"rgb.tif", 100},
                 {"rgba.tif", 100},     {"rgba.png", 37}};
  const char* outputs[] = {".png", ".jpg", ".tif", ".bgra"};
  Options options;
  options.preset = 7;
  for (const auto& [input, amount] : kInputs) {
    options.amount = amount;
    const std::string path = Path(input);
    EXPECT_TRUE(ImageReader(path, std::nullopt, UINT64_MAX).InOrder()) << input;
    for (const char* extension : outputs) {
      const std::string name =
          std::string(input) + " to " + extension + " at " + std::to_string(amount);
      const std::string strips = Path("strips") + extension;
      const std::string whole = Path("whole") + extension;
      bool converted = false;
      const std::string messages = ConvertInBatch(options, path, strips, &converted);
      ASSERT_TRUE(converted) << name << "\n" << messages;
      ConvertWhole(options, path, whole);
      EXPECT_EQ(ReadFileBytes(strips), ReadFileBytes(whole)) << name;
      unlink(strips.c_str());
      unlink(whole.c_str());
    }
  }
}

// Cut in its pixels, a file read a strip at a time fails after its output has
// begun: the message names the input, and no output is left.
TEST_F(StripPath, InputCutShortNamesTheInputAndLeavesNoOutput) {
  for (const char* input : {"baseline.jpg", "rgb.png", "rgb.tif"}) {
    std::vector<uint8_t> bytes = ReadFileBytes(Path(input));
    bytes.resize(bytes.size() * 2 / 3);
    const std::string cut = Path(std::string("cut_") + input);
    WriteFileBytes(cut, bytes);
    for (const char* extension : {".png", ".tif", ".bgra"}) {
      const std::string output = Path("out") + extension;
      bool converted = true;
      const std::string messages = ConvertInBatch(Options(), cut, output, &converted);
      EXPECT_FALSE(converted) << input << extension;
      EXPECT_EQ(messages.rfind("sepia: " + cut + ": ", 0), 0u) << input << extension << messages;
      EXPECT_NE(access(output.c_str(), F_OK), 0) << input << extension;
    }
  }
}

}  // namespace
}  // namespace sepia
