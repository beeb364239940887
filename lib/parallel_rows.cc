#include "lib/parallel_rows.h"

#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace sepia {

int ProcessorCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

void ForEachBand(int32_t rows, int32_t bands, const std::function<void(int32_t, int32_t)>& band) {
  auto run = [&](int32_t i) {
    band(static_cast<int32_t>(int64_t{rows} * i / bands),
         static_cast<int32_t>(int64_t{rows} * (i + 1) / bands));
  };
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(static_cast<std::size_t>(bands - 1));
  } catch (const std::bad_alloc&) {
    bands = 1;  // no memory for the threads: this one does it all
  }
  for (int32_t i = 1; i < bands; ++i) {
    try {
      helpers.emplace_back(run, i);
    } catch (const std::system_error&) {
      run(i);  // no thread to be had: this one does the band
    }
  }
  run(0);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace sepia
