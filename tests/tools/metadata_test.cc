// What the codecs keep beside the pixels: EXIF (its thumbnail toned, the
// block fitted into a JPEG segment), XMP, comments, density, PNG text and
// tIME, and the JPEG chroma subsampling; and how the PNG writer fails and
// splits its work.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tone/apply_tone.h"
#include "tools/metadata/exif_block.h"
#include "tools/metadata/exif_orientation.h"
#include "tools/metadata/exif_thumbnail.h"
#include "tools/formats/jpeg/jpeg_codec.h"
#include "tools/formats/png/png_codec.h"
#include "tools/formats/tiff/tiff_codec.h"
#include "tools/formats/webp/webp_codec.h"
#include "tools/metadata/exif_block.h"
#include "tools/metadata/exif_orientation.h"
#include "tools/metadata/exif_thumbnail.h"
#include "tools/toner.h"

namespace sepia {
namespace {

// Runs `encode` on a temporary file and reads the result back. `encode` must leave the file
// position at the end of what it wrote, because `ftell` taken there is the length of the bytes
// returned.
template <typename Encode>
std::vector<uint8_t> EncodeWith(Encode encode, std::vector<std::string>* notes = nullptr) {
  std::FILE* file = std::tmpfile();
  std::vector<std::string> said = encode(file);
  // The notes replace what the caller's vector held, so one vector can serve several encodes and
  // tell of the latest alone.
  if (notes != nullptr) *notes = said;
  std::vector<uint8_t> bytes(static_cast<std::size_t>(std::ftell(file)));
  std::rewind(file);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
  return bytes;
}

std::vector<uint8_t> PngBytes(const Image& image, const PngSettings& settings = {},
                              std::vector<std::string>* notes = nullptr) {
  return EncodeWith([&](std::FILE* f) { return EncodePng(image, f, settings); }, notes);
}

// Without a `subsampling` the encoder picks one itself: the image's own if it has one, otherwise
// one that depends on the quality.
std::vector<uint8_t> JpegBytes(const Image& image, int quality,
                               std::optional<ChromaSubsampling> subsampling = std::nullopt,
                               std::vector<std::string>* notes = nullptr) {
  return EncodeWith([&](std::FILE* f) { return EncodeJpeg(image, quality, f, subsampling); },
                    notes);
}

// The chunk types of a PNG file, in order.
std::vector<std::string> ChunkTypes(const std::vector<uint8_t>& png) {
  std::vector<std::string> types;
  // The chunks start after the 8-byte PNG signature. The loop stops when fewer than 8 bytes are
  // left, too few for a length and a type.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    // The length is big endian. The top byte is widened before its shift, since shifting a
    // promoted `int` by 24 could reach the sign bit.
    const std::size_t length = static_cast<std::size_t>(png[at]) << 24 | png[at + 1] << 16 |
                               png[at + 2] << 8 | png[at + 3];
    types.emplace_back(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       png.begin() + static_cast<std::ptrdiff_t>(at + 8));
    // A chunk takes 12 bytes besides its data: 4 of length, 4 of type and 4 of CRC. An IEND chunk,
    // whose length is 0, therefore moves `at` by 12.
    at += 12 + length;
  }
  return types;
}

// Looks for `part` inside the notes, not for a whole note equal to it, so tests can name only the
// telling words. An empty list gives false.
bool Contains(const std::vector<std::string>& notes, const std::string& part) {
  return std::any_of(notes.begin(), notes.end(),
                     [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

// A smooth picture, which JPEG keeps within a few levels.
Image Gradient(int32_t width, int32_t height) {
  Image image;
  AllocatePixels(&image, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // The colours stay between 40 and 200, so no cast wraps. In a picture 40 wide, x = 39 gives
      // p[0] = 40 + 5850 / 40 = 186 and p[2] = 200 - 3900 / 40 = 103.
      uint8_t* p = image.pixels.get() + 4 * (static_cast<std::size_t>(y) * width + x);
      p[0] = static_cast<uint8_t>(40 + 150 * x / width);
      p[1] = static_cast<uint8_t>(60 + 120 * y / height);
      p[2] = static_cast<uint8_t>(200 - 100 * x / width);
      p[3] = 255;
    }
  }
  return image;
}

// The mean absolute difference over all bytes, alpha included. Where alpha is 255 in both images
// it adds nothing but still counts, so a mean colour error of 4 comes out as 3. `b` must be at
// least as large as `a`, whose size bounds the loop.
double MeanDifference(const Image& a, const Image& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.byte_count(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.byte_count());
}

// The offset counts from the start of the EXIF block. The range is not checked here, so `t` must
// come from a search of these same bytes.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, const ExifThumbnail& t) {
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(t.offset),
                              bytes.begin() + static_cast<std::ptrdiff_t>(t.offset + t.length));
}

class ExifBlock : public testing::TestWithParam<bool> {};  // little endian?

// Runs on a block whose thumbnail is its last part, so removing it shortens the block and
// replacing it can change the block's size freely.
TEST_P(ExifBlock, FindsRemovesAndReplacesTheThumbnail) {
  const bool little = GetParam();
  const std::vector<uint8_t> thumbnail(301, 0xAB);
  const std::vector<uint8_t> exif = MakeExif(little, 6, 99, thumbnail);
  const ExifThumbnail found = FindExifThumbnail(exif);
  // The steps below use `found.offset`, so the test stops here if no thumbnail was found.
  ASSERT_TRUE(found.present && found.is_jpeg);
  EXPECT_EQ(Slice(exif, found), thumbnail);

  // At the end of the block it is cut off, leaving the block without IFD1.
  const std::vector<uint8_t> without = WithoutExifThumbnail(exif);
  // The same block built without a thumbnail. It must be a prefix of the stripped one, which also
  // proves that the link from IFD0 to IFD1 was cleared.
  const std::vector<uint8_t> plain = MakeExif(little, 6, 99, {});
  ASSERT_GE(without.size(), plain.size());
  EXPECT_LE(without.size(), plain.size() + 1);  // IFD1's alignment byte
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), without.begin()));
  EXPECT_FALSE(FindExifThumbnail(without).present);

  // One size below, one equal to and one above the 301 bytes of the old thumbnail.
  for (std::size_t size : {50, 301, 5000}) {
    const std::vector<uint8_t> replacement(size, 0x5C);
    const std::vector<uint8_t> with = WithExifThumbnail(exif, replacement);
    const ExifThumbnail now = FindExifThumbnail(with);
    ASSERT_TRUE(now.is_jpeg) << size;
    EXPECT_EQ(Slice(with, now), replacement);
    // No padding may follow: 50 bytes shrink the block by 251, and 5000 grow it by 4699.
    EXPECT_EQ(with.size(), found.offset + size) << "replaced where it ends the block";
    EXPECT_EQ(ExifOrientation(with.data(), with.size()), 6);
    // The 40 bytes before the thumbnail are left out of the comparison because they hold IFD1's
    // entries, among them the thumbnail's length, which changes with the replacement.
    EXPECT_TRUE(std::equal(
        exif.begin(), exif.begin() + static_cast<std::ptrdiff_t>(found.offset) - 40, with.begin()));
  }
}

