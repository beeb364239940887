// Row kernels: each converts `count` consecutive pixels with one preset and
// gives the same bytes as ToneRow_C. `preset` is already known to be 0 to 10.
#ifndef SEPIA_TONE_TONE_ROW_H_
#define SEPIA_TONE_TONE_ROW_H_

#include <cstddef>
#include <cstdint>

namespace sepia {

using ToneRowFn = void (*)(uint8_t* dst, const uint8_t* src, std::size_t count,
                           int preset);

// Reference: the conversion step by step, one pixel at a time.
void ToneRow_C(uint8_t* dst, const uint8_t* src, std::size_t count, int preset);

// Scalar, with the normalised components from a table; the vector kernels
// use it for the pixels after their last whole vector.
void ToneRow_Table(uint8_t* dst, const uint8_t* src, std::size_t count, int preset);

#if defined(__i386__) || defined(__x86_64__)
#define TONE_HAS_SSE2
#define TONE_HAS_AVX2
void ToneRow_SSE2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset);
void ToneRow_AVX2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset);
#endif

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_ROW_H_
