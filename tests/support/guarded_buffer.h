// A heap buffer with guard bytes on both sides, for proving that code under
// test touches nothing outside the bytes it was given. The guards hold a
// pattern that GuardsIntact checks; under AddressSanitizer they are also
// poisoned, so that any read or write of them stops the program at once.
#ifndef SEPIA_TESTS_SUPPORT_GUARDED_BUFFER_H_
#define SEPIA_TESTS_SUPPORT_GUARDED_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEPIA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SEPIA_ASAN 1
#endif

#if defined(SEPIA_ASAN)
#include <sanitizer/asan_interface.h>
#define SEPIA_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define SEPIA_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define SEPIA_POISON(addr, size) ((void)(addr), (void)(size))
#define SEPIA_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace sepia {

class GuardedBuffer {
 public:
  static constexpr std::size_t kGuardBytes = 64;

  // `size` usable bytes starting `misalignment` bytes past a 64-byte
  // boundary.
  GuardedBuffer(std::size_t size, std::size_t misalignment)
      : storage_(2 * kGuardBytes + misalignment + size + 64),
        front_(Align64(storage_.data()) + kGuardBytes + misalignment - storage_.data()),
        size_(size) {
    for (std::size_t i = 0; i < storage_.size(); ++i) storage_[i] = Pattern(i);
    Poison();
  }
  // A copy of `bytes`, starting `misalignment` bytes past a 64-byte boundary.
  GuardedBuffer(const std::vector<uint8_t>& bytes, std::size_t misalignment)
      : GuardedBuffer(bytes.size(), misalignment) {
    std::copy(bytes.begin(), bytes.end(), data());
  }
  ~GuardedBuffer() { SEPIA_UNPOISON(storage_.data(), storage_.size()); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return storage_.data() + front_; }
  std::size_t size() const { return size_; }

  // True when no guard byte has changed.
  bool GuardsIntact() {
    SEPIA_UNPOISON(storage_.data(), storage_.size());
    bool intact = true;
    for (std::size_t i = 0; i < storage_.size(); ++i) {
      if ((i < front_ || i >= front_ + size_) && storage_[i] != Pattern(i)) intact = false;
    }
    Poison();
    return intact;
  }

  // Poisons (under AddressSanitizer) `size` bytes at `offset` of the usable
  // bytes, for code that must not touch them, until Unpoison or GuardsIntact.
  void Poison(std::size_t offset, std::size_t size) { SEPIA_POISON(data() + offset, size); }
  void Unpoison() { SEPIA_UNPOISON(data(), size_); }

 private:
  static uint8_t* Align64(uint8_t* p) {
    return p + ((64 - reinterpret_cast<uintptr_t>(p) % 64) % 64);
  }
  static uint8_t Pattern(std::size_t i) { return static_cast<uint8_t>(0xA5 ^ (i * 29)); }

  void Poison() {
    SEPIA_POISON(storage_.data(), front_);
    SEPIA_POISON(data() + size_, storage_.size() - front_ - size_);
  }

  std::vector<uint8_t> storage_;
  std::size_t front_;  // offset of the usable bytes in storage_
  std::size_t size_;
};

}  // namespace sepia

#endif  // SEPIA_TESTS_SUPPORT_GUARDED_BUFFER_H_
