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

namespace sepia {

// The bytes of a raw profile's `text`; nothing when its count is missing or
// its digits do not give that many bytes. Characters between the digits
// (line breaks, blanks) are skipped; digits of either case are read.
std::optional<std::vector<uint8_t>> DecodeRawProfile(const std::string& text);

// The text of a raw profile named `name` holding `bytes`.
std::string EncodeRawProfile(const std::string& name, const std::vector<uint8_t>& bytes);

// The EXIF block (without "Exif\0\0") of a text chunk with keyword `key`,
// when `key` names a raw EXIF profile ("Raw profile type exif", or "APP1"
// holding an EXIF segment); nothing for other chunks. Empty, with a note in
// `notes`, when the profile is damaged or holds no TIFF structure.
std::optional<std::vector<uint8_t>> RawProfileExif(const std::string& key, const std::string& text,
                                                   std::vector<std::string>* notes);

}  // namespace sepia

#endif  // SEPIA_TOOLS_METADATA_RAW_PROFILE_H_