// With bytes after the thumbnail the block can't simply be cut or grown at its end, since those
// bytes must keep their offsets in case something refers to them.
TEST_P(ExifBlock, ThumbnailInsideTheBlockIsOverwrittenOrMovedToTheEnd) {
  std::vector<uint8_t> exif = MakeExif(GetParam(), 3, 0, std::vector<uint8_t>(64, 0xAB));
  const std::vector<uint8_t> trailer(40, 0x77);  // bytes of unknown use after it
  exif.insert(exif.end(), trailer.begin(), trailer.end());
  const ExifThumbnail old = FindExifThumbnail(exif);

  // 20 bytes fit into the old 64, so neither the thumbnail's offset nor the block's size changes,
  // and the 44 bytes left over are zeroed.
  const std::vector<uint8_t> small(20, 0x11);
  const std::vector<uint8_t> in_place = WithExifThumbnail(exif, small);
  ASSERT_EQ(in_place.size(), exif.size());
  EXPECT_EQ(FindExifThumbnail(in_place).offset, old.offset);
  EXPECT_EQ(Slice(in_place, FindExifThumbnail(in_place)), small);
  EXPECT_TRUE(std::all_of(in_place.begin() + static_cast<std::ptrdiff_t>(old.offset + 20),
                          in_place.begin() + static_cast<std::ptrdiff_t>(old.offset + old.length),
                          [](uint8_t b) { return b == 0; }));

  // 100 bytes don't fit into 64, so the new thumbnail goes behind the old end of the block, at an
  // even offset as TIFF asks of its values.
  const std::vector<uint8_t> large(100, 0x22);
  const std::vector<uint8_t> moved = WithExifThumbnail(exif, large);
  const ExifThumbnail now = FindExifThumbnail(moved);
  EXPECT_GE(now.offset, exif.size());
  EXPECT_EQ(now.offset % 2, 0u);
  EXPECT_EQ(Slice(moved, now), large);
  EXPECT_TRUE(
      std::equal(trailer.begin(), trailer.end(),
                 moved.begin() + static_cast<std::ptrdiff_t>(exif.size() - trailer.size())));
  EXPECT_TRUE(std::all_of(moved.begin() + static_cast<std::ptrdiff_t>(old.offset),
                          moved.begin() + static_cast<std::ptrdiff_t>(old.offset + old.length),
                          [](uint8_t b) { return b == 0; }))
      << "the old thumbnail is erased";
  // Not at the end: removed from the chain and erased, the size unchanged.
  const std::vector<uint8_t> without = WithoutExifThumbnail(exif);
  // Cutting the 64 bytes out would shift the trailer, so they are only unlinked and zeroed.
  EXPECT_EQ(without.size(), exif.size());
  EXPECT_FALSE(FindExifThumbnail(without).present);
}

