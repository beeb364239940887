// XMP in UTF-16 or UTF-32 comes out as UTF-8, which PNG and JPEG require;
// a packet that does not decode is dropped with a note, never written empty.
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/metadata/xmp.h"
#include "tools/formats/png/png_codec.h"

namespace sepia {
namespace {

// "<x>é😀</x>": ASCII, a two-byte and a four-byte character in UTF-8.
const std::string kUtf8 = "<x>\xC3\xA9\xF0\x9F\x98\x80</x>";

// `text` (ASCII) in UTF-16 or UTF-32 of either byte order, `between` put
// where the non-ASCII characters go, after "<x>".
std::string Wide(const std::string& text, int unit, bool big, const std::string& between) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 3) out += between;
    std::string code(static_cast<std::size_t>(unit), '\0');
    code[big ? code.size() - 1 : 0] = text[i];
    out += code;
  }
  return out;
}

TEST(Utf8Xmp, WideEncodingsBecomeUtf8) {
  const std::string plain = "<x></x>";
  struct Case {
    const char* name;
    std::string packet;
  };
  const Case cases[] = {
      {"utf16be", Wide(plain, 2, true, std::string("\x00\xE9\xD8\x3D\xDE\x00", 6))},
      {"utf16le", Wide(plain, 2, false, std::string("\xE9\x00\x3D\xD8\x00\xDE", 6))},
      {"utf16be_mark",
       "\xFE\xFF" + Wide(plain, 2, true, std::string("\x00\xE9\xD8\x3D\xDE\x00", 6))},
      {"utf16le_mark_terminated",
       "\xFF\xFE" + Wide(plain, 2, false, std::string("\xE9\x00\x3D\xD8\x00\xDE", 6)) +
           std::string(2, '\0')},
      {"utf32be", Wide(plain, 4, true, std::string("\0\0\0\xE9\0\x01\xF6\x00", 8))},
      {"utf32le", Wide(plain, 4, false, std::string("\xE9\0\0\0\x00\xF6\x01\0", 8))},
      {"utf8", kUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    EXPECT_EQ(Utf8Xmp(c.packet, &notes), kUtf8);
    EXPECT_TRUE(notes.empty());
  }
}

TEST(Utf8Xmp, DamagedWideTextIsDroppedWithANote) {
  const std::string plain = "<x></x>";
  const std::string cases[] = {
      Wide(plain, 2, true, std::string("\xD8\x3D", 2)),    // a lone high surrogate
      Wide(plain, 2, false, std::string("\x00\xDE", 2)),   // a lone low surrogate
      Wide(plain, 2, true, "") + std::string(1, '\0'),     // half a unit at the end
      Wide(plain, 4, true, std::string("\0\x11\0\0", 4)),  // beyond U+10FFFF
  };
  for (const std::string& packet : cases) {
    std::vector<std::string> notes;
    EXPECT_EQ(Utf8Xmp(packet, &notes), "");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("XMP dropped"), std::string::npos) << notes[0];
  }
}

// A UTF-16 packet (as TIFF and JPEG inputs may carry) in a PNG: an iTXt
// chunk of UTF-8, or no chunk and a note.
TEST(Utf8Xmp, PngGetsUtf8OrNoPacket) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "whole");
    Image image = PatternImage(8, 4, false);
    image.xmp = "\xFE\xFF" + Wide("<x></x>", 2, true, std::string("\x00\xE9\xD8\x3D\xDE\x00", 6));
    if (damaged) image.xmp.resize(image.xmp.size() - 1);
    std::FILE* file = std::tmpfile();
    const std::vector<std::string> notes = EncodePng(image, file);
    std::vector<uint8_t> png(static_cast<std::size_t>(std::ftell(file)));
    std::rewind(file);
    ASSERT_EQ(std::fread(png.data(), 1, png.size(), file), png.size());
    std::fclose(file);
    const Image back = DecodePng(png.data(), png.size());
    EXPECT_EQ(back.xmp, damaged ? "" : kUtf8);
    EXPECT_EQ(notes.size(), damaged ? 1u : 0u);
    const std::string bytes(png.begin(), png.end());
    EXPECT_EQ(bytes.find("XML:com.adobe.xmp") != std::string::npos, !damaged);
  }
}

}  // namespace
}  // namespace sepia
