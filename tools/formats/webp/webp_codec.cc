/*
 * Reads, probes and writes WebP through libwebp, with pixels held as straight BGRA in an Image.
 * Decoding starts from the header's features, which choose between one direct decode into the
 * image's buffer and a loop that copies the composed canvas of each frame; a demuxer then takes
 * ICC, EXIF and XMP from the same bytes. Encoding first builds a complete WebP in memory, lets a
 * mux rebuild it when there is metadata, and sends the result to the file in one write. Library
 * objects and output buffers have owners that free them, because errors leave as ImageError from
 * many points.
 */
#include "tools/formats/webp/webp_codec.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tools/metadata/photoshop.h"
#include "tools/metadata/png_chunks.h"
#include "tools/metadata/xmp.h"

namespace sepia {
namespace {

// Enough of the file for VP8X, VP8 or VP8L to give the size and flags.
constexpr std::size_t kHeaderBytes = 64;

// Features calls this after ruling out VP8_STATUS_OK, so the default branch never labels a success
// as an error.
const char* StatusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "file is truncated";
    default:
      return "bitstream error";
  }
}

// Reads the header alone, so a prefix of the file is enough as long as it holds the size and
// flags; ProbeWebp relies on that. `features` is returned only after the status check, since it
// starts uninitialised.
WebPBitstreamFeatures Features(const uint8_t* data, std::size_t size) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data, size, &features);
  if (status != VP8_STATUS_OK) {
    throw ImageError(std::string("cannot decode WebP: ") + StatusText(status));
  }
  return features;
}

struct DemuxDeleter {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

struct MuxDeleter {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};

struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

struct AnimEncoderDeleter {
  void operator()(WebPAnimEncoder* encoder) const { WebPAnimEncoderDelete(encoder); }
};

// The ANMF chunks of the WebP `file`, from its start, each chunk's header
// read and its payload skipped.
uint32_t CountFrames(std::FILE* file) {
  // Skips the 12 bytes of "RIFF", the RIFF size and "WEBP", so the first read lands on a chunk
  // header. The seek is absolute: wherever the caller stopped reading does not matter.
  if (std::fseek(file, 12, SEEK_SET) != 0) return 0;
  uint32_t frames = 0;
  for (uint8_t header[8]; std::fread(header, 1, sizeof(header), file) == sizeof(header);) {
    uint32_t payload = 0;  // little-endian
    // Byte 7 is the most significant, so it goes in first: bytes 10 00 00 00 (hexadecimal) give a
    // payload of 16.
    for (int i = 7; i >= 4; --i) payload = payload << 8 | header[i];
    if (std::memcmp(header, "ANMF", 4) == 0) ++frames;
    // RIFF pads odd payloads to an even length: 5 bytes are skipped as 6, 16 as 16. The cast comes
    // before the addition so that, with a 64-bit off_t, a payload of 0xFFFFFFFF does not wrap to
    // 0. A seek beyond the end may succeed; the next header read then comes up short and ends the
    // loop.
    if (fseeko(file, static_cast<off_t>(payload) + (payload & 1), SEEK_CUR) != 0) break;
  }
  return frames;
}

// The frames of an animated WebP, each the whole canvas as libwebp
// composes it, with its duration; the loop count and background.
Image DecodeAnimation(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
  WebPAnimDecoderOptions decoder_options;
  if (!WebPAnimDecoderOptionsInit(&decoder_options)) {
    throw ImageError("cannot decode WebP: library mismatch");
  }
  decoder_options.color_mode = MODE_BGRA;  // straight alpha
  decoder_options.use_threads = 0;
  const WebPData whole = {data, size};
  const std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(
      WebPAnimDecoderNew(&whole, &decoder_options));
  WebPAnimInfo info;
  if (decoder == nullptr || !WebPAnimDecoderGetInfo(decoder.get(), &info)) {
    throw ImageError("cannot decode WebP: damaged animation");
  }
  CheckDeclaredSize(info.canvas_width, info.canvas_height, options.max_pixels);
  Image image;
  // The background's bytes as the ANIM chunk stores them: blue, green, red, alpha.
  image.animation = Animation{info.loop_count, {}};
  // Lowest byte first: a bgcolor of 0x11223344 becomes {0x44, 0x33, 0x22, 0x11}. EncodeAnimation
  // reverses this, so the two loops must change together.
  for (int i = 0; i < 4; ++i) {
    image.animation->background[i] = static_cast<uint8_t>(info.bgcolor >> (8 * i));
  }
  // One flag for the whole animation: a single pixel below 255 in one frame marks them all, and
  // the scan is skipped from then on.
  bool alpha = false;
  int previous = 0;
  for (uint32_t frame = 0; WebPAnimDecoderHasMoreFrames(decoder.get()); ++frame) {
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
      throw ImageError("cannot decode WebP: damaged frame " + std::to_string(frame + 1));
    }
    Image decoded;
    AllocatePixels(&decoded, info.canvas_width, info.canvas_height);
    // The canvas belongs to the decoder, which reuses it for the next frame, so the pixels are
    // copied before the loop goes on.
    std::memcpy(decoded.pixels.get(), canvas, decoded.byte_count());
    for (std::size_t i = 3; i < decoded.byte_count() && !alpha; i += 4) alpha = canvas[i] != 0xFF;
    // libwebp gives the time at which a frame ends, so the duration is the difference from the
    // previous end: timestamps 100 and 150 give 100 ms and 50 ms. A timestamp that goes backwards
    // gives 0 rather than a huge unsigned value.
    decoded.duration_ms = static_cast<uint32_t>(std::max(timestamp - previous, 0));
    previous = timestamp;
    // The first frame becomes `image` itself. The animation data must be copied into it before the
    // move, which replaces everything `image` held; later frames carry no Animation of their own.
    if (frame == 0) {
      decoded.animation = image.animation;
      image = std::move(decoded);
    } else {
      image.later_pages.push_back(std::move(decoded));
    }
    // The total is raised to the frames already decoded if the header declared fewer, so progress
    // never passes its own end.
    ReportRows(options.rows_done, static_cast<int32_t>(frame + 1),
               static_cast<int32_t>(std::max(info.frame_count, frame + 1)), 1);
  }
  // AllocatePixels throws rather than leave null pixels, so null here means that the loop never
  // ran.
  if (image.pixels == nullptr) throw ImageError("cannot decode WebP: an animation of no frames");
  for (Image* page : image.pages()) page->has_alpha = alpha;
  return image;
}

