// Rows split into bands converted on threads at the same time.
#ifndef SEPIA_LIB_PARALLEL_ROWS_H_
#define SEPIA_LIB_PARALLEL_ROWS_H_

#include <cstdint>
#include <functional>

namespace sepia {

// Processors this program may use, at least 1.
int ProcessorCount();

// Calls band(first, last) for `bands` consecutive ranges of rows covering
// 0 to `rows`, each on its own thread (this one included), and returns when
// all are done. A band whose thread cannot be started runs on this thread.
void ForEachBand(int32_t rows, int32_t bands, const std::function<void(int32_t, int32_t)>& band);

}  // namespace sepia

#endif  // SEPIA_LIB_PARALLEL_ROWS_H_