// Runs each test in both byte orders, named after the marks that open a TIFF header: II for little
// endian, MM for big endian.
INSTANTIATE_TEST_SUITE_P(ByteOrder, ExifBlock, testing::Bool(),
                         [](const auto& info) { return info.param ? "II" : "MM"; });

TEST(ExifBlockMalformed, LeftAsItIs) {
  const std::vector<uint8_t> whole = MakeExif(true, 6, 10, std::vector<uint8_t>(30, 1));
  // Tries every shorter length from 0 up, so the cut falls once at each place in the header, the
  // directories, the values and the thumbnail.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const std::vector<uint8_t> part(whole.begin(),
                                    whole.begin() + static_cast<std::ptrdiff_t>(cut));
    const ExifThumbnail found = FindExifThumbnail(part);
    if (found.is_jpeg) {
      // A thumbnail reported as a JPEG must lie wholly inside the shortened block, because callers
      // slice it by this range without a check of their own.
      EXPECT_LE(found.offset + found.length, part.size());
    }
    EXPECT_LE(WithoutExifThumbnail(part).size(), part.size());
    // An empty result is how `WithExifThumbnail` says that it can't rewrite the block. Otherwise
    // the new thumbnail must be found again.
    const std::vector<uint8_t> with = WithExifThumbnail(part, {9, 9});
    EXPECT_TRUE(with.empty() || FindExifThumbnail(with).is_jpeg);
  }
  // A thumbnail that overlaps IFD0 is not rewritten, nor are IFD0's bytes
  // erased with it.
  std::vector<uint8_t> overlapping = whole;
  const ExifThumbnail found = FindExifThumbnail(whole);
  // IFD1 ends where the thumbnail starts and takes 42 bytes: a count of 2, three entries of 12 and
  // a link of 4. The second entry starts at -42 + 2 + 12 = -28 from the thumbnail, and its value
  // field, 8 bytes further, at -20.
  const std::size_t offset_value = found.offset - 20;  // IFD1's JPEGInterchangeFormat
  const uint8_t at_ifd0[4] = {8, 0, 0, 0};             // the thumbnail now starts at IFD0
  std::copy(at_ifd0, at_ifd0 + 4, overlapping.begin() + static_cast<std::ptrdiff_t>(offset_value));
  // Writing at offset 8 would overwrite the directory that holds the orientation, so the rewrite
  // must be refused.
  EXPECT_TRUE(WithExifThumbnail(overlapping, {1, 2}).empty());
  const std::vector<uint8_t> without = WithoutExifThumbnail(overlapping);
  // The orientation can still be read only if IFD0 was not zeroed along with the supposed
  // thumbnail.
  EXPECT_EQ(ExifOrientation(without.data(), without.size()), 6);

  // An IFD1 entry whose data is the TIFF header: the header stays.
  std::vector<uint8_t> into_header = whole;
  const std::size_t ifd1 = found.offset - 42;
  // Turns IFD1's first entry into one RATIONAL at offset 0, in little endian. A RATIONAL takes 8
  // bytes, too many for the entry's 4-byte value field, so the field is read as an offset, here
  // that of the header itself.
  const uint8_t rational_at_0[10] = {0x03, 0x01, 5, 0, 1, 0, 0, 0, 0, 0};
  std::copy(rational_at_0, rational_at_0 + 10,
            into_header.begin() + static_cast<std::ptrdiff_t>(ifd1 + 2));
  const std::vector<uint8_t> kept = WithoutExifThumbnail(into_header);
  // The first 8 bytes hold the byte order, the TIFF mark and the offset of IFD0. Erasing them with
  // IFD1's data would make the whole block unreadable.
  EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 8, kept.begin()));
  EXPECT_EQ(ExifOrientation(kept.data(), kept.size()), 6);
}

