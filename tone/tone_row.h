// Row kernels: each converts `count` consecutive pixels with one preset and
// gives the same bytes as ToneRow_C. `preset` is already known to be 0 to 10.
//
// Each has two companions for a strength below full, `amount` already
// known to be 0 to 100: a tone-and-blend kernel, whose colour bytes are
// BlendByte(toned byte, source byte, amount) in one pass (bytes 0-2 only, as
// the plain kernel; in place allowed), and a blend of `count` bytes already
// toned with their source bytes, as BlendRow.
#ifndef SEPIA_TONE_TONE_ROW_H_
#define SEPIA_TONE_TONE_ROW_H_

#include <cstddef>
#include <cstdint>

namespace sepia {

// The strength that gives the toned bytes as they are.
constexpr int kFullAmount = 100;

using ToneRowFn = void (*)(uint8_t* dst, const uint8_t* src, std::size_t count,
                           int preset);
using ToneBlendRowFn = void (*)(uint8_t* dst, const uint8_t* src, std::size_t count,
                                int preset, int amount);
using BlendRowFn = void (*)(uint8_t* toned, const uint8_t* src, std::size_t count, int amount);

// Reference: the conversion step by step, one pixel at a time.
void ToneRow_C(uint8_t* dst, const uint8_t* src, std::size_t count, int preset);
void ToneBlendRow_C(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                    int amount);
void BlendRow_C(uint8_t* toned, const uint8_t* src, std::size_t count, int amount);

// Scalar, with the normalised components from a table; the vector kernels
// use them for the pixels after their last whole vector.
void ToneRow_Table(uint8_t* dst, const uint8_t* src, std::size_t count, int preset);
void ToneBlendRow_Table(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                        int amount);

#if defined(__i386__) || defined(__x86_64__)
#define TONE_HAS_SSE2
#define TONE_HAS_AVX2
#define TONE_HAS_AVX512
void ToneRow_SSE2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset);
void ToneRow_AVX2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset);
void ToneRow_AVX512(uint8_t* dst, const uint8_t* src, std::size_t count, int preset);
void ToneBlendRow_SSE2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                       int amount);
void ToneBlendRow_AVX2(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                       int amount);
void ToneBlendRow_AVX512(uint8_t* dst, const uint8_t* src, std::size_t count, int preset,
                         int amount);
void BlendRow_SSE2(uint8_t* toned, const uint8_t* src, std::size_t count, int amount);
void BlendRow_AVX2(uint8_t* toned, const uint8_t* src, std::size_t count, int amount);
void BlendRow_AVX512(uint8_t* toned, const uint8_t* src, std::size_t count, int amount);
#endif

}  // namespace sepia

#endif  // SEPIA_TONE_TONE_ROW_H_
