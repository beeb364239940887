/*
 * Builds PNG, JPEG, ICC and EXIF bytes in memory for the tests, and gives them temporary folders,
 * plain file reads and writes and a way to run a program. The encoders write into growing memory,
 * while the hand-made ICC and EXIF blocks fix their offsets first and then write in that order.
 * The resulting vectors can be cut into with JpegMarkerAt and Inserted and put on disk with
 * WriteFileBytes. MakeTempFolder enters each folder in one process-wide list, whose destructor
 * removes them when the program exits.
 */
#include "tests/tools/test_images.h"

#include <ftw.h>
#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "gtest/gtest.h"

namespace sepia {
namespace {

// libpng hands the encoded file over in pieces, so each call appends. The io pointer is the vector
// that MakePng gave to png_set_write_fn.
void AppendToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Overwrites four bytes in place, so `at + 3` must lie inside the vector: 0x00010000 gives 00 01
// 00 00.
void PutBigEndian32(std::vector<uint8_t>* out, std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

// Fixtures are well-formed by construction: libpng's default handler (abort
// without a jump buffer) is enough here.
std::vector<uint8_t> MakePng(const PngFixture& f) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendToVector, nullptr);
  png_set_IHDR(png, info, f.width, f.height, f.bit_depth, f.color_type,
               f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  // Takes whole triples only: seven palette bytes give two entries and the last byte is ignored.
  for (std::size_t i = 0; i + 2 < f.palette.size(); i += 3) {
    palette.push_back({f.palette[i], f.palette[i + 1], f.palette[i + 2]});
  }
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!f.trns.empty()) {
    png_set_tRNS(png, info, f.trns.data(), static_cast<int>(f.trns.size()), nullptr);
  }
  if (!f.icc_profile.empty()) {
    png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, f.icc_profile.data(),
                 static_cast<png_uint_32>(f.icc_profile.size()));
  }
  if (!f.exif.empty()) {
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(f.exif.size()),
                   const_cast<png_bytep>(f.exif.data()));
  }
  // libpng reads only the members that suit the colour type, so all of them are filled. A single
  // value serves as index, grey and each of red, green and blue.
  if (!f.background.empty()) {
    png_color_16 b{};
    const bool rgb = f.background.size() == 3;
    b.index = static_cast<png_byte>(f.background[0]);
    b.gray = f.background[0];
    b.red = f.background[0];
    b.green = f.background[rgb ? 1 : 0];
    b.blue = f.background[rgb ? 2 : 0];
    png_set_bKGD(png, info, &b);
  }
  png_write_info(png, info);
  // The stride follows from the data, so `rows` must hold exactly `height` rows of equal length.
  // An interlaced fixture gives full rows too: png_write_image picks out the pixels of each Adam7
  // pass itself.
  const std::size_t row_bytes = f.rows.size() / f.height;
  std::vector<png_bytep> rows;
  for (uint32_t y = 0; y < f.height; ++y) {
    rows.push_back(const_cast<png_bytep>(f.rows.data()) + y * row_bytes);
  }
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<uint8_t> MakeJpeg(const Image& image, bool progressive, bool grey, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the memory itself and may move it as it grows. `buffer`
  // and `size` are final only after jpeg_finish_compress, and the caller has to free the memory.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = grey ? 1 : 4;
  // JCS_EXT_BGRX takes four bytes a pixel and ignores the fourth, so alpha does not reach the
  // JPEG. The colour space must be set before jpeg_set_defaults, which chooses the file's own
  // colour space from it.
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // The size is also the stride of the source image, so it stays at four bytes a pixel for grey,
  // where only the first `width` bytes are used.
  std::vector<uint8_t> row(4 * static_cast<std::size_t>(image.width));
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = image.pixels.get() + cinfo.next_scanline * row.size();
    if (grey) {
      for (int32_t x = 0; x < image.width; ++x) row[x] = src[4 * x + 1];
    } else {
      std::memcpy(row.data(), src, row.size());
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Each byte is pixel * (37 + 20 * channel) + 11 * channel, modulo 256. The factors are odd, so a
// channel runs through all 256 values before it repeats: channel 2 has 3 * 77 + 22 = 253 at pixel
// 3 and 330 - 256 = 74 at pixel 4.
Image PatternImage(int32_t width, int32_t height, bool has_alpha) {
  Image image;
  AllocatePixels(&image, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  image.has_alpha = has_alpha;
  for (std::size_t i = 0; i < image.byte_count(); ++i) {
    const std::size_t pixel = i / 4;
    const int channel = static_cast<int>(i % 4);
    image.pixels[i] = channel == 3 && !has_alpha
                          ? 255
                          : static_cast<uint8_t>(pixel * (37 + 20 * channel) + 11 * channel);
  }
  return image;
}

// The 432 bytes are a 128-byte header, a tag count at 128, two 12-byte entries at 132 and 144, 20
// bytes of white point at 156 and 256 bytes of noise at 176. Changing one size moves all offsets
// after it.
std::vector<uint8_t> TestIccProfile() {
  // Header, a table of two tags and their data: the media white point and
  // 256 bytes that do not compress (libpng rejects an iCCP chunk whose
  // compressed profile is shorter than about 80 bytes).
  std::vector<uint8_t> profile(432, 0);
  // libpng compares this field with the length it is given and refuses the profile when they
  // differ.
  PutBigEndian32(&profile, 0, static_cast<uint32_t>(profile.size()));
  profile[8] = 2;  // version 2.1
  profile[9] = 0x10;
  std::memcpy(&profile[12], "mntr", 4);  // display device
  std::memcpy(&profile[16], "RGB ", 4);
  std::memcpy(&profile[20], "XYZ ", 4);
  std::memcpy(&profile[36], "acsp", 4);
  // D50 illuminant, as s15.16: 0.9642, 1.0, 0.8249.
  for (std::size_t at : {68, 164}) {
    // Offset 68 is the illuminant in the header; 164 is the white point's value, past the 8 bytes
    // of type and reserved space at 156. 0xF6D6 is 63190, and 63190 / 65536 = 0.9642.
    PutBigEndian32(&profile, at, 0x0000F6D6);
    PutBigEndian32(&profile, at + 4, 0x00010000);
    PutBigEndian32(&profile, at + 8, 0x0000D32D);
  }
  PutBigEndian32(&profile, 128, 2);
  std::memcpy(&profile[132], "wtpt", 4);
  PutBigEndian32(&profile, 136, 156);
  PutBigEndian32(&profile, 140, 20);
  std::memcpy(&profile[144], "test", 4);
  PutBigEndian32(&profile, 148, 176);
  PutBigEndian32(&profile, 152, 256);
  std::memcpy(&profile[156], "XYZ ", 4);
  uint32_t noise = 12345;
  for (std::size_t i = 176; i < profile.size(); ++i) {
    // A fixed seed gives the same profile on every run. The top byte is used because the low bits
    // of such a generator repeat after a few steps.
    noise = noise * 1103515245u + 12345u;
    profile[i] = static_cast<uint8_t>(noise >> 24);
  }
  return profile;
}

std::vector<uint8_t> TestExif() {
  // Little-endian TIFF header, one IFD with Orientation (0x0112), SHORT, 6.
  return {'I',  'I',  42, 0, 8, 0, 0, 0,              //
          1,    0,                                    // one entry
          0x12, 0x01, 3,  0, 1, 0, 0, 0, 6, 0, 0, 0,  //
          0,    0,    0,  0};                         // no next IFD
}

namespace {

// Appends TIFF integers in one byte order.
struct TiffWriter {
  // Must agree with the "II" or "MM" mark at the start of `bytes`.
  bool little;
  std::vector<uint8_t> bytes;

  // Bits above the low 16 are dropped: 42 becomes 2A 00 in little-endian order and 00 2A in
  // big-endian.
  void U16(uint32_t v) {
    for (int i = 0; i < 2; ++i)
      bytes.push_back(static_cast<uint8_t>(v >> (little ? 8 * i : 8 - 8 * i)));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes.push_back(static_cast<uint8_t>(v >> (little ? 8 * i : 24 - 8 * i)));
  }
  // Adds the 12 bytes of one directory entry. The split for a SHORT matters in big-endian order: 6
  // must be stored as 00 06 00 00, since 00 00 00 06 would read as 0.
  void Entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    U16(tag);
    U16(type);
    U32(count);
    if (type == 3 && count == 1) {  // a SHORT sits in the first two bytes
      U16(value);
      U16(0);
    } else {
      U32(value);
    }
  }
};

}  // namespace

std::vector<uint8_t> MakeExif(bool little_endian, int orientation, std::size_t comment_bytes,
                              const std::vector<uint8_t>& thumbnail) {
  TiffWriter w{little_endian, {}};
  w.bytes = {static_cast<uint8_t>(little_endian ? 'I' : 'M'),
             static_cast<uint8_t>(little_endian ? 'I' : 'M')};
  w.U16(42);
  w.U32(8);
  const bool has_exif_ifd = comment_bytes > 0;
  // Offsets are worked out before anything is written, and the writes below must keep to them.
  // With a 20-byte comment IFD0 takes 2 + 24 + 4 = 30 bytes, the Exif IFD starts at 38, the
  // comment at 56, IFD1 at 76 and the thumbnail at 118.
  const uint32_t ifd0_size = 2 + 12 * (has_exif_ifd ? 2 : 1) + 4;
  const uint32_t exif_ifd = 8 + ifd0_size;
  const uint32_t comment = exif_ifd + 2 + 12 + 4;
  uint32_t ifd1 = has_exif_ifd ? comment + static_cast<uint32_t>(comment_bytes) : exif_ifd;
  // TIFF directories begin on an even offset: a 21-byte comment ends at 77, so IFD1 goes to 78.
  ifd1 += ifd1 % 2;
  const uint32_t jpeg = ifd1 + 2 + 3 * 12 + 4;
  w.U16(has_exif_ifd ? 2 : 1);
  w.Entry(0x0112, 3, 1, static_cast<uint32_t>(orientation));
  if (has_exif_ifd) w.Entry(0x8769, 4, 1, exif_ifd);
  // The link to the next directory; 0 ends the chain when there is no IFD1.
  w.U32(thumbnail.empty() ? 0 : ifd1);
  if (has_exif_ifd) {
    w.U16(1);
    w.Entry(0x9286, 7, static_cast<uint32_t>(comment_bytes), comment);
    w.U32(0);
    // "ASCII\0\0\0" and then text, as the tag is defined.
    const char kCode[8] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
    for (std::size_t i = 0; i < comment_bytes; ++i) {
      w.bytes.push_back(i < 8 ? static_cast<uint8_t>(kCode[i])
                              : static_cast<uint8_t>('a' + i % 26));
    }
  }
  if (thumbnail.empty()) return w.bytes;
  // Fills the gap left by the rounding of `ifd1`, at most one zero byte.
  w.bytes.resize(ifd1, 0);
  w.U16(3);
  w.Entry(0x0103, 3, 1, 6);  // Compression: JPEG
  w.Entry(0x0201, 4, 1, jpeg);
  w.Entry(0x0202, 4, 1, static_cast<uint32_t>(thumbnail.size()));
  w.U32(0);
  w.bytes.insert(w.bytes.end(), thumbnail.begin(), thumbnail.end());
  return w.bytes;
}

// Compares byte pairs from just past the two-byte start-of-image marker, without following segment
// lengths. Input shorter than four bytes has no pair to compare and ends in the failure.
std::size_t JpegMarkerAt(const std::vector<uint8_t>& jpeg, uint8_t code) {
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return i;
  }
  ADD_FAILURE() << "no marker " << int{code};
  return 0;
}

// `file` is a copy, so the caller's vector keeps its bytes; `at` may equal the size, which
// appends.
std::vector<uint8_t> Inserted(std::vector<uint8_t> file, std::size_t at,
                              const std::vector<uint8_t>& bytes) {
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
  return file;
}

std::vector<uint8_t> PixelBytes(const Image& image) {
  return std::vector<uint8_t>(image.pixels.get(), image.pixels.get() + image.byte_count());
}

std::vector<uint8_t> EncodedBytes(const std::function<std::vector<std::string>(std::FILE*)>& encode,
                                  std::vector<std::string>* notes) {
  std::FILE* file = std::tmpfile();
  *notes = encode(file);
  // The length is the file position, so `encode` must leave the stream at the end of its output.
  std::vector<uint8_t> bytes(static_cast<std::size_t>(std::ftell(file)));
  std::rewind(file);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
  return bytes;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  // The walk with FTW_DEPTH reports a folder as FTW_DP after its contents, so it is empty by the
  // time rmdir gets it.
  if (type == FTW_DP) {
    rmdir(path);
  } else {
    unlink(path);
  }
  return 0;  // on to the rest, whatever one removal gave
}

// Opens every folder below `path` to its owner, so that a test that took
// permissions away leaves nothing that cannot be removed.
int OpenUp(const char* path, const struct stat* info, int type, struct FTW*) {
  if (type == FTW_D) chmod(path, info->st_mode | S_IRWXU);
  return 0;
}

// The folders of MakeTempFolder, removed with all they hold when the test
// program ends.
class TempFolders {
 public:
  // Two walks are needed: permissions are opened from the top down, then entries are removed from
  // the bottom up. FTW_PHYS keeps both from following symbolic links out of the folder.
  ~TempFolders() {
    for (const std::string& folder : folders_) {
      nftw(folder.c_str(), OpenUp, 16, FTW_PHYS);
      nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
  void Add(const std::string& folder) {
    const std::lock_guard<std::mutex> lock(mutex_);
    folders_.push_back(folder);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> folders_;
};

TempFolders& temp_folders() {
  static TempFolders folders;
  return folders;
}

}  // namespace

std::string MakeTempFolder() {
  std::string pattern = testing::TempDir() + "sepia_tool_XXXXXX";
  TempFolders& folders = temp_folders();  // constructed first, destroyed after the tests
  // mkdtemp replaces the six X in place, so `pattern` holds the real name afterwards; it is
  // registered only once the folder exists.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folders.Add(pattern);
  return pattern;
}

int RunInFolder(const std::string& folder, const std::string& program, const std::string& args,
                std::string* messages) {
  const std::string path = folder + "/.messages";
  // `folder` and `program` stand in single quotes and so may not contain one, while `args` is left
  // for the shell to split. If cd fails nothing is redirected, and ReadFileBytes throws for want
  // of the file.
  const std::string line = "cd '" + folder + "' && '" + program + "' " + args + " >.messages 2>&1";
  const int status = std::system(line.c_str());
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  std::remove(path.c_str());
  messages->assign(bytes.begin(), bytes.end());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sepia
