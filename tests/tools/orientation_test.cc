// Reading the EXIF orientation from untrusted bytes, and turning pixels by it.
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/metadata/exif_orientation.h"
#include "tools/orient_image.h"

namespace sepia {
namespace {

// The parser on a heap copy of exactly `bytes`, so that AddressSanitizer
// reports any read past the block.
int Orientation(const std::vector<uint8_t>& bytes) {
  // An empty input still gets one byte, so the parser receives a real pointer with size 0; the
  // null pointer has its own check in MalformedBlocksAreUpright.
  const std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
  // data() of an empty vector may be null, which memcpy must not be given even for a length of
  // zero.
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return ExifOrientation(copy.get(), bytes.size());
}

// Block() writes each entry as 12 bytes: tag 2, type 2, count 4, value 2 and two zero bytes that
// fill up the value field.
struct Entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint16_t value;  // a SHORT in the first two bytes of the value field
};

// Appends the low `bytes` bytes of `value`, dropping higher bits. For 0x0112 in two bytes the
// shifts are 8, 0 in big-endian order, giving 01 12, and 0, 8 in little-endian order, giving 12
// 01.
void Put(std::vector<uint8_t>* out, bool big_endian, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (big_endian ? bytes - 1 - i : i);
    out->push_back(static_cast<uint8_t>(value >> shift));
  }
}

// A TIFF block: header, IFD0 right after it with `entries`, no next IFD.
std::vector<uint8_t> Block(bool big_endian, const std::vector<Entry>& entries) {
  std::vector<uint8_t> out = {big_endian ? uint8_t{'M'} : uint8_t{'I'},
                              big_endian ? uint8_t{'M'} : uint8_t{'I'}};
  Put(&out, big_endian, 42, 2);
  // The offset of IFD0, counted from the start of the block: 2 bytes of byte order, 2 of the
  // number 42 and 4 of this offset make 8.
  Put(&out, big_endian, 8, 4);
  Put(&out, big_endian, static_cast<uint32_t>(entries.size()), 2);
  for (const Entry& e : entries) {
    Put(&out, big_endian, e.tag, 2);
    Put(&out, big_endian, e.type, 2);
    Put(&out, big_endian, e.count, 4);
    // A SHORT sits at the start of its four-byte field in both byte orders, so the zeros follow it
    // even in big-endian blocks.
    Put(&out, big_endian, e.value, 2);
    Put(&out, big_endian, 0, 2);
  }
  Put(&out, big_endian, 0, 4);
  return out;
}

constexpr uint16_t kOrientation = 0x0112;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr Entry kWidth = {0x0100, kLong, 1, 4000};  // ImageWidth, before the orientation

TEST(ExifOrientation, ReadsEveryValueInBothByteOrders) {
  for (bool big_endian : {false, true}) {
    for (uint16_t value = 1; value <= 8; ++value) {
      const std::vector<uint8_t> alone = Block(big_endian, {{kOrientation, kShort, 1, value}});
      EXPECT_EQ(Orientation(alone), value) << (big_endian ? "MM " : "II ") << value;
      // Behind kWidth the orientation is found only by stepping over a whole 12-byte entry.
      const std::vector<uint8_t> second =
          Block(big_endian, {kWidth, {kOrientation, kShort, 1, value}});
      EXPECT_EQ(Orientation(second), value) << (big_endian ? "MM " : "II ") << value << ", second";
    }
  }
  EXPECT_EQ(Orientation(TestExif()), 6);
}