// A JPEG segment holds 65527 bytes of EXIF: the thumbnail goes first, then
// all but the orientation, each with a note.
TEST(JpegExif, FitsWhatItCanInOneSegment) {
  // The limit comes from the segment's 16-bit length, which counts itself: 65535 less 2 for the
  // length and 6 for the EXIF signature leaves 65527. The second case fits once its 70000-byte
  // thumbnail is gone; the third has 70000 bytes of tags and does not fit even then.
  struct Case {
    const char* name;
    std::size_t comment_bytes;
    std::size_t thumbnail_bytes;
    const char* note;  // nullptr: kept whole
  };
  const Case cases[] = {
      {"small", 1000, 5000, nullptr},
      {"large_thumbnail", 1000, 70000, "its thumbnail was dropped"},
      {"large_tags", 70000, 5000, "all but the orientation was dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = Gradient(16, 8);
    image.exif = MakeExif(false, 8, c.comment_bytes, std::vector<uint8_t>(c.thumbnail_bytes, 3));
    std::vector<std::string> notes;
    const std::vector<uint8_t> file = JpegBytes(image, 90, std::nullopt, &notes);
    const Image back = DecodeJpeg(file.data(), file.size());
    // The orientation must survive in all three cases, since without it the picture would be shown
    // turned.
    EXPECT_EQ(ExifOrientation(back.exif.data(), back.exif.size()), 8);
    if (c.note == nullptr) {
      EXPECT_EQ(back.exif, image.exif);
      EXPECT_TRUE(notes.empty());
    } else {
      EXPECT_TRUE(Contains(notes, c.note)) << (notes.empty() ? "" : notes[0]);
      EXPECT_FALSE(FindExifThumbnail(back.exif).present);
      // Where the tags alone fit, nothing but the thumbnail may be lost, so the block must match
      // the stripped one byte for byte. For the large tags only the orientation is left to check.
      if (c.comment_bytes < 65000) {
        EXPECT_EQ(back.exif, WithoutExifThumbnail(image.exif));
      }
    }
  }
}

TEST(ExifThumbnailTone, TonesTheThumbnailLikeTheImage) {
  const Image small = Gradient(40, 30);
  Image image = Gradient(8, 8);
  image.exif = MakeExif(true, 6, 20, MakeJpeg(small, false, false, 95));
  const std::unique_ptr<Toner> engine = MakeEngineToner();
  const int32_t preset = 7;  // a cyanotype: far from the colours of the original
  // An empty list means that the thumbnail was toned and stored again; a dropped one would leave a
  // note.
  EXPECT_TRUE(ToneExifThumbnail(*engine, preset, &image).empty());

  const std::vector<uint8_t> jpeg = Slice(image.exif, FindExifThumbnail(image.exif));
  const Image thumbnail = DecodeJpeg(jpeg.data(), jpeg.size());
  Image toned = Gradient(40, 30);
  ApplyTone(toned.pixels.get(), toned.pixels.get(), 40, 30, preset);
  // The thumbnail has been through JPEG twice, before and after toning, so it can only come close
  // to the directly toned picture. The second bound shows that it really changed and was not
  // passed through.
  EXPECT_LT(MeanDifference(thumbnail, toned), 3.0);
  EXPECT_GT(MeanDifference(thumbnail, small), 20.0);
  EXPECT_EQ(ExifOrientation(image.exif.data(), image.exif.size()), 6);
}

TEST(ExifThumbnailTone, DropsAThumbnailItCannotDecode) {
  const std::vector<uint8_t> damaged = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 8, 0, 16, 0, 16, 3};
  const std::vector<uint8_t> not_jpeg(200, 0x42);
  // Both cases must end alike, whether the data starts as a JPEG and breaks off or never was one:
  // the thumbnail goes, and the other tags stay as they were.
  for (const std::vector<uint8_t>& thumbnail : {damaged, not_jpeg}) {
    Image image = Gradient(8, 8);
    image.exif = MakeExif(true, 6, 20, thumbnail);
    const std::vector<std::string> notes = ToneExifThumbnail(*MakeEngineToner(), 3, &image);
    EXPECT_TRUE(Contains(notes, "EXIF thumbnail dropped"));
    EXPECT_FALSE(FindExifThumbnail(image.exif).present);
    EXPECT_EQ(image.exif, WithoutExifThumbnail(MakeExif(true, 6, 20, thumbnail)));
  }
}

// The source JPEG's subsampling is kept; other sources get 4:4:4 from
// quality 90 and 4:2:0 below; a choice of the user's beats both.
TEST(JpegSubsampling, KeptChosenOrDefault) {
  const Image plain = Gradient(32, 16);
  const ChromaSubsampling k444{1, 1}, k422{2, 1}, k420{2, 2};
  for (const ChromaSubsampling& source : {k444, k422, k420}) {
    const std::vector<uint8_t> first = JpegBytes(plain, 80, source);
    const Image decoded = DecodeJpeg(first.data(), first.size());
    ASSERT_TRUE(decoded.subsampling.has_value());
    EXPECT_EQ(*decoded.subsampling, source);
    // Quality 95 would give 4:4:4 by default, so a 4:2:0 or 4:2:2 source that comes back unchanged
    // shows that the source's choice was used.
    const std::vector<uint8_t> again = JpegBytes(decoded, 95);
    EXPECT_EQ(DecodeJpeg(again.data(), again.size()).subsampling, source);
    // An explicit choice wins even though `decoded` carries a subsampling of its own.
    const std::vector<uint8_t> chosen = JpegBytes(decoded, 95, k422);
    EXPECT_EQ(DecodeJpeg(chosen.data(), chosen.size()).subsampling, k422);
  }
  struct Default {
    int quality;
    ChromaSubsampling expected;
  };
  // 90 and 89 lie on either side of the switch, so moving the threshold by one in either direction
  // fails the test.
  for (const Default& d : {Default{100, k444}, Default{90, k444}, Default{89, k420}}) {
    const std::vector<uint8_t> file = JpegBytes(plain, d.quality);
    EXPECT_EQ(DecodeJpeg(file.data(), file.size()).subsampling, d.expected) << d.quality;
  }
}

