// Metadata through the sepia command: outputs that pngcheck and exiftool
// accept, what each format keeps, the notes on what it drops, and the
// encoder options.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/metadata/exif_block.h"
#include "tools/metadata/exif_orientation.h"
#include "tools/formats/image_files.h"
#include "tools/formats/jpeg/jpeg_codec.h"
#include "tools/formats/png/png_codec.h"
#include "tools/metadata/exif_block.h"
#include "tools/metadata/exif_orientation.h"

namespace sepia {
namespace {

// `status` is the command's exit code, or -1 if it did not exit normally, for instance when a
// signal ended it.
struct Result {
  int status;
  std::string out;  // stdout and stderr together
};

// Gives each test a temporary folder of its own, so fixed file names such as out.png cannot clash
// between tests. Shell, and through it Sepia and Validate, run inside that folder, while Path
// gives the same files to the code that reads them directly.
class SepiaMetadata : public testing::Test {
 public:
  void SetUp() override { folder_ = MakeTempFolder(); }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  // Runs `command` (shell words) in the test's folder.
  Result Shell(const std::string& command) const {
    // The redirection binds to the last command on the line, so `command` should be a single one:
    // of a list, only the last part's output would be captured. The cd affects just the shell that
    // std::system starts, not the test process.
    const std::string line = "cd '" + folder_ + "' && " + command + " >output.txt 2>&1";
    const int status = std::system(line.c_str());
    const std::vector<uint8_t> bytes = ReadFileBytes(Path("output.txt"));
    // Removed after reading, so the folder holds only the files the test made.
    unlink(Path("output.txt").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(bytes.begin(), bytes.end())};
  }
  // SEPIA_TOOL_PATH has to be a string literal, as it is joined to its neighbours at compile time.
  // `args` goes to the shell unquoted, so callers quote their own words.
  Result Sepia(const std::string& args) const { return Shell("'" SEPIA_TOOL_PATH "' " + args); }

  // The warnings and errors of exiftool's validation of a file, one a line,
  // but for tags the EXIF standard requires of a camera: the fixtures hold
  // only a few tags, and the tool adds none.
  std::string Validate(const std::string& name) const {
    const Result r = Shell("exiftool -q -q -validate -warning -error -a -s3 '" + name + "'");
    std::string problems;
    std::size_t start = 0;
    // Takes only lines that end in a newline.
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = r.out.substr(start, end - start);
      // The tally is either "OK" or a line that begins with a number and contains " Warning". It
      // is left out because the warnings it counts are listed on lines of their own.
      const bool tally =
          line == "OK" || (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
                           line.find(" Warning") != std::string::npos);
      if (!tally && line.rfind("Missing required ", 0) != 0) problems += line + "\n";
    }
    // A failed run returns text instead of an empty string, so a caller that expects "" fails
    // rather than taking an exiftool that could not run for a valid file.
    return r.status == 0 ? problems : "exiftool failed: " + r.out;
  }