// The frames of `image` (its later pages) encoded as one animation with
// `config`, each frame's duration and the loop count kept; the WebP file in
// `out`, to be freed with WebPDataClear.
void EncodeAnimation(const Image& image, const WebPConfig& config, const RowsDone& rows_done,
                     WebPData* out) {
  WebPAnimEncoderOptions options;
  if (!WebPAnimEncoderOptionsInit(&options)) {
    throw ImageError("cannot encode WebP: library mismatch");
  }
  const std::array<uint8_t, 4>& b = image.animation->background;
  options.anim_params.bgcolor = 0;
  // Packs the four bytes again, the last one highest: {0x44, 0x33, 0x22, 0x11} gives 0x11223344.
  for (int i = 3; i >= 0; --i)
    options.anim_params.bgcolor = options.anim_params.bgcolor << 8 | b[i];
  // The ANIM chunk stores the count in 16 bits: 70000 becomes 65535, while 0 stays 0 and still
  // means for ever.
  options.anim_params.loop_count =
      static_cast<int>(std::min<uint32_t>(image.animation->loops, 65535));
  const std::unique_ptr<WebPAnimEncoder, AnimEncoderDeleter> encoder(
      WebPAnimEncoderNew(image.width, image.height, &options));
  if (encoder == nullptr) throw ImageError("out of memory");
  const std::vector<const Image*> frames = image.pages();
  int timestamp = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Image& frame = *frames[i];
    // Frames are added as whole canvases, without offsets, so each must match the first one, whose
    // size the encoder was created with.
    if (frame.width != image.width || frame.height != image.height) {
      throw ImageError("cannot encode WebP: frames of different sizes");
    }
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) throw ImageError("cannot encode WebP: library mismatch");
    // Keeps the samples as ARGB. Without it the import would convert them to YUV, which loses
    // colour even for a lossless output.
    picture.use_argb = 1;
    picture.width = frame.width;
    picture.height = frame.height;
    // `timestamp` is where this frame starts. The result is stored instead of thrown at once, so
    // the picture is freed on failure too.
    const bool added = WebPPictureImportBGRA(&picture, frame.pixels.get(), 4 * frame.width) &&
                       WebPAnimEncoderAdd(encoder.get(), &picture, timestamp, &config);
    WebPPictureFree(&picture);
    if (!added) {
      throw ImageError(std::string("cannot encode WebP: ") +
                       WebPAnimEncoderGetError(encoder.get()));
    }
    // Start times are running sums: durations of 100 and 50 ms start the frames at 0 and 100 and
    // leave 150 as the end.
    timestamp += static_cast<int>(std::min<uint32_t>(frame.duration_ms, 1 << 24));
    ReportRows(rows_done, static_cast<int32_t>(i + 1), static_cast<int32_t>(frames.size()), 1);
  }
  // A null frame ends the sequence, and its timestamp tells how long the last real frame shows. It
  // must come after the loop and before the assembly.
  if (!WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr) ||
      !WebPAnimEncoderAssemble(encoder.get(), out)) {
    throw ImageError(std::string("cannot encode WebP: ") + WebPAnimEncoderGetError(encoder.get()));
  }
}

