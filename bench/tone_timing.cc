// The tone benchmark of the win32 build, run under Wine: the engine's jobs
// alone (the peers are native libraries).
//   tone_timing [ROUNDS_SCALE]   (1 by default; 0.5 halves every round count)
#include <cstdlib>
#include <iostream>

#include "bench/bench_support.h"

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  sepia::RunToneBenchmark(std::cout, {}, scale > 0 ? scale : 1.0);
  return 0;
}
