/*
 * Passes on the bytes kept from behind a JPEG's end, or words the note that they were lost. Both
 * notes share Describe, and an image without a trailer yields neither output nor note.
 */
#include "tools/formats/jpeg/jpeg_trailer.h"

#include <cerrno>
#include <cstring>

namespace sepia {
namespace {

// "the 1234 bytes after the JPEG's end (...)".
std::string Describe(const JpegTrailer& trailer) {
  return "the " + std::to_string(trailer.bytes.size()) + " bytes after the JPEG's end" +
         (trailer.multi_picture ? " (the other pictures of a multi-picture file)" : "");
}

}  // namespace

bool IsMultiPictureIndex(const uint8_t* data, std::size_t size) {
  // The NUL is part of the four-byte tag, hence memcmp with a length; the size test keeps it from
  // reading past a shorter segment.
  return size >= 4 && std::memcmp(data, "MPF\0", 4) == 0;
}

void AppendJpegTrailer(const Image& image, std::FILE* file, std::vector<std::string>* notes) {
  const JpegTrailer& trailer = image.jpeg_trailer;
  if (trailer.bytes.empty()) return;
  if (std::fwrite(trailer.bytes.data(), 1, trailer.bytes.size(), file) != trailer.bytes.size()) {
    throw ImageError(std::string("cannot write: ") + std::strerror(errno));
  }
  // Reached only after a complete write, so the note never claims bytes that failed.
  notes->push_back(Describe(trailer) + " kept as they were, untoned" +
                   (trailer.multi_picture ? "; its picture index (MPF) dropped" : ""));
}

std::string DroppedTrailerNote(const Image& image) {
  if (image.jpeg_trailer.bytes.empty()) return "";
  return Describe(image.jpeg_trailer) + " dropped: only a JPEG output keeps them";
}

}  // namespace sepia
