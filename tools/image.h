// A decoded image as the tool carries it from decoder to toning to encoder.
#ifndef SEPIA_TOOLS_IMAGE_H_
#define SEPIA_TOOLS_IMAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sepia {

// A failure to read, convert or write one image. The message says what went
// wrong without naming the file; the caller prefixes the path.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pixels per unit, or only their aspect ratio, as PNG pHYs and the JFIF
// header hold it.
struct PixelDensity {
  enum class Unit { kAspectRatio, kPerInch, kPerCentimetre, kPerMetre };
  Unit unit = Unit::kAspectRatio;
  uint32_t x = 1;
  uint32_t y = 1;
};

// A PNG text chunk: tEXt (Latin-1), zTXt (compressed Latin-1) or iTXt
// (UTF-8, with a language tag and a translated keyword).
struct TextChunk {
  enum class Kind { kText, kCompressedText, kInternational, kCompressedInternational };
  Kind kind = Kind::kText;
  std::string key;
  std::string text;
  std::string language;
  std::string translated_key;
};

// The PNG tIME chunk, in UTC.
struct ModifiedTime {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// PNG's colour chunks besides iCCP, in units of 1/100000 as PNG stores
// them: sRGB's rendering intent, gAMA, and cHRM (white point, red, green,
// blue, each x then y); and the bKGD background colour.
struct PngColour {
  std::optional<int> srgb_intent;
  std::optional<uint32_t> gamma;
  std::optional<std::array<int32_t, 8>> chromaticities;
  std::optional<std::array<uint8_t, 3>> background;  // bKGD as 8-bit red, green, blue
};

// The luma sampling factors of a YCbCr JPEG whose chroma has one sample per
// block: 1x1 is 4:4:4, 2x1 is 4:2:2, 2x2 is 4:2:0.
struct ChromaSubsampling {
  uint8_t horizontal = 2;
  uint8_t vertical = 2;
  bool operator==(const ChromaSubsampling& other) const {
    return horizontal == other.horizontal && vertical == other.vertical;
  }
};

// The part of an XMP packet that a JPEG carries in extension segments: the
// GUID (32 hexadecimal digits) the main packet names, and the extension
// packet itself. Empty when there is none.
struct ExtendedXmp {
  std::string guid;
  std::string packet;
};

// What followed a JPEG's end-of-image marker, and whether the JPEG had a
// multi-picture index (an MPO, whose other pictures these are). Empty when
// nothing did.
struct JpegTrailer {
  std::vector<uint8_t> bytes;
  bool multi_picture = false;
};

// How an animation plays: the frames' canvas shows `loops` times (0: for
// ever) over `background` (blue, green, red, alpha; a hint players may use).
struct Animation {
  uint32_t loops = 0;
  std::array<uint8_t, 4> background = {0, 0, 0, 0};
};

// A TIFF page's own tags on its place in a document.
struct TiffPageTags {
  uint32_t subfile_type = 0;  // NewSubfileType: 2 a page of several, 1 a reduced image
  std::optional<std::array<uint16_t, 2>> page_number;  // PageNumber: this page, of (0: unknown)
  std::string page_name;                               // PageName
  std::string document_name;                           // DocumentName
};

// Frees what AllocatePixels allocated.
struct PixelsFree {
  void operator()(uint8_t* pixels) const noexcept;
};
using Pixels = std::unique_ptr<uint8_t[], PixelsFree>;

struct Image {
  int32_t width = 0;
  int32_t height = 0;
  // Blue, green, red, alpha per pixel; rows without gaps. Opaque inputs
  // carry 255 in the fourth byte.
  Pixels pixels;
  bool has_alpha = false;
  // Metadata kept from the input: an ICC profile and the EXIF block (TIFF
  // structure, without the "Exif\0\0" prefix of JPEG). Empty when absent.
  std::vector<uint8_t> icc_profile;
  std::vector<uint8_t> exif;
  std::string xmp;                    // the XMP packet (UTF-8 XML)
  ExtendedXmp xmp_extended;           // of a JPEG whose XMP did not fit one segment
  std::vector<uint8_t> photoshop;     // Photoshop image resources, as a JPEG's APP13 holds them
  std::vector<uint8_t> iptc;          // IPTC-IIM data given alone (TIFF tag 33723, PNG text)
  std::vector<std::string> comments;  // JPEG COM segments
  std::optional<PixelDensity> density;
  std::vector<TextChunk> text;  // PNG text chunks other than XMP
  std::optional<ModifiedTime> modified;
  PngColour png_colour;
  std::optional<ChromaSubsampling> subsampling;  // of a JPEG source
  JpegTrailer jpeg_trailer;                      // of a JPEG source
  bool associated_alpha = false;                 // colour premultiplied, as a TIFF says
  std::optional<uint16_t> tiff_orientation;      // a TIFF's Orientation tag
  TiffPageTags tiff_page;                        // of a TIFF source
  // What the reader found but could not keep (damaged metadata), for the user.
  std::vector<std::string> read_notes;
  // A file of several images: the pages after this one (a multi-page TIFF,
  // each with its own metadata) or, when `animation` is set, the frames
  // after this one, each a whole canvas. This image is the first.
  std::vector<Image> later_pages;
  std::optional<Animation> animation;  // of an animation's first frame
  uint32_t duration_ms = 0;            // how long an animation's frame shows

