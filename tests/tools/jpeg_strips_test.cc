// A JPEG read a strip at a time from its file gives what the whole decoder
// gives from its bytes: the pixels, the metadata, the notes and what
// follows the end marker; and the command, converting in strips, writes
// the files a whole conversion writes, or none when the data is damaged.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tone/apply_tone.h"
#include "tone/tone_row.h"
#include "tools/formats/image_files.h"
#include "tools/formats/jpeg/jpeg_codec.h"

namespace sepia {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encoded(const Image& image, int quality, ChromaSubsampling subsampling) {
  std::vector<std::string> notes;
  return EncodedBytes([&](std::FILE* f) { return EncodeJpeg(image, quality, f, subsampling); },
                      &notes);
}

Bytes Appended(Bytes jpeg, const Bytes& bytes) { return Inserted(jpeg, jpeg.size(), bytes); }

// The JPEG files the strip reader must read as the whole decoder does, of
// `width` x `height` pixels.
struct Fixture {
  std::string name;
  Bytes file;
};
std::vector<Fixture> Fixtures(int32_t width, int32_t height) {
  const Image pattern = PatternImage(width, height, false);
  Image tagged = PatternImage(width, height, false);
  tagged.exif = TestExif();
  tagged.icc_profile = TestIccProfile();
  const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
  tagged.xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='r'><rdf:Description "
      "rdf:about='' xmlns:xmpNote='n' xmpNote:HasExtendedXMP='" +
      guid + "'/></rdf:RDF></x:xmpmeta>";
  tagged.xmp_extended = {guid, "<x:xmpmeta>" + std::string(100000, 'z') + "</x:xmpmeta>"};
  tagged.comments = {"first", "second"};
  tagged.density = PixelDensity{PixelDensity::Unit::kPerInch, 300, 240};
  Image many_comments = PatternImage(width, height, false);
  many_comments.comments.assign(4100, "c");  // above the cap of kept segments
  const Bytes baseline = Encoded(pattern, 85, {2, 2});
  // Larger than what libjpeg reads of the file at a time.
  const Bytes second = MakeJpeg(PatternImage(160, 120, false), false, false, 70);
  // A multi-picture file names its index in an APP2 segment of the first.
  const Bytes index = {0xFF, 0xE2, 0x00, 0x0A, 'M', 'P', 'F', 0, 'I', 'I', 0x2A, 0};
  return {
      {"baseline 4:2:0", baseline},
      {"baseline 4:2:2", Encoded(pattern, 85, {2, 1})},
      {"baseline 4:4:4", Encoded(pattern, 95, {1, 1})},
      {"progressive", MakeJpeg(pattern, true, false, 90)},
      {"grey", MakeJpeg(pattern, false, true, 90)},
      {"grey progressive", MakeJpeg(pattern, true, true, 75)},
      {"EXIF, ICC, XMP with its extension, comments, density", Encoded(tagged, 90, {2, 2})},
      {"more segments than are kept", Encoded(many_comments, 80, {2, 2})},
      {"a second JPEG after the end", Appended(baseline, second)},
      {"an MPO", Appended(Inserted(baseline, 2, index), second)},
      {"junk before the tables", Inserted(baseline, JpegMarkerAt(baseline, 0xDB), {0, 0x11, 0x22})},
      {"junk before the end", Inserted(baseline, baseline.size() - 2, {0, 0x11, 0x22})},
  };
}

void ExpectSameImage(const Image& strips, const Image& whole, const std::string& name) {
  EXPECT_EQ(strips.width, whole.width) << name;
  EXPECT_EQ(strips.height, whole.height) << name;
  EXPECT_EQ(PixelBytes(strips), PixelBytes(whole)) << name;
  EXPECT_EQ(strips.has_alpha, whole.has_alpha) << name;
  EXPECT_EQ(strips.icc_profile, whole.icc_profile) << name;
  EXPECT_EQ(strips.exif, whole.exif) << name;
  EXPECT_EQ(strips.xmp, whole.xmp) << name;
  EXPECT_EQ(strips.xmp_extended.guid, whole.xmp_extended.guid) << name;
  EXPECT_EQ(strips.xmp_extended.packet, whole.xmp_extended.packet) << name;
  EXPECT_EQ(strips.photoshop, whole.photoshop) << name;
  EXPECT_EQ(strips.comments, whole.comments) << name;
  EXPECT_EQ(strips.density.has_value(), whole.density.has_value()) << name;
  if (strips.density && whole.density) {
    EXPECT_EQ(strips.density->unit, whole.density->unit) << name;
    EXPECT_EQ(strips.density->x, whole.density->x) << name;
    EXPECT_EQ(strips.density->y, whole.density->y) << name;
  }
  EXPECT_EQ(strips.subsampling.has_value(), whole.subsampling.has_value()) << name;
  if (strips.subsampling && whole.subsampling) {
    EXPECT_EQ(*strips.subsampling, *whole.subsampling) << name;
  }
  EXPECT_EQ(strips.jpeg_trailer.bytes, whole.jpeg_trailer.bytes) << name;
  EXPECT_EQ(strips.jpeg_trailer.multi_picture, whole.jpeg_trailer.multi_picture) << name;
  EXPECT_EQ(strips.read_notes, whole.read_notes) << name;
}

// `path` read in strips of `rows` rows through the tool's reader.
Image ReadInStrips(const std::string& path, int32_t rows) {
  ImageReader reader(path, std::nullopt, UINT64_MAX);
  EXPECT_TRUE(reader.InOrder()) << path;
  Image image = reader.Start(DecodeOptions{});
  EXPECT_EQ(image.pixels, nullptr);
  AllocatePixels(&image, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height));
  const std::size_t stride = 4 * static_cast<std::size_t>(image.width);
  for (int32_t done = 0; done < image.height; done += rows) {
    reader.ReadRows(image.pixels.get() + done * stride, std::min(rows, image.height - done));
  }
  reader.Finish(&image);
  return image;
}

