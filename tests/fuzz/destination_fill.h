// The bytes a destination image holds before a conversion under test: a
// pattern that the fourth bytes, which no conversion may write, must keep.
#ifndef SEPIA_TESTS_FUZZ_DESTINATION_FILL_H_
#define SEPIA_TESTS_FUZZ_DESTINATION_FILL_H_

#include <cstddef>
#include <cstdint>

namespace sepia {

inline void FillDestination(uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 167 + 13);
}

}  // namespace sepia

#endif  // SEPIA_TESTS_FUZZ_DESTINATION_FILL_H_