// Copies the first chunk named `fourcc`; `out` is left as it was when there is none. The copy is
// made before the iterator is released, and it lets the image outlive the file's bytes.
void KeepChunk(WebPDemuxer* demux, const char* fourcc, std::vector<uint8_t>* out) {
  WebPChunkIterator chunk;
  if (WebPDemuxGetChunk(demux, fourcc, 1, &chunk)) {
    out->assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
}

void KeepMetadata(const uint8_t* data, std::size_t size, Image* image) {
  WebPData whole = {data, size};
  const std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&whole));
  // Metadata is optional here: when the container cannot be parsed, the caller still returns its
  // decoded pixels, with these fields empty.
  if (demux == nullptr) return;
  KeepChunk(demux.get(), "ICCP", &image->icc_profile);
  KeepChunk(demux.get(), "EXIF", &image->exif);
  std::vector<uint8_t> xmp;
  // The trailing space belongs to the name, as a chunk name has four characters. The bytes pass
  // through a vector because Image holds XMP as a string.
  KeepChunk(demux.get(), "XMP ", &xmp);
  image->xmp.assign(xmp.begin(), xmp.end());
  // Some writers keep the JPEG prefix in the EXIF chunk.
  static constexpr uint8_t kPrefix[] = {'E', 'x', 'i', 'f', 0, 0};
  // Image::exif starts at the TIFF structure, so the six prefix bytes are cut off. The size test
  // comes first, to keep the comparison inside a short or empty block.
  if (image->exif.size() >= sizeof(kPrefix) &&
      std::memcmp(image->exif.data(), kPrefix, sizeof(kPrefix)) == 0) {
    image->exif.erase(image->exif.begin(), image->exif.begin() + sizeof(kPrefix));
  }
}

// What an encoding fills, freed whatever happens.
struct EncodedBuffers {
  // Puts the writer into its empty state, so the destructor can clear it even when the encoder
  // throws before writing a byte.
  EncodedBuffers() { WebPMemoryWriterInit(&writer); }
  ~EncodedBuffers() {
    WebPMemoryWriterClear(&writer);
    WebPDataClear(&animated);
    WebPDataClear(&muxed);
  }
  // A copy would hold the same pointers and free them a second time.
  EncodedBuffers(const EncodedBuffers&) = delete;
  EncodedBuffers& operator=(const EncodedBuffers&) = delete;
  WebPMemoryWriter writer;           // a still image
  WebPData animated = {nullptr, 0};  // an animation
  WebPData muxed = {nullptr, 0};     // either with its metadata chunks
};