// Everything besides pixels, ICC and EXIF, written to each format and read
// back: what each keeps, how it maps, and the notes on what it cannot hold.
TEST(Metadata, KeptOrNamedInEachFormat) {
  Image image = Gradient(9, 7);
  image.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><title>t\xC3\xA9</title></x:xmpmeta>";
  image.comments = {"plain comment", "caf\xC3\xA9 au lait"};
  image.density = PixelDensity{PixelDensity::Unit::kPerInch, 300, 150};
  image.text = {{TextChunk::Kind::kText, "Title", "A title", "", ""},
                {TextChunk::Kind::kCompressedText, "Comment", "from a PNG", "", ""},
                {TextChunk::Kind::kInternational, "Author", "J\xC3\xB6rg", "de", "Autor"}};
  // Second 60 is a leap second, which tIME allows, and 29 February exists only in leap years.
  // Neither may be rejected or normalised.
  image.modified = ModifiedTime{2024, 2, 29, 23, 59, 60};
  // PNG stores gamma and chromaticities multiplied by 100000: 45455 stands for 1 / 2.2, and 31270
  // for a white point x of 0.3127.
  image.png_colour.gamma = 45455;
  image.png_colour.chromaticities =
      std::array<int32_t, 8>{31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};

  std::vector<std::string> notes;
  const std::vector<uint8_t> png = PngBytes(image, {}, &notes);
  EXPECT_TRUE(notes.empty());
  const Image from_png = DecodePng(png.data(), png.size());
  EXPECT_EQ(from_png.xmp, image.xmp);
  ASSERT_EQ(from_png.text.size(), 5u);  // the three chunks, then the comments
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(from_png.text[i].kind, image.text[i].kind);
    EXPECT_EQ(from_png.text[i].key, image.text[i].key);
    EXPECT_EQ(from_png.text[i].text, image.text[i].text);
    EXPECT_EQ(from_png.text[i].language, image.text[i].language);
    EXPECT_EQ(from_png.text[i].translated_key, image.text[i].translated_key);
  }
  EXPECT_EQ(from_png.text[3].key, "Comment");
  EXPECT_EQ(from_png.text[3].kind, TextChunk::Kind::kText);
  EXPECT_EQ(from_png.text[4].text, image.comments[1]);
  EXPECT_EQ(from_png.text[4].kind, TextChunk::Kind::kInternational) << "UTF-8 needs iTXt";
  ASSERT_TRUE(from_png.density.has_value());
  EXPECT_EQ(from_png.density->unit, PixelDensity::Unit::kPerMetre);
  // PNG counts pixels per metre, rounded to the nearest: 300 / 0.0254 = 11811.02 gives 11811, and
  // 150 / 0.0254 = 5905.5 gives 5906.
  EXPECT_EQ(from_png.density->x, 11811u);  // 300 per inch
  EXPECT_EQ(from_png.density->y, 5906u);
  ASSERT_TRUE(from_png.modified.has_value());
  EXPECT_EQ(from_png.modified->second, 60);
  EXPECT_EQ(from_png.modified->day, 29);
  EXPECT_EQ(from_png.png_colour.gamma, image.png_colour.gamma);
  EXPECT_EQ(from_png.png_colour.chromaticities, image.png_colour.chromaticities);
  EXPECT_FALSE(from_png.png_colour.srgb_intent.has_value());

  const std::vector<uint8_t> jpeg = JpegBytes(from_png, 90, std::nullopt, &notes);
  // The chunk with the key "Comment" is missing from this list because a JPEG can hold it as a
  // comment; only Title and Author are lost.
  EXPECT_TRUE(Contains(notes, "PNG text dropped, JPEG has no place for it: Title, Author"));
  EXPECT_TRUE(Contains(notes, "PNG modification time dropped"));
  EXPECT_TRUE(Contains(notes, "PNG gamma and chromaticities (gAMA, cHRM) dropped"));
  const Image from_jpeg = DecodeJpeg(jpeg.data(), jpeg.size());
  EXPECT_EQ(from_jpeg.xmp, image.xmp);
  // The PNG's own "Comment" chunk comes first, as it preceded those made from `comments`.
  EXPECT_EQ(from_jpeg.comments,
            (std::vector<std::string>{"from a PNG", "plain comment", "caf\xC3\xA9 au lait"}));
  ASSERT_TRUE(from_jpeg.density.has_value());
  EXPECT_EQ(from_jpeg.density->unit, PixelDensity::Unit::kPerInch);
  // 11811 x 0.0254 = 299.9994 and 5906 x 0.0254 = 150.01, so rounding brings back the exact values
  // per inch.
  EXPECT_EQ(from_jpeg.density->x, 300u) << "metres back to the same inches";
  EXPECT_EQ(from_jpeg.density->y, 150u);

  const std::vector<uint8_t> jpeg_again = JpegBytes(from_jpeg, 90, std::nullopt, &notes);
  // What JPEG can't hold was lost in the first conversion, so a second one has nothing left to
  // report.
  EXPECT_TRUE(notes.empty());
  const Image twice = DecodeJpeg(jpeg_again.data(), jpeg_again.size());
  EXPECT_EQ(twice.comments, from_jpeg.comments);
  EXPECT_EQ(twice.xmp, image.xmp);
}

