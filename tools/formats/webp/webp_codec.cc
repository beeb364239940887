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

WebPBitstreamFeatures Features(const uint8_t* data, std::size_t size) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data, size, &features);
  if (status != VP8_STATUS_OK) {
    throw ImageError(std::string("cannot decode WebP: ") + StatusText(status));
  }
  if (features.has_animation) throw ImageError("animated WebP is not supported");
  return features;
}

struct DemuxDeleter {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

struct MuxDeleter {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};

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
  if (demux == nullptr) return;
  KeepChunk(demux.get(), "ICCP", &image->icc_profile);
  KeepChunk(demux.get(), "EXIF", &image->exif);
  std::vector<uint8_t> xmp;
  KeepChunk(demux.get(), "XMP ", &xmp);
  image->xmp.assign(xmp.begin(), xmp.end());
  // Some writers keep the JPEG prefix in the EXIF chunk.
  static constexpr uint8_t kPrefix[] = {'E', 'x', 'i', 'f', 0, 0};
  if (image->exif.size() >= sizeof(kPrefix) &&
      std::memcmp(image->exif.data(), kPrefix, sizeof(kPrefix)) == 0) {
    image->exif.erase(image->exif.begin(), image->exif.begin() + sizeof(kPrefix));
  }
}

}  // namespace

bool LooksLikeWebp(const uint8_t* data, std::size_t size) {
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

Image DecodeWebp(const uint8_t* data, std::size_t size, const DecodeOptions& options) {
  const WebPBitstreamFeatures features = Features(data, size);
  CheckDeclaredSize(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height),
                    options.max_pixels);
  Image image;
  AllocatePixels(&image, static_cast<uint32_t>(features.width),
                 static_cast<uint32_t>(features.height));
  image.has_alpha = features.has_alpha != 0;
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
  const std::size_t got = std::fread(head, 1, sizeof(head), file);
  const WebPBitstreamFeatures features = Features(head, got);
  // The lossless decoder keeps 32-bit pixels of its own (measured: about
  // 3.3 bytes a pixel); the lossy one a few rows of YUV.
  const uint64_t width = static_cast<uint64_t>(features.width);
  const uint64_t pixels = width * static_cast<uint64_t>(features.height);
  const uint64_t decoder = features.format == 2 ? 5 * pixels : width * 4 * 32;
  return ImageSize{static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height),
                   decoder + (1u << 20)};
}

std::vector<std::string> EncodeWebp(const Image& image, const WebpSettings& settings,
                                    std::FILE* file, const RowsDone& rows_done) {
  if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION) {
    throw ImageError("too large for WebP, whose sides are at most " +
                     std::to_string(WEBP_MAX_DIMENSION) + " pixels");
  }
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw ImageError("cannot encode WebP: library mismatch");
  config.lossless = settings.lossless ? 1 : 0;
  config.quality = settings.lossless ? 75.0f : static_cast<float>(settings.quality);
  config.exact = settings.lossless ? 1 : 0;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw ImageError("cannot encode WebP: library mismatch");
  picture.use_argb = 1;
  picture.width = image.width;
  picture.height = image.height;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (rows_done) {
    // libwebp tells how far it has got in percent; as rows of the image.
    picture.user_data = const_cast<RowsDone*>(&rows_done);
    picture.progress_hook = [](int percent, const WebPPicture* p) {
      ReportRows(*static_cast<const RowsDone*>(p->user_data),
                 static_cast<int32_t>(static_cast<int64_t>(p->height) *
                                      std::clamp(percent, 0, 100) / 100),
                 p->height, 1);
      return 1;
    };
  }
  const int stride = 4 * image.width;
  const bool imported = image.has_alpha
                            ? WebPPictureImportBGRA(&picture, image.pixels.get(), stride)
                            : WebPPictureImportBGRX(&picture, image.pixels.get(), stride);
  const bool encoded = imported && WebPEncode(&config, &picture);
  const WebPEncodingError error = picture.error_code;
  WebPPictureFree(&picture);
  if (!encoded) {
    WebPMemoryWriterClear(&writer);
    throw ImageError(error == VP8_ENC_ERROR_OUT_OF_MEMORY ? "out of memory" : "cannot encode WebP");
  }
  ReportRows(rows_done, image.height, image.height);  // its last report may be short of 100
  WebPData assembled = {writer.mem, writer.size};
  WebPData muxed = {nullptr, 0};
  std::vector<std::string> notes;
  const std::string xmp = WholeXmp(image, &notes);
  const std::string resources = ImageResourcesNote(image, "WebP");
  if (!resources.empty()) notes.push_back(resources);
  const bool metadata = !image.icc_profile.empty() || !image.exif.empty() || !xmp.empty();
  if (metadata) {
    const std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxNew());
    bool ok = mux != nullptr && WebPMuxSetImage(mux.get(), &assembled, 0) == WEBP_MUX_OK;
    auto chunk = [&](const char* fourcc, const void* bytes, std::size_t size) {
      if (!ok || size == 0) return;
      const WebPData data = {static_cast<const uint8_t*>(bytes), size};
      ok = WebPMuxSetChunk(mux.get(), fourcc, &data, 1) == WEBP_MUX_OK;
    };
    chunk("ICCP", image.icc_profile.data(), image.icc_profile.size());
    chunk("EXIF", image.exif.data(), image.exif.size());
    chunk("XMP ", xmp.data(), xmp.size());
    ok = ok && WebPMuxAssemble(mux.get(), &muxed) == WEBP_MUX_OK;
    if (!ok) {
      WebPMemoryWriterClear(&writer);
      WebPDataClear(&muxed);
      throw ImageError("cannot encode WebP: metadata");
    }
  }
  const WebPData& out = metadata ? muxed : assembled;
  const bool written = std::fwrite(out.bytes, 1, out.size, file) == out.size;
  const int saved = errno;
  WebPMemoryWriterClear(&writer);
  WebPDataClear(&muxed);
  if (!written) throw ImageError(std::string("cannot write: ") + std::strerror(saved));
  if (!image.comments.empty() || !image.text.empty()) {
    notes.push_back("WebP output keeps no comments or PNG text; dropped");
  }
  if (const std::string note = PngChunksNote(image, "WebP"); !note.empty()) notes.push_back(note);
  if (image.density) notes.push_back("pixel density dropped, WebP has no place for it");
  return notes;
}

FormatEntry WebpFormat() {
  return {FileFormat::kWebp, "WebP", {".webp"}, LooksLikeWebp, ProbeWebp, DecodeWebp,
          [](const Image& image, const SaveOptions& save, const EncodeContext& context,
             std::FILE* file) {
            return EncodeWebp(image, WebpSettings{save.quality, save.webp_lossless}, file,
                              context.rows_done);
          },
          "lossy or lossless, alpha, still (animation refused); ICC, EXIF, XMP",
          nullptr, nullptr,  // no strips: decoded and encoded whole
          {{"lossless", 0, nullptr, "lossless WebP output: every byte kept",
            [](SaveOptions* save, const char*) { save->webp_lossless = true; }}}};
}

}  // namespace sepia
