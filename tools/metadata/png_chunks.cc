/*
 * Gathers the names of the PNG values that are set, in a fixed order, into a single note.
 */
#include "tools/metadata/png_chunks.h"

namespace sepia {

std::string PngChunksNote(const Image& image, const std::string& format) {
  std::string names;
  const auto add = [&](bool present, const char* name) {
    // The comma goes before each name but the first: tIME and bKGD give "tIME, bKGD".
    if (present) names += (names.empty() ? "" : ", ") + std::string(name);
  };
  add(image.modified.has_value(), "tIME");
  add(image.png_colour.gamma.has_value(), "gAMA");
  add(image.png_colour.chromaticities.has_value(), "cHRM");
  add(image.png_colour.background.has_value(), "bKGD");
  if (names.empty()) return "";
  return "PNG chunks dropped, " + format + " has no place for them: " + names;
}

}  // namespace sepia