  // Returns void because ASSERT_NE needs that. A failed assertion leaves only this helper, and the
  // test itself goes on.
  void WriteJpeg(const std::string& name, const Image& image) const {
    std::FILE* file = std::fopen(Path(name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EncodeJpeg(image, 92, file, ChromaSubsampling{1, 1});
    std::fclose(file);
  }
  void WritePng(const std::string& name, const Image& image) const {
    std::FILE* file = std::fopen(Path(name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EncodePng(image, file);
    std::fclose(file);
  }

  std::string folder_;
};

// A small packet whose title, "Harbour", exiftool can read back. The tests also compare it byte
// for byte, so the byte-order mark in the begin attribute and the line breaks have to survive as
// well.
constexpr char kXmp[] =
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
    "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt><rdf:li "
    "xml:lang='x-default'>Harbour</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>"
    "</x:xmpmeta>\n<?xpacket end='w'?>";

// A camera-like JPEG: EXIF with orientation and a thumbnail, ICC, XMP, a
// comment, 300 dpi, 4:4:4.
Image CameraPhoto() {
  // Every field set here is looked for again after conversion, except the ICC profile, which has
  // its own test below.
  Image photo = PatternImage(64, 48, false);
  photo.exif = MakeExif(false, 6, 200, MakeJpeg(PatternImage(16, 12, false), false, false, 90));
  photo.icc_profile = TestIccProfile();
  photo.xmp = kXmp;
  photo.comments = {"taken by a test"};
  photo.density = PixelDensity{PixelDensity::Unit::kPerInch, 300, 300};
  return photo;
}

TEST_F(SepiaMetadata, CameraJpegToBothFormatsGivesValidFiles) {
  WriteJpeg("camera.jpg", CameraPhoto());
  for (const char* output : {"toned.jpg", "toned.png"}) {
    SCOPED_TRACE(output);
    const Result r = Sepia(std::string("-p 7 camera.jpg -o ") + output);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Validate(output), "");
    const Image toned = ReadImageFile(Path(output), std::nullopt);
    EXPECT_EQ(ExifOrientation(toned.exif.data(), toned.exif.size()), 6);
    EXPECT_EQ(toned.xmp, kXmp);
    // For the PNG only the presence of a density is checked. PNG counts whole pixels per metre, so
    // 300 dpi becomes 11811, which reads back as about 299.9994; the exact 300 is checked on the
    // JPEG below.
    ASSERT_TRUE(toned.density.has_value());
    ASSERT_TRUE(FindExifThumbnail(toned.exif).is_jpeg);
    // Orientation, checked above, is unchanged and the thumbnail is still a JPEG, so the
    // difference expected here is in the thumbnail's pixels.
    EXPECT_NE(toned.exif, CameraPhoto().exif) << "the thumbnail is toned";
  }
  const Result check = Shell("pngcheck -q toned.png");
  EXPECT_EQ(check.status, 0) << check.out;
  const Image jpeg = ReadImageFile(Path("toned.jpg"), std::nullopt);
  EXPECT_EQ(jpeg.comments, std::vector<std::string>{"taken by a test"});
  EXPECT_EQ(jpeg.subsampling, (ChromaSubsampling{1, 1})) << "the source's subsampling";
  EXPECT_EQ(jpeg.density->x, 300u);

  // And back from the PNG: the comment returns to a COM segment, and the
  // file passes again.
  const Result back = Sepia("--no-tone toned.png -o back.jpg");
  ASSERT_EQ(back.status, 0) << back.out;
  EXPECT_EQ(back.out.find("dropped"), std::string::npos) << back.out;
  EXPECT_EQ(Validate("back.jpg"), "");
  EXPECT_EQ(ReadImageFile(Path("back.jpg"), std::nullopt).comments, jpeg.comments);
}

TEST_F(SepiaMetadata, NamesWhatAJpegCannotHold) {
  Image png = PatternImage(20, 10, false);
  png.text = {{TextChunk::Kind::kText, "Title", "Harbour", "", ""}};
  png.modified = ModifiedTime{2021, 5, 6, 7, 8, 9};
  // A JPEG segment holds at most 65533 bytes after its length field, so a 70000-byte thumbnail
  // cannot fit. Without it the remaining tags do, which is why orientation 3 is still expected
  // below.
  png.exif = MakeExif(true, 3, 100, std::vector<uint8_t>(70000, 0xD8));
  WritePng("scan.png", png);
  const Result converted = Sepia("--no-tone scan.png -o again.jpg");
  ASSERT_EQ(converted.status, 0) << converted.out;
  EXPECT_NE(converted.out.find("again.jpg: PNG text dropped, JPEG has no place for it: Title"),
            std::string::npos)
      << converted.out;
  EXPECT_NE(converted.out.find("again.jpg: PNG modification time dropped"), std::string::npos);
  // Matches only the first digits of the size, since the block is 70000 bytes plus the space its
  // tags take.
  EXPECT_NE(converted.out.find("again.jpg: EXIF of 70"), std::string::npos);
  EXPECT_NE(converted.out.find("its thumbnail was dropped"), std::string::npos);
  const Image jpeg = ReadImageFile(Path("again.jpg"), std::nullopt);
  EXPECT_EQ(ExifOrientation(jpeg.exif.data(), jpeg.exif.size()), 3);
  EXPECT_EQ(Validate("again.jpg"), "");
}

// A photographer's tags as exiftool writes them into a camera JPEG (big-
// endian), and as it reads them from any file.
constexpr char kCameraTags[] =
    "-Make=Acme -Model='Z 9' -Artist='A. Person' -Copyright='(c) 2024' "
    "-DateTimeOriginal='2024:05:06 07:08:09' -OffsetTimeOriginal=+02:00 -SubSecTimeOriginal=12 "
    "-ExposureTime=1/250 -FNumber=5.6 -ISO=800 -FocalLength=35 -LensModel='35mm f/1.8' "
    "-UserComment=hello -GPSLatitude=51.5 -GPSLatitudeRef=N -GPSLongitude=0.12 "
    "-GPSLongitudeRef=W -GPSAltitude=12.3 -Orientation#=6";
// Used for the listing before and after each conversion, so the two texts can be compared whole.
// The tags that TIFF is expected to lose, XPTitle and InteropIndex, are not in it.
constexpr char kCameraTagNames[] =
    "-Make -Model -Artist -Copyright -DateTimeOriginal -OffsetTimeOriginal -SubSecTimeOriginal "
    "-ExposureTime -FNumber -ISO -FocalLength -LensModel -UserComment -GPSLatitude "
    "-GPSLongitude -GPSAltitude -Orientation";

TEST_F(SepiaMetadata, CameraExifThroughTiffAndBack) {
  WriteJpeg("camera.jpg", PatternImage(64, 48, false));
  const Result tagged = Shell(std::string("exiftool -q -overwrite_original ") + kCameraTags +
                              " -XPTitle=Harbour -InteropIndex=R98 camera.jpg");
  ASSERT_EQ(tagged.status, 0) << tagged.out;
  const auto listing = [&](const std::string& name) {
    // With -f exiftool prints a missing tag as a dash instead of leaving it out, so a lost tag
    // shows up as a changed line.
    return Shell(std::string("exiftool -s -f ") + kCameraTagNames + " '" + name + "'").out;
  };
  const std::string expected = listing("camera.jpg");
  // Makes sure exiftool really wrote the tags: two listings full of dashes would also be equal,
  // and the comparisons below would prove nothing.
  ASSERT_NE(expected.find("ExposureTime                    : 1/250\n"), std::string::npos)
      << expected;

  const Result tiff = Sepia("-p 4 --tiff-compression lzw camera.jpg -o camera.tif");
  ASSERT_EQ(tiff.status, 0) << tiff.out;
  // XPTitle is tag 0x9c9b and InteropIndex lives in the Interoperability IFD, so the note has to
  // name exactly the two extras added above.
  EXPECT_NE(tiff.out.find("camera.tif: EXIF partly dropped: the Interoperability IFD, tags TIFF "
                          "cannot hold (0x9c9b)\n"),
            std::string::npos)
      << tiff.out;
  EXPECT_EQ(listing("camera.tif"), expected);
  EXPECT_EQ(Validate("camera.tif"), "");

  for (const char* output : {"back.jpg", "back.png", "back.webp"}) {
    SCOPED_TRACE(output);
    const Result back = Sepia(std::string("--no-tone camera.tif -o ") + output);
    ASSERT_EQ(back.status, 0) << back.out;
    // What TIFF could not hold was lost on the way in, so the way back has nothing more to report
    // about EXIF.
    EXPECT_EQ(back.out.find("EXIF"), std::string::npos) << back.out;
    EXPECT_EQ(listing(output), expected);
    const Image image = ReadImageFile(Path(output), std::nullopt);
    EXPECT_EQ(ExifOrientation(image.exif.data(), image.exif.size()), 6);
  }
  EXPECT_EQ(Validate("back.jpg"), "");

  // The Exif IFD, which the tool writes first, claiming 65535 entries: the
  // image converts, with the rest of its EXIF, and says what it lost.
  std::vector<uint8_t> damaged = ReadFileBytes(Path("camera.tif"));
  // A TIFF header is 8 bytes long, so the first IFD's two-byte entry count sits at offsets 8 and
  // 9. 0xFFFF reads as 65535 in either byte order.
  damaged[8] = damaged[9] = 0xFF;
  WriteFileBytes(Path("damaged.tif"), damaged);
  const Result r = Sepia("--no-tone damaged.tif -o damaged.jpg");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("damaged.jpg: EXIF partly dropped: 1 damaged entry\n"), std::string::npos)
      << r.out;
  // Model belongs to the main IFD, not to the damaged Exif IFD, so it has to survive.
  EXPECT_NE(listing("damaged.jpg").find("Model                           : Z 9"),
            std::string::npos);
}

// kXmp in UTF-16BE, as a JPEG's APP1 segment (its one non-ASCII character
// is the byte-order mark in the packet's begin attribute).
std::vector<uint8_t> Utf16XmpSegment() {
  static constexpr char kSignature[] = "http://ns.adobe.com/xap/1.0/";
  std::vector<uint8_t> wide;
  const std::string xmp = kXmp;
  // Each ASCII byte becomes a zero byte and itself. The three UTF-8 bytes EF BB BF become the
  // single unit FE FF, and the extra step of 2 skips the rest of them. Another non-ASCII character
  // added to kXmp would come out wrong here, as each of its bytes would be widened separately.
  for (std::size_t i = 0; i < xmp.size(); ++i) {
    const bool mark = xmp.compare(i, 3, "\xEF\xBB\xBF") == 0;
    wide.push_back(mark ? 0xFE : 0);
    wide.push_back(mark ? 0xFF : static_cast<uint8_t>(xmp[i]));
    if (mark) i += 2;
  }
  // The length field counts its own 2 bytes, the signature with its terminating zero (29 bytes)
  // and the text, but not the FF E1 marker: 31 bytes plus the payload. It is stored high byte
  // first and has to stay within 65535.
  const std::size_t length = 2 + sizeof(kSignature) + wide.size();
  std::vector<uint8_t> segment = {0xFF, 0xE1, static_cast<uint8_t>(length >> 8),
                                  static_cast<uint8_t>(length)};
  segment.insert(segment.end(), kSignature, kSignature + sizeof(kSignature));
  segment.insert(segment.end(), wide.begin(), wide.end());
  return segment;
}

TEST_F(SepiaMetadata, Utf16XmpBecomesUtf8) {
  std::vector<uint8_t> jpeg = MakeJpeg(PatternImage(16, 8, false), false, false, 90);
  const std::vector<uint8_t> segment = Utf16XmpSegment();
  // The start-of-image marker takes 2 bytes and must stay first, so the segment goes right behind
  // it.
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());  // after the start of image
  WriteFileBytes(Path("wide.jpg"), jpeg);
  for (const char* output : {"out.png", "out.jpg", "out.tif", "out.webp"}) {
    SCOPED_TRACE(output);
    const Result r = Sepia(std::string("--tiff-compression lzw wide.jpg -o ") + output);
    ASSERT_EQ(r.status, 0) << r.out;
    // Equality with kXmp also shows that the byte-order mark is back in its UTF-8 form.
    EXPECT_EQ(ReadImageFile(Path(output), std::nullopt).xmp, kXmp);
    EXPECT_EQ(Shell(std::string("exiftool -s3 -XMP:Title ") + output).out, "Harbour\n");
    EXPECT_EQ(Validate(output), "");
  }
}

// IPTC as exiftool writes it into a JPEG (APP13 image resources): read back
// by exiftool from every output that has a place for it, named by WebP.
TEST_F(SepiaMetadata, IptcKeptOrNamed) {
  WriteJpeg("news.jpg", PatternImage(32, 16, false));
  // IPTCDigest=new makes exiftool store a digest of the IPTC block it writes, which the check
  // further down compares with one computed from the output.
  const Result tagged = Shell(
      "exiftool -q -overwrite_original -IPTC:Keywords=harbour "
      "-IPTC:By-line='A. Person' -IPTCDigest=new news.jpg");
  ASSERT_EQ(tagged.status, 0) << tagged.out;
  for (const char* output : {"out.jpg", "out.png", "out.tif"}) {
    SCOPED_TRACE(output);
    const Result r = Sepia(std::string("-p 5 news.jpg -o ") + output);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("dropped"), std::string::npos) << r.out;
    EXPECT_EQ(Shell(std::string("exiftool -s3 -IPTC:Keywords -IPTC:By-line ") + output).out,
              "harbour\nA. Person\n");
  }
  // The image resources have to come through unchanged, which is also what keeps the stored digest
  // correct.
  EXPECT_EQ(ReadImageFile(Path("out.jpg"), std::nullopt).photoshop,
            ReadImageFile(Path("news.jpg"), std::nullopt).photoshop);
  const std::string digests = Shell("exiftool -s3 -IPTCDigest -CurrentIPTCDigest out.jpg").out;
  // Each digest is 32 hex digits and a newline, so two take 2 * 33 = 66 characters. The assertion
  // also catches a missing digest before the text is split at 33.
  ASSERT_EQ(digests.size(), 66u) << digests;
  EXPECT_EQ(digests.substr(0, 33), digests.substr(33)) << "the stored digest stays true";
  // The loss is a note and not an error, so the exit status stays 0.
  const Result webp = Sepia("news.jpg -o out.webp");
  ASSERT_EQ(webp.status, 0) << webp.out;
  EXPECT_NE(webp.out.find("out.webp: Photoshop image resources (IPTC among them) dropped, WebP "
                          "has no place for them"),
            std::string::npos)
      << webp.out;
}

// A grey ICC profile cannot describe the RGB pixels every output holds: it
// is dropped with a note, an RGB one kept.
TEST_F(SepiaMetadata, GreyIccProfileIsDroppedWithANote) {
  Image photo = PatternImage(16, 8, false);
  photo.icc_profile = TestIccProfile();
  WriteJpeg("rgb.jpg", photo);
  // Bytes 16 to 19 of an ICC header name the colour space. Changing only these makes the profile a
  // grey one, and rgb.jpg has already been written with the unchanged one.
  std::copy_n("GRAY", 4, photo.icc_profile.begin() + 16);  // the data colour space
  WriteJpeg("grey.jpg", photo);
  for (const char* output : {"out.jpg", "out.png", "out.tif", "out.webp"}) {
    SCOPED_TRACE(output);
    const Result grey = Sepia(std::string("grey.jpg -o ") + output);
    ASSERT_EQ(grey.status, 0) << grey.out;
    EXPECT_NE(grey.out.find(std::string(output) + ": grey ICC profile dropped"), std::string::npos)
        << grey.out;
    EXPECT_TRUE(ReadImageFile(Path(output), std::nullopt).icc_profile.empty());
    // Writes over the output of the grey run, so the profile found below can only come from this
    // conversion.
    const Result rgb = Sepia(std::string("rgb.jpg -o ") + output);
    ASSERT_EQ(rgb.status, 0) << rgb.out;
    EXPECT_EQ(rgb.out.find("ICC"), std::string::npos) << rgb.out;
    EXPECT_EQ(ReadImageFile(Path(output), std::nullopt).icc_profile, TestIccProfile());
  }
}

TEST_F(SepiaMetadata, EncoderOptions) {
  WritePng("photo.png", PatternImage(90, 60, false));
  // An option value that cannot be used has to end the command with status 2, whether it is out of
  // range, empty or not a number.
  struct Case {
    const char* args;
    int status;
  };
  for (const Case& c :
       {Case{"--subsampling 411", 2}, Case{"--subsampling ''", 2}, Case{"--png-compression 10", 2},
        Case{"--png-compression -1", 2}, Case{"--png-compression x", 2}}) {
    EXPECT_EQ(Sepia(std::string(c.args) + " photo.png -o out.png").status, c.status) << c.args;
  }
  for (const char* s : {"444", "422", "420"}) {
    ASSERT_EQ(Sepia(std::string("--subsampling ") + s + " photo.png -o " + s + ".jpg").status, 0);
    // Derives the factors from the digits: 444 gives {1, 1}, 422 gives {2, 1} and 420 gives {2,
    // 2}. The second digit decides the horizontal factor, and a final 0 doubles the vertical one.
    const ChromaSubsampling expected{static_cast<uint8_t>(s[1] == '4' ? 1 : 2),
                                     static_cast<uint8_t>(s[2] == '0' ? 2 : 1)};
    EXPECT_EQ(ReadImageFile(Path(std::string(s) + ".jpg"), std::nullopt).subsampling, expected)
        << s;
  }
  ASSERT_EQ(Sepia("--png-compression 0 photo.png -o stored.png").status, 0);
  ASSERT_EQ(Sepia("--png-compression 9 photo.png -o small.png").status, 0);
  // The pixels take 90 * 60 * 3 = 16200 bytes. Level 0 stores them uncompressed, so with the PNG
  // structure around them the file must be larger than that; level 9 has to get below half, 8100
  // bytes.
  EXPECT_GT(ReadFileBytes(Path("stored.png")).size(), 90u * 60 * 3);
  EXPECT_LT(ReadFileBytes(Path("small.png")).size(), 90u * 60 * 3 / 2);
  // The level may change only the size, so both files have to decode to the same pixels.
  EXPECT_EQ(PixelBytes(ReadImageFile(Path("stored.png"), std::nullopt)),
            PixelBytes(ReadImageFile(Path("small.png"), std::nullopt)));
}

}  // namespace
}  // namespace sepia
