// Strength below full: a blend of toned bytes with their source bytes.
#ifndef SEPIA_TONE_TONE_BLEND_H_
#define SEPIA_TONE_TONE_BLEND_H_

#include <cstddef>
#include <cstdint>

#include "tone/tone_row.h"

namespace sepia {

// The byte at strength `amount` (0 to 100) from toned byte t and source
// byte s: (t * amount + s * (100 - amount) + 50) / 100, rounded down. At 100
// it is t, at 0 it is s, and it is s wherever t equals s.
constexpr uint8_t BlendByte(uint8_t t, uint8_t s, int amount) {
  return static_cast<uint8_t>((t * amount + s * (100 - amount) + 50) / 100);
}

// Replaces each of `count` bytes of `toned` by BlendByte(toned[i], src[i],
// amount), for any bytes: on pixels whose fourth byte is the same in both
// buffers it leaves that byte as it is. `toned` may equal `src`; otherwise
// they must not overlap. `amount` is already known to be 0 to 100. With the
// widest kernel the processor has.
void BlendRow(uint8_t* toned, const uint8_t* src, std::size_t count, int amount);

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_BLEND_H_
