// Binary profiles in PNG text chunks, as ImageMagick writes them under the
// keyword "Raw profile type <name>": a newline, the name, the byte count
// right-aligned in 8 columns, then the bytes as lowercase hexadecimal, 72
// digits a line.
#ifndef SEPIA_TOOLS_METADATA_RAW_PROFILE_H_
#define SEPIA_TOOLS_METADATA_RAW_PROFILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/image.h"

namespace sepia {

// The bytes of a raw profile's `text`; nothing when its count is missing or
// its digits do not give that many bytes. Characters between the digits
// (line breaks, blanks) are skipped; digits of either case are read.
std::optional<std::vector<uint8_t>> DecodeRawProfile(const std::string& text);

// The text of a raw profile named `name` holding `bytes`.
std::string EncodeRawProfile(const std::string& name, const std::vector<uint8_t>& bytes);

// The keyword under which PNG output keeps the image resources or IPTC.
inline constexpr char kRawIptcKey[] = "Raw profile type iptc";

// Takes a text chunk with keyword `key` into `image` when it is a raw
// profile of EXIF ("exif", or "APP1" holding an EXIF segment) or of IPTC
// ("iptc": image resources or IPTC-IIM data; "8bim"); false for other
// chunks. A damaged profile is taken and dropped with a note in
// image->read_notes.
bool TakeRawProfile(const std::string& key, const std::string& text, Image* image);

// The text of the kRawIptcKey chunk for `image`: its image resources, or its
// IPTC-IIM data when it has no block of them. Empty when it has neither.
std::string RawIptcText(const Image& image);

}  // namespace sepia

#endif  // SEPIA_TOOLS_METADATA_RAW_PROFILE_H_
