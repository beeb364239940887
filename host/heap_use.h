// Memory the process has allocated, for telling a leak from a steady state.
#ifndef SEPIA_HOST_HEAP_USE_H_
#define SEPIA_HOST_HEAP_USE_H_

#include <cstddef>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SEPIA_HEAP_USE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEPIA_HEAP_USE_ASAN 1
#endif
#endif

#if defined(SEPIA_HEAP_USE_ASAN)
// From the sanitizer runtime (GCC installs no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
#include <windows.h>
#else
#include <malloc.h>
#endif

namespace sepia {

// Bytes in busy heap blocks: on Windows summed over every heap of the
// process (the module's runtime allocates from one of them), under
// AddressSanitizer as its allocator counts them (freed blocks it holds back
// do not count), elsewhere as malloc counts them. Call it while no other
// thread allocates.
inline std::size_t HeapInUse() {
#if defined(SEPIA_HEAP_USE_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
  std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr));
  heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
  std::size_t busy = 0;
  for (HANDLE heap : heaps) {
    HeapLock(heap);
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
    }
    HeapUnlock(heap);
  }
  return busy;
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace sepia

#endif  // SEPIA_HOST_HEAP_USE_H_
