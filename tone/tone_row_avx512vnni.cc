#include "tone/lanes_avx512.h"
#include "tone/tone_row_vector.h"

namespace sepia {
namespace {

// The AVX-512 lanes with the two multiply-adds and their sum fused into
// one multiply-add of word pairs and one accumulating (vpdpwssd).
struct Avx512Vnni : Avx512 {
  static I DotPairs(I a, I x, I b, I y) {
    return _mm512_dpwssd_epi32(_mm512_madd_epi16(a, x), b, y);
  }
};

}  // namespace
}  // namespace sepia

SEPIA_TONE_KERNEL_FUNCTIONS(avx512vnni, Avx512Vnni)