// A still image of `image` encoded with `config` into `writer`.
void EncodeStill(const Image& image, const WebPConfig& config, const RowsDone& rows_done,
                 WebPMemoryWriter* writer) {
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw ImageError("cannot encode WebP: library mismatch");
  picture.use_argb = 1;
  picture.width = image.width;
  picture.height = image.height;
  // WebPMemoryWrite appends to the WebPMemoryWriter it finds in `custom_ptr`, so the two fields
  // must be set together. The memory stays with the caller's writer and survives WebPPictureFree.
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = writer;
  if (rows_done) {
    // libwebp tells how far it has got in percent; as rows of the image.
    picture.user_data = const_cast<RowsDone*>(&rows_done);
    // libwebp takes a plain function pointer, so the lambda captures nothing and finds the
    // callback through `user_data`. For a height of 600, 50 percent is reported as row 300.
    picture.progress_hook = [](int percent, const WebPPicture* p) {
      ReportRows(
          *static_cast<const RowsDone*>(p->user_data),
          static_cast<int32_t>(static_cast<int64_t>(p->height) * std::clamp(percent, 0, 100) / 100),
          p->height, 1);
      // A zero would make libwebp abort the encoding.
      return 1;
    };
  }
  const int stride = 4 * image.width;
  // BGRX ignores the fourth byte, so an image not marked as having alpha is encoded as opaque
  // whatever that byte holds.
  const bool imported = image.has_alpha
                            ? WebPPictureImportBGRA(&picture, image.pixels.get(), stride)
                            : WebPPictureImportBGRX(&picture, image.pixels.get(), stride);
  const bool encoded = imported && WebPEncode(&config, &picture);
  // The error code is taken before the picture is freed, and the free comes before the throw, so
  // both outcomes release it.
  const WebPEncodingError error = picture.error_code;
  WebPPictureFree(&picture);
  if (!encoded) {
    throw ImageError(error == VP8_ENC_ERROR_OUT_OF_MEMORY ? "out of memory" : "cannot encode WebP");
  }
  ReportRows(rows_done, image.height, image.height);  // its last report may be short of 100
}

}  // namespace

// The length is tested first because the comparisons read up to byte 11. Bytes 4 to 7, the RIFF
// size, are not examined.
bool LooksLikeWebp(const uint8_t* data, std::size_t size) {
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

Image DecodeWebp(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
  const WebPBitstreamFeatures features = Features(data, size);
  // WebPDecodeBGRAInto handles still images only, so animations take their own path, with their
  // own size check.
  if (features.has_animation) {
    Image image = DecodeAnimation(data, size, options);
    KeepMetadata(data, size, &image);
    return image;
  }
  // Comes before AllocatePixels, so a header that declares too much fails without a buffer of that
  // size.
  CheckDeclaredSize(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height),
                    options.max_pixels);
  Image image;
  AllocatePixels(&image, static_cast<uint32_t>(features.width),
                 static_cast<uint32_t>(features.height));
  image.has_alpha = features.has_alpha != 0;
  // Rows follow each other without gaps, as Image requires: a width of 100 gives a stride of 400
  // bytes.
  const std::size_t stride = 4 * static_cast<std::size_t>(image.width);
  if (WebPDecodeBGRAInto(data, size, image.pixels.get(), image.byte_count(),
                         static_cast<int>(stride)) == nullptr) {
    throw ImageError("cannot decode WebP: damaged image data");
  }
  KeepMetadata(data, size, &image);
  ReportRows(options.rows_done, image.height, image.height);
  return image;
}

ImageSize ProbeWebp(std::FILE* file) {
  uint8_t head[kHeaderBytes];
  // A short read is no error in itself: a small file passes just the bytes it has, and Features
  // decides whether they suffice.
  const std::size_t got = std::fread(head, 1, sizeof(head), file);
  const WebPBitstreamFeatures features = Features(head, got);
  // The lossless decoder keeps 32-bit pixels of its own (measured: about
  // 3.3 bytes a pixel); the lossy one a few rows of YUV.
  const uint64_t width = static_cast<uint64_t>(features.width);
  const uint64_t pixels = width * static_cast<uint64_t>(features.height);
  // Format 2 is lossless. For 1000 x 800 pixels it is charged 4,000,000 bytes, any other format
  // 128,000, and 1 MiB is added to either. The arithmetic is in 64 bits.
  const uint64_t decoder = features.format == 2 ? 5 * pixels : width * 4 * 32;
  ImageSize size{static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height),
                 decoder + (1u << 20)};
  if (features.has_animation) {
    // Every frame is held as a whole canvas, and the decoder keeps two more.
    const uint64_t canvas = 4 * pixels;
    // CountFrames moves the file position, so the caller must rewind before reading on. At least
    // one page is assumed, which also keeps `pages - 1` below from wrapping.
    size.pages = std::max<uint32_t>(CountFrames(file), 1);
    // Three frames of 1000 x 800 give 2 x 3,200,000 = 6,400,000 bytes; the first frame is not part
    // of this field.
    size.later_pages_bytes = (size.pages - 1) * canvas;
    size.work_bytes += 2 * canvas;
  }
  return size;
}