TEST(Metadata, TextWithAKeywordPngCannotHoldIsDroppedWithANote) {
  Image image = Gradient(4, 4);
  // PNG keywords have 1 to 79 characters, with no leading, trailing or doubled spaces and no
  // control characters. Each key here breaks one of these rules.
  for (const char* key : {"", " Title", "Two  spaces", "Tab\tkey"}) {
    image.text.push_back({TextChunk::Kind::kText, key, "x", "", ""});
  }
  // 80 characters are one more than a keyword may have.
  image.text.push_back({TextChunk::Kind::kText, std::string(80, 'k'), "x", "", ""});
  image.text.push_back({TextChunk::Kind::kText, "Good key", "kept", "", ""});
  std::vector<std::string> notes;
  const std::vector<uint8_t> png = PngBytes(image, {}, &notes);
  // One note for each dropped text: the four keys of the loop and the long one. The good key adds
  // none.
  EXPECT_EQ(notes.size(), 5u);
  const Image back = DecodePng(png.data(), png.size());
  ASSERT_EQ(back.text.size(), 1u);
  EXPECT_EQ(back.text[0].text, "kept");
}

TEST(Metadata, SrgbChunkKeptUnlessAProfileIsThere) {
  Image image = Gradient(4, 4);
  image.png_colour.srgb_intent = 1;  // relative colorimetric
  std::vector<uint8_t> png = PngBytes(image);
  EXPECT_EQ(DecodePng(png.data(), png.size()).png_colour.srgb_intent, 1);
  // The image still has its intent, but PNG advises against an sRGB chunk beside an embedded
  // profile, and the profile says more, so it wins.
  image.icc_profile = TestIccProfile();
  png = PngBytes(image);
  const Image back = DecodePng(png.data(), png.size());
  EXPECT_FALSE(back.png_colour.srgb_intent.has_value());
  EXPECT_EQ(back.icc_profile, image.icc_profile);
}

TEST(Metadata, NoDensityWhenTheJpegHasOnlyTheDefaultAspect) {
  // A JFIF header has density fields even when the image has no density. The reader must not take
  // the default 1:1 written there for a real one.
  const std::vector<uint8_t> file = JpegBytes(Gradient(8, 8), 90);
  EXPECT_FALSE(DecodeJpeg(file.data(), file.size()).density.has_value());
  Image wide = Gradient(8, 8);
  wide.density = PixelDensity{PixelDensity::Unit::kAspectRatio, 2, 1};
  const std::vector<uint8_t> png = PngBytes(wide);
  const Image back = DecodePng(png.data(), png.size());
  ASSERT_TRUE(back.density.has_value());
  EXPECT_EQ(back.density->unit, PixelDensity::Unit::kAspectRatio);
  EXPECT_EQ(back.density->x, 2u);
}

// XMP too large for one JPEG segment: the extension comes back whole from a
// JPEG, is merged into the one packet of other formats, and damaged
// extensions are dropped with a note.
class ExtendedXmpTest : public ::testing::Test {
 protected:
  static constexpr char kGuid[] = "0123456789ABCDEF0123456789ABCDEF";
  ExtendedXmpTest() : image_(Gradient(8, 8)) {
    image_.xmp = std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='r'>") +
                 "<rdf:Description rdf:about='' xmlns:xmpNote='n' xmpNote:HasExtendedXMP='" +
                 kGuid + "'/></rdf:RDF></x:xmpmeta>";
    // Three segments' worth.
    image_.xmp_extended = {kGuid, "<x:xmpmeta><rdf:RDF><rdf:Description rdf:about=''>" +
                                      std::string(150000, 'z') +
                                      "</rdf:Description></rdf:RDF></x:xmpmeta>"};
  }
  // Both packets carry `kGuid`: the main one in HasExtendedXMP, the extension as its own name. The
  // reader joins them by it, so changing one alone breaks the link. A segment has room for at most
  // 65458 bytes of the extension, so two hold 130916, fewer than the 150000 here.
  Image image_;
};