struct BadBlock {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<BadBlock> BadBlocks() {
  const std::vector<uint8_t> good = Block(true, {kWidth, {kOrientation, kShort, 1, 6}});
  // Overwrites bytes of the 38-byte good block without changing its size. The offsets used below
  // are 0 for the byte order, 2 for the number 42, 4 for the IFD offset and 8 for the entry count.
  auto changed = [&good](std::size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> out = good;
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  };
  // Several cases hold a readable 6, so that only one check can refuse them. Three entries would
  // need 10 + 36 = 46 bytes of the 38, though the orientation entry itself is whole. The
  // little-endian LONG has the bytes 06 00 00 00 and differs only in its type. The IFD offset
  // 0xFFFFFFF0 is 16 below 2^32, where adding entry sizes in 32 bits would wrap around.
  return {
      {"empty", {}},
      {"header only, short", {'M', 'M', 0, 42, 0, 0, 0}},
      {"mixed byte order", changed(0, {'M', 'I'})},
      {"unknown byte order", changed(0, {'X', 'X'})},
      {"not 42", changed(2, {0, 43})},
      {"byte-swapped 42", changed(2, {42, 0})},
      {"IFD inside the header", changed(4, {0, 0, 0, 2})},
      {"IFD at the last byte", changed(4, {0, 0, 0, static_cast<uint8_t>(good.size() - 1)})},
      {"IFD far beyond", changed(4, {0xFF, 0xFF, 0xFF, 0xF0})},
      {"more entries than the block holds", changed(8, {0, 3})},
      {"65535 entries", changed(8, {0xFF, 0xFF})},
      {"no orientation", Block(true, {kWidth})},
      {"no entries", Block(false, {})},
      {"orientation 0", Block(true, {{kOrientation, kShort, 1, 0}})},
      {"orientation 9", Block(false, {{kOrientation, kShort, 1, 9}})},
      {"orientation 65535", Block(true, {{kOrientation, kShort, 1, 0xFFFF}})},
      {"orientation as LONG", Block(false, {{kOrientation, kLong, 1, 6}})},
      {"two orientation values", Block(true, {{kOrientation, kShort, 2, 6}})},
      {"with the JPEG prefix",
       [] {
         // The block behind these six bytes is valid, so a parser that skipped the prefix would
         // return 6 and fail here.
         std::vector<uint8_t> out = {'E', 'x', 'i', 'f', 0, 0};
         const std::vector<uint8_t> block = Block(false, {{kOrientation, kShort, 1, 6}});
         out.insert(out.end(), block.begin(), block.end());
         return out;
       }()},
  };
}

TEST(ExifOrientation, MalformedBlocksAreUpright) {
  for (const BadBlock& bad : BadBlocks()) EXPECT_EQ(Orientation(bad.bytes), 1) << bad.name;
  EXPECT_EQ(ExifOrientation(nullptr, 0), 1);
}

TEST(ExifOrientation, TruncatedBlocksAreUprightUntilTheEntryIsWhole) {
  for (bool big_endian : {false, true}) {
    const std::vector<uint8_t> block = Block(big_endian, {kWidth, {kOrientation, kShort, 1, 6}});
    // This is 34, four less than the block. From 32 bytes on the value itself is present, but the
    // entry counts only once its padding is there too; at 34 to 37 bytes just the next-IFD offset
    // is cut, which must not matter.
    const std::size_t entry_end = 8 + 2 + 2 * 12;  // header, count, two entries
    for (std::size_t size = 0; size <= block.size(); ++size) {
      const std::vector<uint8_t> prefix(block.begin(),
                                        block.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_EQ(Orientation(prefix), size < entry_end ? 1 : 6)
          << (big_endian ? "MM, " : "II, ") << size << " bytes";
    }
  }
}

TEST(ExifOrientation, GarbageAfterAValidHeaderStaysInRange) {
  // A fixed seed repeats the same blocks on every run, so a reported round can be reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes(random() % 64);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    const std::vector<uint8_t> header = round % 2
                                            ? std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8}
                                            : std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0};
    // Sizes run from 0 to 63, so blocks shorter than 8 bytes get only the part of the header that
    // fits.
    std::copy(header.begin(),
              header.begin() + static_cast<std::ptrdiff_t>(std::min(header.size(), bytes.size())),
              bytes.begin());
    const int orientation = Orientation(bytes);
    ASSERT_GE(orientation, 1) << "round " << round;
    ASSERT_LE(orientation, 8) << "round " << round;
  }
}

// The stored image is
//   a b c
//   d e f
// and `shown` its pixels as displayed, row by row.
struct OrientCase {
  int orientation;
  int width;
  int height;
  const char* shown;
};

// Orientations 5 to 8 swap the sides. For 6 the stored left column a, d becomes the top row "da",
// a quarter turn clockwise.
constexpr OrientCase kOrientCases[] = {
    {1, 3, 2,
     "abc"
     "def"},
    {2, 3, 2,
     "cba"
     "fed"},
    {3, 3, 2,
     "fed"
     "cba"},
    {4, 3, 2,
     "def"
     "abc"},
    {5, 2, 3,
     "ad"
     "be"
     "cf"},
    {6, 2, 3,
     "da"
     "eb"
     "fc"},
    {7, 2, 3,
     "fc"
     "eb"
     "da"},
    {8, 2, 3,
     "cf"
     "be"
     "ad"},
    {0, 3, 2, "abcdef"},  // out of range: as stored
    {9, 3, 2, "abcdef"},
};

// Pixel `letter` of the stored image: four bytes that differ from every
// other pixel's in each position.
std::vector<uint8_t> PixelOf(char letter) {
  // The letter d gives 3, 13, 23, 33. The four ranges do not overlap, so swapped channels are
  // noticed as well as misplaced pixels.
  const uint8_t i = static_cast<uint8_t>(letter - 'a');
  return {i, static_cast<uint8_t>(10 + i), static_cast<uint8_t>(20 + i),
          static_cast<uint8_t>(30 + i)};
}

TEST(OrientImage, PlacesEveryPixelAsShown) {
  Image stored;
  AllocatePixels(&stored, 3, 2);
  stored.has_alpha = true;
  stored.exif = TestExif();
  for (char letter = 'a'; letter <= 'f'; ++letter) {
    const std::vector<uint8_t> pixel = PixelOf(letter);
    // Pixels lie row by row, four bytes each: d goes to offset 12, the start of the second row.
    std::memcpy(stored.pixels.get() + 4 * (letter - 'a'), pixel.data(), 4);
  }
  for (const OrientCase& c : kOrientCases) {
    const Image shown = OrientImage(stored, c.orientation);
    // The sizes need their own checks, since 3 x 2 and 2 x 3 images both hold 24 bytes.
    ASSERT_EQ(shown.width, c.width) << "orientation " << c.orientation;
    ASSERT_EQ(shown.height, c.height) << "orientation " << c.orientation;
    std::vector<uint8_t> expected;
    for (const char* p = c.shown; *p != '\0'; ++p) {
      const std::vector<uint8_t> pixel = PixelOf(*p);
      expected.insert(expected.end(), pixel.begin(), pixel.end());
    }
    EXPECT_EQ(PixelBytes(shown), expected) << "orientation " << c.orientation;
    EXPECT_TRUE(shown.has_alpha);
    EXPECT_TRUE(shown.exif.empty()) << "its orientation no longer holds";
  }
}

}  // namespace
}  // namespace sepia
