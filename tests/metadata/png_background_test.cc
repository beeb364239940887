// A PNG's bKGD colour is kept in PNG output as 8-bit RGB, scaled as the
// pixels are.
#include <png.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tools/test_images.h"
#include "tools/formats/png/png_codec.h"

namespace sepia {
namespace {

// A one-pixel PNG whose pixel is the bKGD colour: the background must read
// as the pixel does.
TEST(PngBackground, ReadAsThePixelsAre) {
  // `row` is the packed scanline, its first pixel in the top bits, while `background` holds plain
  // sample values at the file's bit depth. For grey2, 0x80 starts with the bits 10, which is
  // sample 2; for grey4, 0x90 gives 9.
  struct Case {
    const char* name;
    int color_type;
    int bit_depth;
    std::vector<uint8_t> row;
    std::vector<uint16_t> background;
  };
  // The fractions are the 16-bit samples divided by 257: the two greys lie on either side of
  // 127.5, where rounding changes its result. The palette case gives an index, and entry 1 is 200,
  // 150, 100.
  const Case cases[] = {
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, {0x80}, {1}},
      {"grey2", PNG_COLOR_TYPE_GRAY, 2, {0x80}, {2}},
      {"grey4", PNG_COLOR_TYPE_GRAY, 4, {0x90}, {9}},
      {"grey8", PNG_COLOR_TYPE_GRAY, 8, {77}, {77}},
      {"grey16_down", PNG_COLOR_TYPE_GRAY, 16, {0x7F, 0xFF}, {0x7FFF}},  // 127.498
      {"grey16_up", PNG_COLOR_TYPE_GRAY, 16, {0x80, 0x00}, {0x8000}},    // 127.502
      {"rgb16",
       PNG_COLOR_TYPE_RGB,
       16,
       {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x7F},
       {0x1234, 0xABCD, 0xFF7F}},
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, {1}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PngFixture fixture;
    fixture.width = fixture.height = 1;
    fixture.color_type = c.color_type;
    fixture.bit_depth = c.bit_depth;
    fixture.rows = c.row;
    fixture.palette = {1, 2, 3, 200, 150, 100};
    if (c.color_type != PNG_COLOR_TYPE_PALETTE) fixture.palette.clear();
    fixture.background = c.background;
    const std::vector<uint8_t> png = MakePng(fixture);
    const Image image = DecodePng(png.data(), png.size());
    ASSERT_TRUE(image.png_colour.background.has_value());
    // Pixels are stored blue first and the background red first, hence the reversed indices.
    const std::array<uint8_t, 3> pixel = {image.pixels[2], image.pixels[1], image.pixels[0]};
    EXPECT_EQ(*image.png_colour.background, pixel);

    std::vector<std::string> notes;
    const std::vector<uint8_t> again =
        EncodedBytes([&](std::FILE* f) { return EncodePng(image, f); }, &notes);
    EXPECT_TRUE(notes.empty());
    // The second file already holds 8-bit values, so decoding it must not scale them again.
    EXPECT_EQ(DecodePng(again.data(), again.size()).png_colour.background, pixel);
  }
}

}  // namespace
}  // namespace sepia
