/*
 * Takes an animated PNG apart and supplies the pieces for showing and writing one. ReadApng walks
 * the chunks once, gathering each frame's placement and compressed data; FramePng wraps one frame
 * as a standalone PNG, and DrawFrame puts its decoded pixels on a canvas that the caller carries
 * from frame to frame. Disposal is left to the caller, with ClearFrame for the clearing kind. The
 * drawing functions do no bounds checks of their own: they rely on FrameOf having rejected frames
 * outside the canvas.
 */
#include "tools/formats/png/apng.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace sepia {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more would run
  // into the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Put32(uint32_t value, std::vector<uint8_t>* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void Put16(uint16_t value, std::vector<uint8_t>* out) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

// A whole chunk: length, type, data, CRC.
void PutChunk(const char* type, const uint8_t* data, std::size_t size, std::vector<uint8_t>* out) {
  Put32(static_cast<uint32_t>(size), out);
  // The CRC covers type and data but not the length, so its start is marked after the length is
  // written.
  const std::size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data, data + size);
  Put32(static_cast<uint32_t>(crc32(0, out->data() + start, static_cast<uInt>(size + 4))), out);
}

[[noreturn]] void Damaged(const std::string& what) {
  throw ImageError("cannot decode APNG: " + what);
}

// The chunks of a PNG file in order, each checked to lie inside it.
class Chunks {
 public:
  Chunks(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Steps to the next chunk; false at the end of the file.
  bool Next() {
    if (at_ >= size_) return false;
    // Twelve bytes are the least a chunk takes: length, type and CRC of four each. The test above
    // keeps the subtraction from wrapping.
    if (size_ - at_ < 12) Damaged("file is truncated");
    length_ = Get32(data_ + at_);
    // Compares with the room left instead of adding to at_, so a huge length cannot overflow. With
    // 12 bytes left, a length of 1 already fails.
    if (length_ > 0x7FFFFFFFu || size_ - at_ - 12 < length_) Damaged("file is truncated");
    type_ = data_ + at_ + 4;
    body_ = at_ + 8;
    at_ += 12 + std::size_t{length_};
    return true;
  }

  bool Is(const char* type) const { return std::memcmp(type_, type, 4) == 0; }
  const uint8_t* data() const { return data_ + body_; }
  uint32_t length() const { return length_; }
  bool CrcHolds() const {
    return Get32(data() + length_) ==
           static_cast<uint32_t>(crc32(0, type_, static_cast<uInt>(length_) + 4));
  }
  // The whole chunk, from its length to its CRC.
  const uint8_t* whole() const { return data_ + body_ - 8; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  // Starts behind the signature, which is skipped without being compared.
  std::size_t at_ = sizeof(kSignature);
  uint32_t length_ = 0;
  const uint8_t* type_ = nullptr;
  std::size_t body_ = 0;
};

// The frame an fcTL chunk describes, checked against the canvas.
ApngFrame FrameOf(const uint8_t* c, uint32_t canvas_width, uint32_t canvas_height) {
  ApngFrame frame;
  frame.width = Get32(c + 4);
  frame.height = Get32(c + 8);
  frame.x = Get32(c + 12);
  frame.y = Get32(c + 16);
  const uint16_t numerator = Get16(c + 20);
  const uint16_t denominator = Get16(c + 22) == 0 ? 100 : Get16(c + 22);  // 0 means 1/100 s
  // Rounds to the nearest millisecond: 1/30 s gives (1000 + 15) / 30 = 33. The largest numerator,
  // 65535, still fits 32 bits.
  frame.duration_ms = (numerator * 1000u + denominator / 2) / denominator;
  frame.dispose = c[24];
  frame.blend = c[25];
  // The sums are made in 64 bits, since an offset near 2^32 would wrap in 32 and pass as inside.
  if (frame.width == 0 || frame.height == 0 || uint64_t{frame.x} + frame.width > canvas_width ||
      uint64_t{frame.y} + frame.height > canvas_height) {
    Damaged("a frame outside the canvas");
  }
  if (frame.dispose > 2 || frame.blend > 1) Damaged("a frame of an unknown kind");
  return frame;
}

}  // namespace

bool IsApng(const uint8_t* data, std::size_t size) {
  if (size < sizeof(kSignature)) return false;
  try {
    for (Chunks chunks(data, size); chunks.Next();) {
      // An acTL after the first IDAT does not count, so the walk ends here and the file is treated
      // as a still.
      if (chunks.Is("IDAT")) return false;
      if (chunks.Is("acTL")) return true;
    }
  } catch (const ImageError&) {
    // Damage before the image data: the PNG decoder says what it is.
  }
  return false;
}

ApngFile ReadApng(const uint8_t* data, std::size_t size) {
  ApngFile file;
  uint32_t canvas_width = 0, canvas_height = 0;
  uint32_t next_sequence = 0;
  bool seen_idat = false;
  // Points into file.frames, whose push_back may move the elements; it is set again after each
  // one.
  ApngFrame* open = nullptr;  // the frame whose data chunks come next
  for (Chunks chunks(data, size); chunks.Next();) {
    const uint8_t* c = chunks.data();
    const uint32_t n = chunks.length();
    const bool animation_chunk = chunks.Is("fcTL") || chunks.Is("fdAT");
    if (animation_chunk && !chunks.CrcHolds()) Damaged("a damaged frame chunk");
    // fcTL and fdAT share one count from 0, while IDAT has no number: fcTL 0, IDAT, fcTL 1, fdAT
    // 2. The length is tested first so that Get32 stays inside the chunk's data.
    if (animation_chunk && (n < 4 || Get32(c) != next_sequence++)) {
      Damaged("frame chunks out of order");
    }
    if (chunks.Is("IHDR") && n == 13) {
      file.ihdr.assign(c, c + 13);
      canvas_width = Get32(c);
      canvas_height = Get32(c + 4);
    } else if (chunks.Is("acTL") && n == 8) {
      // The first four bytes, the declared number of frames, are passed over: frames are counted
      // by their fcTL chunks.
      file.plays = Get32(c + 4);
    } else if ((chunks.Is("PLTE") || chunks.Is("tRNS")) && !seen_idat) {
      file.palette_chunks.insert(file.palette_chunks.end(), chunks.whole(),
                                 chunks.whole() + 12 + n);
    } else if (chunks.Is("fcTL")) {
      // Needs IHDR before it, because FrameOf checks the frame against the canvas size.
      if (n != 26 || file.ihdr.empty()) Damaged("a damaged frame control chunk");
      if (open != nullptr && open->data.empty()) Damaged("a frame without image data");
      file.frames.push_back(FrameOf(c, canvas_width, canvas_height));
      open = &file.frames.back();
    } else if (chunks.Is("IDAT")) {
      // Settled at the first IDAT: an fcTL before it makes the still image frame 0, otherwise the
      // IDAT data belongs to no frame and is not kept.
      if (!seen_idat) file.default_image_is_frame = open != nullptr;
      seen_idat = true;
      if (open != nullptr && file.frames.size() == 1 && file.default_image_is_frame) {
        open->data.insert(open->data.end(), c, c + n);
      }
    } else if (chunks.Is("fdAT")) {
      if (open == nullptr || !seen_idat) Damaged("frame data without its control chunk");
      // Skips the sequence number, leaving a bare piece of the zlib stream; a frame's pieces are
      // joined in file order.
      open->data.insert(open->data.end(), c + 4, c + n);
    } else if (chunks.Is("IEND")) {
      break;
    }
  }
  if (file.frames.empty()) Damaged("no frames");
  // The loop checks a frame's data only when the next fcTL arrives, so the last frame is checked
  // here.
  if (file.frames.back().data.empty()) Damaged("a frame without image data");
  if (file.default_image_is_frame &&
      (file.frames[0].x != 0 || file.frames[0].y != 0 || file.frames[0].width != canvas_width ||
       file.frames[0].height != canvas_height)) {
    Damaged("a first frame that does not fill the canvas");
  }
  return file;
}

std::vector<uint8_t> FramePng(const ApngFile& file, const ApngFrame& frame) {
  std::vector<uint8_t> png(std::begin(kSignature), std::end(kSignature));
  std::vector<uint8_t> ihdr;
  Put32(frame.width, &ihdr);
  Put32(frame.height, &ihdr);
  // Keeps IHDR's last five bytes, such as bit depth and colour type, which all frames share; only
  // the size differs.
  ihdr.insert(ihdr.end(), file.ihdr.begin() + 8, file.ihdr.end());
  PutChunk("IHDR", ihdr.data(), ihdr.size(), &png);
  png.insert(png.end(), file.palette_chunks.begin(), file.palette_chunks.end());
  // The CRC is computed afresh, so a damaged fdAT must be caught by ReadApng's check: the decoder
  // sees a matching one.
  PutChunk("IDAT", frame.data.data(), frame.data.size(), &png);
  PutChunk("IEND", nullptr, 0, &png);
  return png;
}

// `pixels` must have exactly the frame's width and height, as its rows are stepped by frame.width.
void DrawFrame(const ApngFrame& frame, const Image& pixels, Image* canvas) {
  const std::size_t canvas_stride = 4 * static_cast<std::size_t>(canvas->width);
  for (uint32_t y = 0; y < frame.height; ++y) {
    const uint8_t* s = pixels.pixels.get() + 4 * static_cast<std::size_t>(frame.width) * y;
    uint8_t* d = canvas->pixels.get() + canvas_stride * (frame.y + y) + 4 * std::size_t{frame.x};
    if (frame.blend == 0) {
      std::memcpy(d, s, 4 * std::size_t{frame.width});
      continue;
    }
    for (uint32_t x = 0; x < frame.width; ++x, s += 4, d += 4) {
      // Straight alpha over straight alpha, in units of 1/255^2, rounded.
      const uint32_t u = s[3] * 255u, v = d[3] * (255u - s[3]), w = u + v;
      // Both pixels are fully transparent; the division below would be by zero.
      if (w == 0) {
        std::memset(d, 0, 4);
        continue;
      }
      for (int i = 0; i < 3; ++i) d[i] = static_cast<uint8_t>((s[i] * u + d[i] * v + w / 2) / w);
      d[3] = static_cast<uint8_t>((w + 127) / 255);
    }
  }
}

void ClearFrame(const ApngFrame& frame, Image* canvas) {
  const std::size_t canvas_stride = 4 * static_cast<std::size_t>(canvas->width);
  for (uint32_t y = 0; y < frame.height; ++y) {
    std::memset(canvas->pixels.get() + canvas_stride * (frame.y + y) + 4 * std::size_t{frame.x}, 0,
                4 * std::size_t{frame.width});
  }
}

std::vector<uint8_t> AnimationControl(uint32_t frames, uint32_t plays) {
  std::vector<uint8_t> data;
  Put32(frames, &data);
  Put32(plays, &data);
  return data;
}

std::vector<uint8_t> WholeFrameControl(uint32_t sequence, uint32_t width, uint32_t height,
                                       uint32_t duration_ms) {
  std::vector<uint8_t> data;
  Put32(sequence, &data);
  Put32(width, &data);
  Put32(height, &data);
  Put32(0, &data);  // x
  Put32(0, &data);  // y
  // Milliseconds where they fit 16 bits, else hundredths of a second.
  const bool fine = duration_ms <= 0xFFFF;
  // 40 ms is stored as 40/1000 and 70000 ms as 7000/100. The coarse form drops what is below 10 ms
  // and stops at 655350 ms.
  Put16(static_cast<uint16_t>(fine ? duration_ms : std::min<uint32_t>(duration_ms / 10, 0xFFFF)),
        &data);
  Put16(fine ? 1000 : 100, &data);
  data.push_back(0);  // dispose: none
  data.push_back(0);  // blend: replace
  return data;
}

}  // namespace sepia
