// Photoshop's image resources and the IPTC in them: kept byte for byte in
// JPEG, as tags 33723 and 34377 in TIFF, as the "Raw profile type iptc" text
// in PNG, and named in a note by WebP, which has no place for them.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/formats/jpeg/jpeg_codec.h"
#include "tools/metadata/photoshop.h"
#include "tools/formats/png/png_codec.h"
#include "tools/formats/tiff/tiff_codec.h"
#include "tools/formats/webp/webp_codec.h"

namespace sepia {
namespace {

// One "8BIM" record: `name` padded to even, the data padded to even.
std::vector<uint8_t> Record(uint16_t id, const std::string& name,
                            const std::vector<uint8_t>& data) {
  std::string head = "8BIM";
  head += static_cast<char>(id >> 8);
  head += static_cast<char>(id);
  head += static_cast<char>(name.size());
  head += name;
  std::vector<uint8_t> r(head.begin(), head.end());
  // The signature, id and length byte take 7 bytes, so an empty name makes the head odd and gets
  // one zero: 8 bytes. With "res" the head is 10 bytes and gets none.
  if (r.size() % 2 != 0) r.push_back(0);
  // The size goes out as four bytes, high byte first, and counts the data without its padding. A
  // 33-byte value is stored as 33 followed by 34 bytes, so a reader has to skip the extra one
  // itself.
  for (int shift = 24; shift >= 0; shift -= 8)
    r.push_back(static_cast<uint8_t>(data.size() >> shift));
  r.insert(r.end(), data.begin(), data.end());
  if (data.size() % 2 != 0) r.push_back(0);
  return r;
}

// IPTC-IIM: the record version, then a keyword of `keyword_bytes`.
std::vector<uint8_t> Iptc(std::size_t keyword_bytes) {
  // These twelve bytes are two datasets: 2:0 with the two-byte value 0, 4, then the header of
  // 2:25. A keyword of 7 bytes makes 19 in all, an odd length, so Record pads it and the tests can
  // tell whether the pad byte leaks into the IPTC read back.
  std::vector<uint8_t> iim = {0x1C,
                              2,
                              0,
                              0,
                              2,
                              0,
                              4,
                              0x1C,
                              2,
                              25,
                              static_cast<uint8_t>(keyword_bytes >> 8),
                              static_cast<uint8_t>(keyword_bytes)};
  for (std::size_t i = 0; i < keyword_bytes; ++i) iim.push_back(static_cast<uint8_t>('a' + i % 26));
  return iim;
}

struct Block {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> others;  // the records but the IPTC and its digest
};

// Lays the records out as resolution, IPTC, digest, slices, while `others` holds resolution and
// slices joined. With the IPTC and digest in the middle, taking them out means keeping records on
// both sides. The slices data is 33 bytes long, so a walk over the records also has to step over a
// pad byte.
Block MakeBlock(const std::vector<uint8_t>& iptc) {
  const std::vector<uint8_t> resolution = Record(0x03ED, "res", std::vector<uint8_t>(16, 7));
  const std::vector<uint8_t> slices = Record(0x041A, "", std::vector<uint8_t>(33, 9));
  Block b;
  for (const std::vector<uint8_t>* r : {&resolution, &slices}) {
    b.others.insert(b.others.end(), r->begin(), r->end());
  }
  b.bytes = resolution;
  const std::vector<uint8_t> iptc_record = Record(0x0404, "", iptc);
  const std::vector<uint8_t> digest = Record(0x0425, "", std::vector<uint8_t>(16, 0xD1));
  for (const std::vector<uint8_t>* r : {&iptc_record, &digest, &slices}) {
    b.bytes.insert(b.bytes.end(), r->begin(), r->end());
  }
  return b;
}

TEST(ImageResources, KeptByEachFormat) {
  // A small block, and one that needs three APP13 segments.
  for (const std::size_t keyword_bytes : {std::size_t{7}, std::size_t{50000}}) {
    SCOPED_TRACE(keyword_bytes);
    const std::vector<uint8_t> iptc = Iptc(keyword_bytes);
    const Block block = MakeBlock(iptc);
    Image image = PatternImage(8, 4, false);
    // The size test in the condition keeps the small case out of this loop, and the line after it
    // then stores a single copy. For 50000 the block is 30 + 50024 + 28 + 46 = 50128 bytes, so
    // three copies make 150384, more than two JPEG segments of under 64 KiB can carry.
    for (int i = 0; i < 3 && keyword_bytes > 1000; ++i) {
      image.photoshop.insert(image.photoshop.end(), block.bytes.begin(), block.bytes.end());
    }
    if (image.photoshop.empty()) image.photoshop = block.bytes;
    std::vector<std::string> notes;

    const std::vector<uint8_t> jpeg =
        EncodedBytes([&](std::FILE* f) { return EncodeJpeg(image, 90, f, std::nullopt); }, &notes);
    EXPECT_TRUE(notes.empty());
    const Image from_jpeg = DecodeJpeg(jpeg.data(), jpeg.size());
    EXPECT_EQ(from_jpeg.photoshop, image.photoshop) << "byte for byte";

    const std::vector<uint8_t> png =
        EncodedBytes([&](std::FILE* f) { return EncodePng(image, f); }, &notes);
    EXPECT_TRUE(notes.empty());
    const Image from_png = DecodePng(png.data(), png.size());
    EXPECT_EQ(from_png.photoshop, image.photoshop);
    // The profile text must be taken up by the decoder; left in the text list as well, it would be
    // held twice.
    EXPECT_TRUE(from_png.text.empty());

    // Only the small case holds a single copy of the block. The large one repeats the IPTC record
    // three times, so comparing with one `iptc` and one `others` would not fit it.
    if (keyword_bytes < 1000) {
      const std::vector<uint8_t> tiff = EncodedBytes(
          [&](std::FILE* f) { return EncodeTiff(image, TiffCompression{}, f); }, &notes);
      EXPECT_TRUE(notes.empty());
      const Image from_tiff = DecodeTiff(tiff.data(), tiff.size(), {});
      EXPECT_EQ(from_tiff.iptc, iptc);
      // `others` lacks the digest too, so the TIFF must come back without it as well as without
      // the IPTC record.
      EXPECT_EQ(from_tiff.photoshop, block.others) << "the IPTC once, in its own tag";
    }

    const std::vector<uint8_t> webp =
        EncodedBytes([&](std::FILE* f) { return EncodeWebp(image, {}, f); }, &notes);
    // `image.iptc` is empty here and the IPTC sits inside the resources, so a single note has to
    // speak for both.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0],
              "Photoshop image resources (IPTC among them) dropped, WebP has no place "
              "for them");
  }
}

// IPTC given alone (by a TIFF's tag 33723) becomes a resource of its own in
// JPEG, and stays alone in PNG and TIFF.
TEST(ImageResources, IptcAloneIsWrapped) {
  Image image = PatternImage(8, 4, false);
  image.iptc = Iptc(9);
  std::vector<std::string> notes;
  const std::vector<uint8_t> jpeg =
      EncodedBytes([&](std::FILE* f) { return EncodeJpeg(image, 90, f, std::nullopt); }, &notes);
  const Image from_jpeg = DecodeJpeg(jpeg.data(), jpeg.size());
  // Compares the whole wrapped record: 12 bytes of head and size, 21 of IPTC and one pad byte, 34
  // in all. IptcOf must then give back the 21 bytes without the padding.
  EXPECT_EQ(from_jpeg.photoshop, Record(0x0404, "", image.iptc));
  EXPECT_EQ(IptcOf(from_jpeg), image.iptc);
  const std::vector<uint8_t> png =
      EncodedBytes([&](std::FILE* f) { return EncodePng(image, f); }, &notes);
  const Image from_png = DecodePng(png.data(), png.size());
  EXPECT_EQ(from_png.iptc, image.iptc);
  EXPECT_TRUE(from_png.photoshop.empty());
  const std::vector<uint8_t> tiff =
      EncodedBytes([&](std::FILE* f) { return EncodeTiff(image, TiffCompression{}, f); }, &notes);
  const Image from_tiff = DecodeTiff(tiff.data(), tiff.size(), {});
  EXPECT_EQ(from_tiff.iptc, image.iptc);
  EXPECT_TRUE(from_tiff.photoshop.empty());
  // The returned bytes are ignored, since only the note matters for WebP.
  EncodedBytes([&](std::FILE* f) { return EncodeWebp(image, {}, f); }, &notes);
  EXPECT_EQ(notes, std::vector<std::string>{"IPTC dropped, WebP has no place for it"});
}

}  // namespace
}  // namespace sepia
