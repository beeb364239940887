#include "tools/metadata/raw_profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  if (at == std::string::npos || (at = text.find('\n', at)) == std::string::npos) return {};
  at = text.find_first_not_of(" \n", at);
  if (at == std::string::npos || text[at] < '0' || text[at] > '9') return {};
  char* end = nullptr;
  const unsigned long long count = std::strtoull(text.c_str() + at, &end, 10);
  if (*end != '\n' && *end != ' ') return {};
  at = static_cast<std::size_t>(end - text.c_str());
  if (count > (text.size() - at) / 2) return {};  // two digits a byte
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(count));
  int high = -1;
  for (; at < text.size() && bytes.size() < count; ++at) {
    const int nibble = HexValue(text[at]);
    if (nibble < 0) continue;
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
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
    if (i % 36 == 35 || i + 1 == bytes.size()) text += '\n';
  }
  return text;
}

std::optional<std::vector<uint8_t>> RawProfileExif(const std::string& key, const std::string& text,
                                                   std::vector<std::string>* notes) {
  const bool exif = key == std::string(kKeyPrefix) + "exif";
  if (!exif && key != std::string(kKeyPrefix) + "APP1") return {};
  std::optional<std::vector<uint8_t>> bytes = DecodeRawProfile(text);
  const bool prefixed = bytes && bytes->size() >= sizeof(kExifPrefix) &&
                        std::memcmp(bytes->data(), kExifPrefix, sizeof(kExifPrefix)) == 0;
  if (bytes && prefixed) bytes->erase(bytes->begin(), bytes->begin() + sizeof(kExifPrefix));
  if (!bytes || (!prefixed && !exif) || !IsTiffHeader(bytes->data(), bytes->size())) {
    if (!exif) return {};  // an APP1 profile of something else: kept as text
    notes->push_back("EXIF in the text \"" + key + "\" dropped: it is damaged");
    return std::vector<uint8_t>();
  }
  return bytes;
}

}  // namespace sepia
