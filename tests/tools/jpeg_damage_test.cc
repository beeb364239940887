// JPEGs beyond the plain file: damage outside the image data, which is
// converted with a note, damage inside it, which fails; and what follows
// the end-of-image marker, which a JPEG output carries on.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/formats/jpeg/jpeg_codec.h"

namespace sepia {
namespace {

using Bytes = std::vector<uint8_t>;

// A baseline colour file of 40 x 24 pixels at quality 90, the starting point for both the damaged
// files and those with a trailer.
Bytes CleanJpeg() { return MakeJpeg(PatternImage(40, 24, false), false, false, 90); }

std::string Joined(const std::vector<std::string>& notes) {
  // Each note ends in a newline, so a search for text without one can't match across two notes.
  std::string all;
  for (const std::string& note : notes) all += note + "\n";
  return all;
}

TEST(JpegDamage, OutsideTheImageDataIsANoteInsideItFails) {
  const Bytes clean = CleanJpeg();
  // The pixels of the undamaged file: damage outside the image data must not change a single byte
  // of them.
  const Image want = DecodeJpeg(clean.data(), clean.size());
  // No byte is 0xFF, so none of the junk can be taken for the start of a marker.
  const Bytes junk = {0x00, 0x11, 0x22};
  const std::size_t scan = JpegMarkerAt(clean, 0xDA);
  // Midway from the scan's marker to the file's end, which is inside the compressed data.
  const std::size_t scan_middle = scan + (clean.size() - scan) / 2;
  const struct {
    const char* name;
    Bytes file;
    const char* message;  // in the note, or of the failure
    bool fails;
  } kCases[] = {
      {"junk before the tables", Inserted(clean, JpegMarkerAt(clean, 0xDB), junk),
       "3 extraneous bytes before marker 0xdb", false},
      // The entropy decoder may have read ahead into them.
      {"junk before the end", Inserted(clean, clean.size() - 2, junk),
       "extraneous bytes before marker 0xd9", false},
      {"a marker inside the scan", Inserted(clean, scan_middle, {0xFF, 0xD3}), "Corrupt JPEG data",
       true},
      {"cut inside the scan", Bytes(clean.begin(), clean.begin() + scan_middle),
       "Premature end of JPEG file", true},
  };
  // One loop serves both outcomes: a file that decodes must have `fails` false, and one that
  // throws must have it true. The expected text is then looked for in the notes or in the error.
  for (const auto& c : kCases) {
    try {
      const Image image = DecodeJpeg(c.file.data(), c.file.size());
      EXPECT_FALSE(c.fails) << c.name << " decoded";
      EXPECT_EQ(PixelBytes(image), PixelBytes(want)) << c.name;
      const std::string notes = Joined(image.read_notes);
      EXPECT_NE(notes.find("converted despite damage outside the image data: "), std::string::npos)
          << c.name << ": " << notes;
      EXPECT_NE(notes.find(c.message), std::string::npos) << c.name << ": " << notes;
      EXPECT_TRUE(image.jpeg_trailer.bytes.empty()) << c.name;
    } catch (const ImageError& error) {
      EXPECT_TRUE(c.fails) << c.name << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.name << ": " << error.what();
    }
  }
}

// `image` as EncodeJpeg writes it, and its notes.
Bytes Encoded(const Image& image, std::vector<std::string>* notes) {
  std::FILE* file = std::tmpfile();
  *notes = EncodeJpeg(image, 90, file);
  // The size is the position the encoder stopped at, so it is taken before rewinding.
  Bytes bytes(static_cast<std::size_t>(std::ftell(file)));
  std::rewind(file);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
  return bytes;
}

bool EndsWith(const Bytes& bytes, const Bytes& tail) {
  // The length is checked first, as stepping back further than the start of `bytes` would be
  // undefined. An empty tail matches anything.
  return bytes.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
}

TEST(JpegTrailer, KeptByteForByteAfterTheEncodedJpeg) {
  const Bytes first = CleanJpeg();
  const Bytes second = MakeJpeg(PatternImage(8, 8, false), false, false, 70);
  // A multi-picture file names its index in an APP2 segment of the first.
  const Bytes index = {0xFF, 0xE2, 0x00, 0x0A, 'M', 'P', 'F', 0, 'I', 'I', 0x2A, 0};
  const struct {
    const char* name;
    // The index is inserted at offset 2 because the start-of-image marker takes the first two
    // bytes and must stay in front.
    Bytes first, trailer;
    bool multi_picture;
  } kCases[] = {
      {"a second JPEG", first, second, false},
      {"a video's bytes", first, {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'm', 'p', '4', '2'}, false},
      {"an MPO's second view", Inserted(first, 2, index), second, true},
  };
  for (const auto& c : kCases) {
    Bytes file = c.first;
    file.insert(file.end(), c.trailer.begin(), c.trailer.end());
    const Image image = DecodeJpeg(file.data(), file.size());
    EXPECT_EQ(image.jpeg_trailer.bytes, c.trailer) << c.name;
    EXPECT_EQ(image.jpeg_trailer.multi_picture, c.multi_picture) << c.name;
    // Bytes after the end marker are not damage, so reading them leaves no note.
    EXPECT_TRUE(image.read_notes.empty()) << c.name << ": " << Joined(image.read_notes);
    std::vector<std::string> notes;
    const Bytes out = Encoded(image, &notes);
    EXPECT_TRUE(EndsWith(out, c.trailer)) << c.name;
    // Decoding the output again shows that the trailer is found as a trailer and not merely
    // present at the end. The index is gone by then, as its offsets described the old file.
    const Image again = DecodeJpeg(out.data(), out.size());
    EXPECT_EQ(again.jpeg_trailer.bytes, c.trailer) << c.name;
    EXPECT_FALSE(again.jpeg_trailer.multi_picture) << c.name << ": the stale index is not written";
    const std::string joined = Joined(notes);
    // The note gives the trailer's size, such as "the 12 bytes after the JPEG's end" for the video
    // case.
    EXPECT_NE(
        joined.find("the " + std::to_string(c.trailer.size()) + " bytes after the JPEG's end"),
        std::string::npos)
        << c.name << ": " << joined;
    EXPECT_NE(joined.find("kept as they were, untoned"), std::string::npos) << joined;
    // Compares two truth values, so the note on the index must appear for the multi-picture case
    // and be absent for the others.
    EXPECT_EQ(joined.find("picture index (MPF) dropped") != std::string::npos, c.multi_picture)
        << joined;
  }
}

// Through the command, as a phone's file or `cat a.jpg b.jpg` makes it.
class JpegTrailerCommand : public ToolFolderTest {
 protected:
  // The path of the program to run is a macro that the build has to define.
  JpegTrailerCommand() : ToolFolderTest(SEPIA_TOOL_PATH) {}
};

// The order of the two runs matters: the second reads the m.jpg that the first rewrote in place,
// so it can name dropped bytes only if the first run kept them.
TEST_F(JpegTrailerCommand, InPlaceKeepsTheTrailerAndOtherFormatsNameIt) {
  const Bytes second = MakeJpeg(PatternImage(8, 8, false), false, false, 70);
  Bytes file = CleanJpeg();
  file.insert(file.end(), second.begin(), second.end());
  WriteFileBytes(Path("m.jpg"), file);
  std::string out;
  ASSERT_EQ(Sepia("--in-place m.jpg", &out), 0) << out;
  const Bytes toned = ReadFileBytes(Path("m.jpg"));
  EXPECT_TRUE(EndsWith(toned, second));
  EXPECT_NE(out.find("bytes after the JPEG's end kept as they were, untoned"), std::string::npos)
      << out;
  ASSERT_EQ(Sepia("m.jpg -o m.png", &out), 0) << out;
  EXPECT_NE(out.find("bytes after the JPEG's end dropped: only a JPEG output keeps them"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace sepia
