#include "tone/lanes_avx512.h"
#include "tone/tone_row_vector.h"

namespace sepia {
namespace {

// The AVX-512 lanes with the two multiply-adds, their sum and the bias
// fused into two accumulating multiply-adds of word pairs (vpdpwssd).
struct Avx512Vnni : Avx512 {
  static I DotPairs(I a, I x, I b, I y) {
    return _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(SetInt(kFusedSumBias), a, x), b, y);
  }
};

}  // namespace
}  // namespace sepia

SEPIA_TONE_KERNEL_FUNCTIONS(avx512vnni, Avx512Vnni)