std::vector<std::string> EncodeWebp(const Image& image, const WebpSettings& settings,
                                    std::FILE* file, const RowsDone& rows_done) {
  // Checks the first image's sides; EncodeAnimation holds the later frames to the same size.
  if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION) {
    throw ImageError("too large for WebP, whose sides are at most " +
                     std::to_string(WEBP_MAX_DIMENSION) + " pixels");
  }
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw ImageError("cannot encode WebP: library mismatch");
  config.lossless = settings.lossless ? 1 : 0;
  // In lossless mode libwebp reads quality as compression effort, so the user's setting, meant for
  // lossy output, is not applied.
  config.quality = settings.lossless ? 75.0f : static_cast<float>(settings.quality);
  // Without this, libwebp may change the colour under fully transparent pixels, and lossless would
  // no longer keep every byte.
  config.exact = settings.lossless ? 1 : 0;
  EncodedBuffers buffers;
  if (image.animation) {
    EncodeAnimation(image, config, rows_done, &buffers.animated);
  } else {
    EncodeStill(image, config, rows_done, &buffers.writer);
  }
  // A view that owns nothing: `buffers` keeps the memory and must outlive both this and the mux.
  WebPData assembled =
      image.animation ? buffers.animated : WebPData{buffers.writer.mem, buffers.writer.size};
  WebPData& muxed = buffers.muxed;
  std::vector<std::string> notes;
  const std::string xmp = WholeXmp(image, &notes);
  const std::string resources = ImageResourcesNote(image, "WebP");
  if (!resources.empty()) notes.push_back(resources);
  const bool metadata = !image.icc_profile.empty() || !image.exif.empty() || !xmp.empty();
  if (metadata) {
    // The 0 tells the mux not to copy, so it refers to the encoded bytes directly. An animation is
    // parsed as a complete file to keep its frames; a still image is set into an empty mux.
    const std::unique_ptr<WebPMux, MuxDeleter> mux(image.animation ? WebPMuxCreate(&assembled, 0)
                                                                   : WebPMuxNew());
    bool ok = mux != nullptr &&
              (image.animation || WebPMuxSetImage(mux.get(), &assembled, 0) == WEBP_MUX_OK);
    // Does nothing for empty data or once a step has failed, so one test of `ok` after the
    // assembly covers them all.
    auto chunk = [&](const char* fourcc, const void* bytes, std::size_t size) {
      if (!ok || size == 0) return;
      const WebPData data = {static_cast<const uint8_t*>(bytes), size};
      ok = WebPMuxSetChunk(mux.get(), fourcc, &data, 1) == WEBP_MUX_OK;
    };
    chunk("ICCP", image.icc_profile.data(), image.icc_profile.size());
    chunk("EXIF", image.exif.data(), image.exif.size());
    chunk("XMP ", xmp.data(), xmp.size());
    ok = ok && WebPMuxAssemble(mux.get(), &muxed) == WEBP_MUX_OK;
    if (!ok) throw ImageError("cannot encode WebP: metadata");
  }
  const WebPData& out = metadata ? muxed : assembled;
  const bool written = std::fwrite(out.bytes, 1, out.size, file) == out.size;
  // Building the message may change errno, so it is saved straight after the write.
  const int saved = errno;
  if (!written) throw ImageError(std::string("cannot write: ") + std::strerror(saved));
  if (!image.comments.empty() || !image.text.empty()) {
    notes.push_back("WebP output keeps no comments or PNG text; dropped");
  }
  if (const std::string note = PngChunksNote(image, "WebP"); !note.empty()) notes.push_back(note);
  if (image.density) notes.push_back("pixel density dropped, WebP has no place for it");
  return notes;
}

FormatEntry WebpFormat() {
  // The values are matched to FormatEntry's fields by position, so a null for something WebP lacks
  // has to stay in its place.
  return {FileFormat::kWebp,
          "WebP",
          {".webp"},
          LooksLikeWebp,
          ProbeWebp,
          DecodeWebp,
          [](const Image& image, const SaveOptions& save, const EncodeContext& context,
             std::FILE* file) {
            return EncodeWebp(image, WebpSettings{save.quality, save.webp_lossless}, file,
                              context.rows_done);
          },
          "lossy or lossless, alpha, animated (every frame, its duration, the loop count); "
          "ICC, EXIF, XMP",
          nullptr,
          nullptr,  // no strips: decoded and encoded whole
          {{"lossless", 0, nullptr, "lossless WebP output: every byte kept",
            [](SaveOptions* save, const char*) { save->webp_lossless = true; }}},
          Sequence::kAnimation};
}

}  // namespace sepia