TEST(JpegStrips, ReadAsTheWholeDecoderReadsIt) {
  const std::string folder = MakeTempFolder();
  const std::string path = folder + "/in.jpg";
  for (const Fixture& f : Fixtures(83, 61)) {
    WriteFileBytes(path, f.file);
    const Image whole = DecodeJpeg(f.file.data(), f.file.size());
    for (int32_t rows : {1, 7, 61}) {
      ExpectSameImage(ReadInStrips(path, rows), whole,
                      f.name + ", strips of " + std::to_string(rows));
    }
    EXPECT_EQ(whole.jpeg_trailer.multi_picture, f.name == "an MPO") << f.name;
  }
  std::filesystem::remove_all(folder);
}

// Damage inside the image data fails the strip it is in, as it fails the
// whole decoder.
TEST(JpegStrips, DamageInsideTheImageDataFails) {
  const std::string folder = MakeTempFolder();
  const std::string path = folder + "/in.jpg";
  const Bytes clean = Encoded(PatternImage(83, 61, false), 85, {2, 2});
  const std::size_t scan = JpegMarkerAt(clean, 0xDA);
  const std::size_t middle = scan + (clean.size() - scan) / 2;
  const struct {
    const char* name;
    Bytes file;
    const char* message;
  } kCases[] = {
      {"a marker inside the scan", Inserted(clean, middle, {0xFF, 0xD3}), "Corrupt JPEG data"},
      {"cut inside the scan", Bytes(clean.begin(), clean.begin() + middle),
       "Premature end of JPEG file"},
  };
  for (const auto& c : kCases) {
    WriteFileBytes(path, c.file);
    try {
      ReadInStrips(path, 7);
      ADD_FAILURE() << c.name << " read";
    } catch (const ImageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.name << ": " << error.what();
    }
  }
  std::filesystem::remove_all(folder);
}

// The command converts in strips: what it writes is what the whole decoder,
// the engine and the whole encoder make of the file, its trailer after it.
class JpegStripsCommand : public ToolFolderTest {
 protected:
  JpegStripsCommand() : ToolFolderTest(SEPIA_TOOL_PATH) {}
};

// 600 x 4000 pixels are three strips of the pipeline on one thread.
constexpr int32_t kWidth = 600;
constexpr int32_t kHeight = 4000;

TEST_F(JpegStripsCommand, WritesWhatAWholeConversionWrites) {
  for (const Fixture& f : Fixtures(kWidth, kHeight)) {
    if (f.name == "more segments than are kept") continue;  // the same reader, slower
    WriteFileBytes(Path("in.jpg"), f.file);
    Image image = DecodeJpeg(f.file.data(), f.file.size());
    ApplyToneAmount(image.pixels.get(), image.pixels.get(), image.width, image.height, 0,
                    kFullAmount, 1);
    std::vector<std::string> whole_notes;
    const Bytes want_jpeg =
        EncodedBytes([&](std::FILE* file) { return EncodeJpeg(image, kDefaultJpegQuality, file); },
                     &whole_notes);
    std::string out;
    ASSERT_EQ(Sepia("-j 1 in.jpg -o out.jpg", &out), 0) << f.name << ": " << out;
    EXPECT_EQ(ReadFileBytes(Path("out.jpg")), want_jpeg) << f.name;
    for (const std::string& note : image.read_notes) {
      EXPECT_NE(out.find("out.jpg: " + note), std::string::npos) << f.name << ": " << out;
    }
    for (const std::string& note : whole_notes) {
      EXPECT_NE(out.find("out.jpg: " + note), std::string::npos) << f.name << ": " << out;
    }
    ASSERT_EQ(Sepia("-j 1 in.jpg -o out.bgra", &out), 0) << f.name << ": " << out;
    EXPECT_EQ(ReadFileBytes(Path("out.bgra")), PixelBytes(image)) << f.name;
    if (!image.jpeg_trailer.bytes.empty()) {
      EXPECT_NE(out.find("dropped: only a JPEG output keeps them"), std::string::npos)
          << f.name << ": " << out;
    }
  }
}

// Damage found in the last strip, after the first ones were written, leaves
// no output behind.
TEST_F(JpegStripsCommand, DamageInsideTheImageDataLeavesNoOutput) {
  const Bytes clean = Encoded(PatternImage(kWidth, kHeight, false), 85, {2, 2});
  const std::size_t scan = JpegMarkerAt(clean, 0xDA);
  const std::size_t late = scan + (clean.size() - scan) * 9 / 10;
  const struct {
    const char* name;
    Bytes file;
    const char* message;
  } kCases[] = {
      {"a marker inside the scan", Inserted(clean, late, {0xFF, 0xD3}), "Corrupt JPEG data"},
      {"cut inside the scan", Bytes(clean.begin(), clean.begin() + late),
       "Premature end of JPEG file"},
  };
  for (const auto& c : kCases) {
    WriteFileBytes(Path("in.jpg"), c.file);
    for (const char* output : {"out.jpg", "out.bgra"}) {
      std::string out;
      EXPECT_EQ(Sepia(std::string("-j 1 in.jpg -o ") + output, &out), 1) << c.name;
      EXPECT_NE(out.find(std::string("sepia: in.jpg: cannot decode JPEG: ") + c.message),
                std::string::npos)
          << c.name << ": " << out;
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        left.push_back(entry.path().filename());
      }
      EXPECT_EQ(left, std::vector<std::string>{"in.jpg"}) << c.name << " to " << output;
    }
  }
}

}  // namespace
}  // namespace sepia
