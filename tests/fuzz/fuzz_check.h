// Stops a fuzz run with a message when a result is wrong, so that libFuzzer
// keeps the input that showed it.
#ifndef SEPIA_TESTS_FUZZ_FUZZ_CHECK_H_
#define SEPIA_TESTS_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define SEPIA_FUZZ_CHECK(condition, what)                                             \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::fprintf(stderr, "%s:%d: %s (%s)\n", __FILE__, __LINE__, what, #condition); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

#endif  // SEPIA_TESTS_FUZZ_FUZZ_CHECK_H_