  // This image and its later pages, in order.
  std::vector<Image*> pages();
  std::vector<const Image*> pages() const;

  std::size_t byte_count() const {
    return 4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }
};

// Sets the size of `image` and allocates its pixels, uninitialised; a large
// buffer on huge pages where the system gives them. Throws ImageError when
// the buffer cannot exist on this machine.
void AllocatePixels(Image* image, uint32_t width, uint32_t height);

// Allocates `rows` rows of `width` pixels, as AllocatePixels does: a strip
// of an image read or written in strips. Throws ImageError.
Pixels AllocateRows(uint32_t width, uint32_t rows);

// The default of --max-megapixels: above stitched panoramas and A0 scans at
// 600 dpi (560 megapixels), far below what a hostile header can declare.
constexpr uint64_t kDefaultMaxMegapixels = 1000;

// Told how far a decoder or an encoder has got: the rows done so far and the
// image's height, from the thread that does the work. May be empty.
using RowsDone = std::function<void(int32_t done, int32_t rows)>;
// Row-by-row coders tell it every so many rows, and at the end.
constexpr int32_t kRowsPerReport = 256;

// Tells `rows_done`, when given, that `done` of `rows` rows are done, if
// `done` is a whole multiple of `every` or the last row. Coders that work in
// strips of many rows tell each strip: `every` 1.
inline void ReportRows(const RowsDone& rows_done, int32_t done, int32_t rows,
                       int32_t every = kRowsPerReport) {
  if (rows_done && (done % every == 0 || done == rows)) rows_done(done, rows);
}

// What tells `rows_done` how far page `page` of `pages` has got, as a share
// of all of them, each page counting the same; `rows_done` itself for one
// page, and empty when it is.
RowsDone PageRows(const RowsDone& rows_done, std::size_t page, std::size_t pages);

// What a decoder may take on, and whom it tells how far it got.
struct DecodeOptions {
  uint64_t max_pixels = kDefaultMaxMegapixels * 1000000;
  // Premultiplied colour kept as stored, for an output that says so (TIFF);
  // else made straight, as the other formats hold it.
  bool keep_associated_alpha = false;
  int threads = 1;  // for the decoders that decode parts at once
  RowsDone rows_done;
};

// What a file's header declares, read before any pixel is decoded.
struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t work_bytes = 0;         // the decoder's own memory beyond the pixels
  uint32_t pages = 1;              // pages or animation frames, this size the first's
  uint64_t later_pages_bytes = 0;  // the pixels of the pages after the first
  // Everything but the pixels is known before them (a still image whose
  // metadata precedes its pixels) and the format reads it in strips: its
  // output may be written as it is read, without holding the image.
  bool in_order = false;
};

// Throws ImageError when a declared `width` x `height` is above `max_pixels`;
// readers call it before they allocate anything of that size.
void CheckDeclaredSize(uint32_t width, uint32_t height, uint64_t max_pixels);

}  // namespace sepia

#endif  // SEPIA_TOOLS_IMAGE_H_
