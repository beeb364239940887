// The loops of the memory-bound floor, written once over a vector traits
// type W and instantiated in one file per instruction set (each with its
// own flags): the traffic of a conversion done as plainly as possible, in
// several forms, of which the benchmark takes the fastest of each run.
//
// W provides kBytes (bytes per vector), Load(p) and Store(p, v) unaligned,
// StoreAligned(p, v), and Merge(d, s): the bytes of s but every fourth
// (bytes 3, 7, ...), which are d's.
#ifndef SEPIA_BENCH_FLOOR_LOOPS_H_
#define SEPIA_BENCH_FLOOR_LOOPS_H_

#include <cstddef>
#include <cstdint>

namespace sepia {

// Copies `bytes` bytes of src to dst, or all but every fourth (merge).
using FloorFn = void (*)(uint8_t* dst, const uint8_t* src, std::size_t bytes);

struct FloorForm {
  const char* name;
  FloorFn copy, merge;
};

constexpr int kFloorFormCount = 6;

// Each instruction set's forms, where this build has them (x86).
extern const FloorForm kFloorForms_sse2[kFloorFormCount];
extern const FloorForm kFloorForms_avx2[kFloorFormCount];
extern const FloorForm kFloorForms_avx512[kFloorFormCount];

// One form of the loop: 64-byte lines, `kUnroll` lines per step, with or
// without a prefetch of the source and destination 4 KiB ahead, with or
// without a scalar head that aligns the destination. With kMerge, each
// fourth byte of the destination is kept (read and written back).
template <class W, bool kMerge, bool kPrefetch, bool kAlign, int kUnroll>
void FloorLoop(uint8_t* dst, const uint8_t* src, std::size_t bytes) {
  constexpr std::size_t kLine = 64;
  static_assert(kLine % W::kBytes == 0, "a line must be whole vectors");
  auto scalar = [&](std::size_t from, std::size_t to) {
    for (std::size_t j = from; j < to; ++j)
      if (!kMerge || j % 4 != 3) dst[j] = src[j];
  };
  std::size_t i = 0;
  if constexpr (kAlign) {
    const std::size_t misaligned = reinterpret_cast<uintptr_t>(dst) % W::kBytes;
    i = misaligned == 0 ? 0 : W::kBytes - misaligned;
    if (i > bytes) i = bytes;
    scalar(0, i);
  }
  for (; bytes - i >= kUnroll * kLine; i += kUnroll * kLine) {
    for (int u = 0; u < kUnroll; ++u) {
      const std::size_t line = i + u * kLine;
      if constexpr (kPrefetch) {
        __builtin_prefetch(src + line + 4096);
        __builtin_prefetch(dst + line + 4096);
      }
      for (std::size_t v = line; v < line + kLine; v += W::kBytes) {
        auto s = W::Load(src + v);
        if constexpr (kMerge) s = W::Merge(W::Load(dst + v), s);
        if constexpr (kAlign) {
          W::StoreAligned(dst + v, s);
        } else {
          W::Store(dst + v, s);
        }
      }
    }
  }
  scalar(i, bytes);
}

// Every form of W, named "<isa> <form>": the one line of each floor file.
#define SEPIA_FLOOR_FORMS(isa, W)                                                                  \
  const FloorForm kFloorForms_##isa[kFloorFormCount] = {                                           \
      {#isa " plain", FloorLoop<W, false, false, false, 1>, FloorLoop<W, true, false, false, 1>},  \
      {#isa " prefetch", FloorLoop<W, false, true, false, 1>, FloorLoop<W, true, true, false, 1>}, \
      {#isa " aligned", FloorLoop<W, false, false, true, 1>, FloorLoop<W, true, false, true, 1>},  \
      {#isa " unrolled", FloorLoop<W, false, false, false, 4>,                                     \
       FloorLoop<W, true, false, false, 4>},                                                       \
      {#isa " aligned unrolled", FloorLoop<W, false, false, true, 4>,                              \
       FloorLoop<W, true, false, true, 4>},                                                        \
      {#isa " aligned unrolled prefetch", FloorLoop<W, false, true, true, 4>,                      \
       FloorLoop<W, true, true, true, 4>},                                                         \
  }

}  // namespace sepia

#endif  // SEPIA_BENCH_FLOOR_LOOPS_H_
