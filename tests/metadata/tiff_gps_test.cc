// The GPS IFD in TIFF output as libtiff reads it back: texts of a fixed
// count (the references, the date) are written at that count, which
// libtiff's reader insists on.
#include <tiffio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/metadata/exif_block.h"
#include "tools/formats/tiff/tiff_codec.h"

namespace sepia {
namespace {

std::string warnings;  // what libtiff warned of while reading

void KeepWarning(const char*, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof(line), format, args);
  warnings += std::string(line) + "\n";
}

ExifEntry Text(uint16_t tag, uint32_t count, const std::string& text) {
  std::vector<uint8_t> value(count, 0);
  std::memcpy(value.data(), text.data(), std::min<std::size_t>(count, text.size()));
  return {tag, kExifAscii, count, value};
}

ExifEntry Degrees(uint16_t tag, uint32_t whole) {
  std::vector<uint8_t> value(24, 0);
  value[0] = static_cast<uint8_t>(whole);
  value[4] = value[12] = value[20] = 1;  // whole/1, 0/1, 0/1
  return {tag, kExifRational, 3, value};
}

TEST(TiffGps, FixedCountTextsReadBackThroughLibtiff) {
  ExifTags tags;
  tags.ifd0 = {Text(0x010F, 5, "Acme")};
  tags.gps = {
      Text(0x0001, 2, "N"),         // GPSLatitudeRef, as cameras write it
      Degrees(0x0002, 51),          // GPSLatitude
      Text(0x0003, 1, "W"),         // GPSLongitudeRef without its NUL
      Degrees(0x0004, 12),          // GPSLongitude
      Text(0x0010, 2, ""),          // GPSImgDirectionRef left empty, as phones without a fix do
      Text(0x001D, 9, "2024:5:6"),  // GPSDateStamp, short of its 11 bytes
  };
  Image image = PatternImage(8, 4, false);
  image.exif = ExifBlockOf(tags);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EncodeTiff(image, TiffCompression{}, file);
  std::fflush(file);
  std::rewind(file);

  const TIFFErrorHandler before = TIFFSetWarningHandler(KeepWarning);
  warnings.clear();
  TIFF* tif = TIFFFdOpen(dup(fileno(file)), "gps.tif", "r");
  ASSERT_NE(tif, nullptr);
  toff_t gps = 0;
  ASSERT_EQ(TIFFGetField(tif, TIFFTAG_GPSIFD, &gps), 1);
  ASSERT_EQ(TIFFReadGPSDirectory(tif, gps), 1);
  struct Expected {
    uint32_t tag;
    const char* text;
  };
  for (const Expected& e :
       {Expected{GPSTAG_LATITUDEREF, "N"}, Expected{GPSTAG_LONGITUDEREF, "W"},
        Expected{GPSTAG_IMGDIRECTIONREF, " "}, Expected{GPSTAG_DATESTAMP, "2024:5:6  "}}) {
    char* text = nullptr;
    EXPECT_EQ(TIFFGetField(tif, e.tag, &text), 1) << e.tag;
    EXPECT_STREQ(text, e.text) << e.tag;
  }
  double* latitude = nullptr;
  ASSERT_EQ(TIFFGetField(tif, GPSTAG_LATITUDE, &latitude), 1);
  EXPECT_EQ(latitude[0], 51.0);
  TIFFClose(tif);
  std::fclose(file);
  TIFFSetWarningHandler(before);
  EXPECT_EQ(warnings, "");
}

}  // namespace
}  // namespace sepia
