/*
 * Converts profiles between bytes and the hex text that holds them in PNG. TakeRawProfile chooses
 * by the key, decodes the text and stores the bytes as EXIF or, through SetIptcProfile, as IPTC.
 * It returns true once the text is dealt with, even if only by a note that it is damaged, and
 * false when the text is not such a profile. RawIptcText goes the other way, from the image's
 * fields to text.
 */
#include "tools/metadata/raw_profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/metadata/photoshop.h"
#include "tools/metadata/tiff_ifd.h"

namespace sepia {
namespace {

constexpr char kKeyPrefix[] = "Raw profile type ";
constexpr uint8_t kExifPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> DecodeRawProfile(const std::string& text) {
  // The name's line, then the count.
  std::size_t at = text.find_first_not_of('\n');
  // The name's line is skipped unread: "\niptc\n       3\n414243\n" gives the bytes 0x41, 0x42,
  // 0x43.
  if (at == std::string::npos || (at = text.find('\n', at)) == std::string::npos) return {};
  at = text.find_first_not_of(" \n", at);
  // A digit is required because strtoull would also take a sign, and turn "-1" into a huge count.
  if (at == std::string::npos || text[at] < '0' || text[at] > '9') return {};
  char* end = nullptr;
  const unsigned long long count = std::strtoull(text.c_str() + at, &end, 10);
  if (*end != '\n' && *end != ' ') return {};
  at = static_cast<std::size_t>(end - text.c_str());
  // Tested before the reserve, so that a false count cannot ask for huge memory. One too large for
  // strtoull comes back as its maximum and fails here as well.
  if (count > (text.size() - at) / 2) return {};  // two digits a byte
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(count));
  int high = -1;
  for (; at < text.size() && bytes.size() < count; ++at) {
    const int nibble = HexValue(text[at]);
    // Line breaks and other characters are passed over, even between the two digits of a byte, as
    // `high` is kept.
    if (nibble < 0) continue;
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  // Too few digits fail; those beyond the count are ignored.
  if (bytes.size() != count) return {};
  return bytes;
}

std::string EncodeRawProfile(const std::string& name, const std::vector<uint8_t>& bytes) {
  char count[32];
  std::snprintf(count, sizeof(count), "%8zu", bytes.size());
  std::string text = "\n" + name + "\n" + count + "\n";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
    // 36 bytes make a line of 72 digits. The last line is ended once, even when it is full.
    if (i % 36 == 35 || i + 1 == bytes.size()) text += '\n';
  }
  return text;
}

bool TakeRawProfile(const std::string& key, const std::string& text, Image* image) {
  if (key.rfind(kKeyPrefix, 0) != 0) return false;
  const std::string name = key.substr(sizeof(kKeyPrefix) - 1);
  const bool exif = name == "exif";
  const bool iptc = name == "iptc" || name == "8bim";
  if (!exif && !iptc && name != "APP1") return false;
  std::optional<std::vector<uint8_t>> bytes = DecodeRawProfile(text);
  if (bytes && iptc) {
    SetIptcProfile(std::move(*bytes), image);
    return true;
  }
  const bool prefixed = bytes && bytes->size() >= sizeof(kExifPrefix) &&
                        std::memcmp(bytes->data(), kExifPrefix, sizeof(kExifPrefix)) == 0;
  if (prefixed) bytes->erase(bytes->begin(), bytes->begin() + sizeof(kExifPrefix));
  // Under "exif" the prefix may be absent; under "APP1" it is required, as that name also covers
  // other data.
  if (bytes && (prefixed || exif) && IsTiffHeader(bytes->data(), bytes->size())) {
    // EXIF the image already has wins, and the text still counts as taken.
    if (image->exif.empty()) image->exif = std::move(*bytes);
    return true;
  }
  if (!exif && !iptc) return false;  // an APP1 profile of something else: kept as text
  image->read_notes.push_back((exif ? "EXIF" : "IPTC") + std::string(" in the text \"") + key +
                              "\" dropped: it is damaged");
  return true;
}

std::string RawIptcText(const Image& image) {
  // Bare IPTC data and a block can share the name "iptc", as SetIptcProfile tells them apart by
  // the leading "8BIM".
  const std::vector<uint8_t> bytes = image.photoshop.empty() ? image.iptc : ImageResourcesOf(image);
  return bytes.empty() ? "" : EncodeRawProfile("iptc", bytes);
}

}  // namespace sepia
