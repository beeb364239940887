/*
 * Instantiates the shared row and blend templates over the AVX-512 lanes.
 */
#include "tone/lanes_avx512.h"
#include "tone/tone_row_vector.h"

// The name must match its kernel list row to link.
SEPIA_TONE_KERNEL_FUNCTIONS(avx512, Avx512)
