// Typed values read from the front of a fuzzer's input. Past its end every
// value reads as zero, so that any input, however short, is a whole case.
#ifndef SEPIA_TESTS_FUZZ_FUZZ_INPUT_H_
#define SEPIA_TESTS_FUZZ_FUZZ_INPUT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "host/fp_state.h"

namespace sepia {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // The next sizeof(T) bytes as a T, little-endian, any bit pattern.
  template <typename T>
  T Take() {
    static_assert(std::is_trivially_copyable<T>::value, "raw bytes");
    T value{};
    TakeBytes(&value, sizeof(value));
    return value;
  }

  // Copies the next `size` bytes to `out`, zeros past the end of the input.
  void TakeBytes(void* out, std::size_t size) {
    const std::size_t n = std::min(size, size_);
    if (n > 0) std::memcpy(out, data_, n);
    std::memset(static_cast<uint8_t*>(out) + n, 0, size - n);
    data_ += n;
    size_ -= n;
  }

  // Fills `out` with what is left of the input, repeated as often as needed;
  // zeros when nothing is left.
  void FillWithRest(uint8_t* out, std::size_t size) const {
    for (std::size_t i = 0; i < size; ++i) out[i] = size_ == 0 ? 0 : data_[i % size_];
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
};

// A width or height for a fuzzed image: zero and negative values are kept
// (they must convert nothing); positive ones are folded into 1..limit so
// that the buffers stay small.
inline int32_t FoldImageSide(int32_t raw, int32_t limit) {
  return raw > 0 ? 1 + (raw - 1) % limit : raw;
}

// A caller's floating-point state from four input bytes: the x87 default,
// and an MXCSR with every exception masked and whatever `bits` say about
// rounding, flush-to-zero, denormals-are-zero and the sticky flags.
inline FpState HostileFpState(uint32_t bits) {
  constexpr uint32_t kMxcsrDefault = 0x1F80;  // round to nearest, all masked
  constexpr uint32_t kMxcsrFree = 0x6000 | 0x8000 | 0x0040 | 0x003F;
  return {0x037F, kMxcsrDefault | (bits & kMxcsrFree)};
}

// The state a program starts in.
constexpr FpState kDefaultFpState{0x037F, 0x1F80};

}  // namespace sepia

#endif  // SEPIA_TESTS_FUZZ_FUZZ_INPUT_H_
