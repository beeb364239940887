/*
 * Mixes source bytes back into toned ones in place, bytewise or through the selected kernel.
 */
#include "tone/tone_blend.h"

#include "tone/tone_kernels.h"

namespace sepia {

void BlendRow_C(uint8_t* toned, const uint8_t* src, std::size_t count, int amount) {
  // Toned 200, source 100, amount 25: 12550 / 100 stores 125.
  for (std::size_t i = 0; i < count; ++i) toned[i] = BlendByte(toned[i], src[i], amount);
}

void BlendRow(uint8_t* toned, const uint8_t* src, std::size_t count, int amount) {
  BestToneKernel().functions->blend(toned, src, count, amount);
}

}  // namespace sepia