TEST_F(ExtendedXmpTest, JpegKeepsItWhole) {
  const std::vector<uint8_t> jpeg = JpegBytes(image_, 90);
  const Image back = DecodeJpeg(jpeg.data(), jpeg.size());
  EXPECT_EQ(back.xmp, image_.xmp);
  EXPECT_EQ(back.xmp_extended.guid, kGuid);
  EXPECT_EQ(back.xmp_extended.packet, image_.xmp_extended.packet);
  EXPECT_TRUE(back.read_notes.empty());
}

TEST_F(ExtendedXmpTest, OtherFormatsGetOnePacket) {
  std::vector<std::string> notes;
  const std::vector<uint8_t> png = PngBytes(image_, {}, &notes);
  const Image back = DecodePng(png.data(), png.size());
  // `notes[0]` is evaluated only when the expectation fails, that is when there is a note, so an
  // empty list is no problem.
  EXPECT_TRUE(notes.empty()) << notes[0];
  EXPECT_NE(back.xmp.find(std::string(150000, 'z')), std::string::npos);
  // The extension's content must come after the main packet's own description, and the closing
  // tags checked next must still follow one another, so the result remains one packet.
  EXPECT_LT(back.xmp.find("HasExtendedXMP"), back.xmp.find("zzz"));
  EXPECT_NE(back.xmp.find("</rdf:RDF></x:xmpmeta>"), std::string::npos);
}

TEST_F(ExtendedXmpTest, DamagedOrUnnamedExtensionsAreDroppedWithANote) {
  const std::vector<uint8_t> good = JpegBytes(image_, 90);
  // Returns the position of `what` at or after `from`, or the size of `bytes` when it isn't there,
  // which is what the assertion below tests for.
  auto find = [](const std::vector<uint8_t>& bytes, const std::string& what, std::size_t from) {
    return static_cast<std::size_t>(std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                                bytes.end(), what.begin(), what.end()) -
                                    bytes.begin());
  };
  const std::string signature = "http://ns.adobe.com/xmp/extension/";
  // Starting one byte past the first signature skips that match and finds the one in the second
  // segment.
  const std::size_t second = find(good, signature, find(good, signature, 0) + 1);
  ASSERT_LT(second, good.size());
  // The signature and its closing zero take 35 bytes, then come 32 of GUID, 4 of total length and
  // 4 of offset, big endian. So `second + 35` is the GUID's first character, and 6 bytes past the
  // GUID is the offset's third byte, where flipping the lowest bit moves the part by 256 bytes.
  const struct {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> damage;
  } kCases[] = {
      // The second part names another packet: the first and third no longer
      // make a whole.
      {"a part of another packet", [&](std::vector<uint8_t>* b) { (*b)[second + 35] = 'F'; }},
      // Its offset moved: a gap.
      {"a gap", [&](std::vector<uint8_t>* b) { (*b)[second + 35 + 32 + 6] ^= 1; }},
      // The main packet names no extension at all.
      {"unnamed",
       [&](std::vector<uint8_t>* b) {
         // Only the case of one letter changes, so the segment keeps its length and the XML stays
         // well formed, but attribute names are case-sensitive and the extension is no longer
         // named.
         const std::size_t at = find(*b, "HasExtendedXMP", 0);
         (*b)[at] = 'h';
       }},
  };
  for (const auto& c : kCases) {
    std::vector<uint8_t> bytes = good;
    c.damage(&bytes);
    const Image back = DecodeJpeg(bytes.data(), bytes.size());
    EXPECT_TRUE(back.xmp_extended.packet.empty()) << c.name;
    EXPECT_TRUE(Contains(back.read_notes, "extended XMP dropped")) << c.name;
  }
}

TEST(PngWrite, OneExifChunkBeforeTheImageData) {
  Image image = Gradient(5, 5);
  image.exif = TestExif();
  image.xmp = "<x/>";
  image.modified = ModifiedTime{2020, 1, 2, 3, 4, 5};
  const std::vector<std::string> types = ChunkTypes(PngBytes(image));
  EXPECT_EQ(std::count(types.begin(), types.end(), "eXIf"), 1);
  const auto idat = std::find(types.begin(), types.end(), "IDAT");
  // The search runs from the first IDAT to the end. Together with the count of one it proves that
  // the chunk stands before the image data.
  EXPECT_EQ(std::find(idat, types.end(), "eXIf"), types.end());
  EXPECT_EQ(types.back(), "IEND");
}

