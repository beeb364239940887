// The ICC profile an image keeps from its input, checked against what the
// tool writes: RGB, whatever the input held.
#ifndef SEPIA_TOOLS_METADATA_ICC_PROFILE_H_
#define SEPIA_TOOLS_METADATA_ICC_PROFILE_H_

#include "tools/image.h"

namespace sepia {

// Drops a grey profile (colour space "GRAY" in its header) from `image`,
// with a note in image->read_notes: it cannot describe the RGB pixels every
// output holds. Profiles of other colour spaces are kept as they are.
void DropGreyIccProfile(Image* image);

}  // namespace sepia

#endif  // SEPIA_TOOLS_METADATA_ICC_PROFILE_H_
