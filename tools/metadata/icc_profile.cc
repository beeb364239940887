/*
 * Compares four bytes of the profile's header and, on a match, empties the profile and leaves a
 * note for the user.
 */
#include "tools/metadata/icc_profile.h"

#include <cstring>

namespace sepia {

void DropGreyIccProfile(Image* image) {
  constexpr std::size_t kColourSpace = 16;  // the data colour space in the header
  const std::vector<uint8_t>& profile = image->icc_profile;
  // The size is tested first, so an empty or cut-off profile is kept and not read past its end.
  if (profile.size() < kColourSpace + 4 ||
      std::memcmp(profile.data() + kColourSpace, "GRAY", 4) != 0) {
    return;
  }
  image->icc_profile.clear();
  image->read_notes.push_back(
      "grey ICC profile dropped: the output is RGB, which it cannot "
      "describe");
}

}  // namespace sepia