// Every writer, on a device that is always full, says why it failed.
TEST(Write, FullDiskNamesTheCause) {
  Image noise = PatternImage(300, 300, false);  // larger than stdio's buffer when compressed
  // Several parts of PNG data, the writer failing on the first while the
  // others are being made on its threads.
  Image parts = PatternImage(1500, 2100, false);
  // Random bytes hardly compress, so the output overflows stdio's buffer and the error shows up
  // during encoding, not just when the file is closed. The fixed seed makes each run alike.
  std::mt19937 random(7);
  for (Image* image : {&noise, &parts}) {
    for (std::size_t i = 0; i < image->byte_count(); ++i)
      image->pixels[i] = static_cast<uint8_t>(random());
  }
  const struct {
    const char* format;
    std::function<void(std::FILE*)> encode;
  } kWriters[] = {
      {"PNG", [&](std::FILE* f) { EncodePng(noise, f); }},
      {"PNG on four threads",
       [&](std::FILE* f) {
         EncodePng(parts, f, PngSettings{1, 4});
       }},
      {"JPEG", [&](std::FILE* f) { EncodeJpeg(noise, 95, f); }},
      {"TIFF", [&](std::FILE* f) { EncodeTiff(noise, TiffCompression::kNone, f); }},
      {"WebP", [&](std::FILE* f) { EncodeWebp(noise, WebpSettings{}, f); }},
  };
  for (const auto& writer : kWriters) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    // Skipping leaves the test at once, so on a system without this device no writer is tried.
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    try {
      writer.encode(full);
      ADD_FAILURE() << writer.format << ": wrote to a full device";
    } catch (const ImageError& error) {
      EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos)
          << writer.format << ": " << error.what();
    }
    std::fclose(full);
  }
}

// The image data is compressed in parts of a few megabytes; the bytes do not
// depend on how many threads make them, and every level reads back exactly.
TEST(PngWrite, SameBytesWithAnyThreadsAtEveryLevel) {
  const Image large = PatternImage(1500, 1000, true);  // 6 MB: two parts
  // The one-thread file is the reference. The 1000 rows of RGBA make parts of 699 and 301 rows, so
  // seven threads are also more than there are parts.
  const std::vector<uint8_t> one = PngBytes(large, PngSettings{6, 1});
  EXPECT_EQ(PngBytes(large, PngSettings{6, 7}), one);
  EXPECT_EQ(PixelBytes(DecodePng(one.data(), one.size())), PixelBytes(large));
  const Image small = PatternImage(33, 21, false);
  for (int level = 0; level <= 9; ++level) {
    const std::vector<uint8_t> file = PngBytes(small, PngSettings{level, 2});
    EXPECT_EQ(PixelBytes(DecodePng(file.data(), file.size())), PixelBytes(small)) << level;
  }
}

// Rows handed over in strips of any size, on any threads, give the bytes
// of the whole image at once: a strip may end inside a part of the image
// data (its rows wait, the row above them kept for the filter), hold
// several parts, or one row. 1500 pixels wide, a part holds 931 rows of RGB,
// 699 of RGBA.
TEST(PngWrite, StripsOfAnySizeGiveTheBytesOfTheWholeImage) {
  // In the first case the second strip ends the first part exactly at row 931, and the last is
  // clipped to 2100 - 1432 = 668 rows, which complete the second part and hold the third. In the
  // RGBA case with four strips, the first stops a row short of a part, the next crosses into the
  // second, and the last is clipped to zero rows, which must add nothing.
  const struct {
    bool has_alpha;
    int level;
    int threads;
    std::vector<int32_t> strips;  // rows in each, to the end at most
  } kCases[] = {
      {false, 6, 1, {1, 930, 1, 500, 2000}},
      {false, 0, 3, {931, 931, 238}},  // stored blocks depend on zlib's room
      {true, 6, 4, {698, 2, 1400, 3}},
      {true, 1, 2, {2100}},
  };
  for (const auto& c : kCases) {
    Image image = PatternImage(1500, 2100, c.has_alpha);
    image.text = {{TextChunk::Kind::kText, "Title", "A title", "", ""}};
    image.exif = TestExif();
    const std::vector<uint8_t> whole = PngBytes(image, PngSettings{c.level, 1});
    SaveOptions save;
    save.png_compression = c.level;
    EncodeContext context;
    context.threads = c.threads;
    const std::vector<uint8_t> strips = EncodeWith([&](std::FILE* f) {
      // The writer gets the size and metadata from `image` at the start and the rows later, in
      // order. `Finish` must run before `EncodeWith` measures the file, and its notes are what
      // `EncodeWith` expects back.
      const std::unique_ptr<StripWriter> writer = PngFormat().write_strips(image, save, context, f);
      int32_t done = 0;
      for (const int32_t rows : c.strips) {
        const int32_t count = std::min(rows, image.height - done);
        // Rows are 4 bytes a pixel in memory even without alpha, whatever the file stores.
        writer->Write(image.pixels.get() + 4 * std::size_t(image.width) * done, count);
        done += count;
      }
      // Guards the table above: strips that fell short of the image would make the comparison
      // meaningless.
      EXPECT_EQ(done, image.height);
      return writer->Finish();
    });
    EXPECT_EQ(strips, whole) << "alpha " << c.has_alpha << ", level " << c.level << ", "
                             << c.threads << " threads";
    EXPECT_EQ(PixelBytes(DecodePng(strips.data(), strips.size())), PixelBytes(image));
  }
}

}  // namespace
}  // namespace sepia
