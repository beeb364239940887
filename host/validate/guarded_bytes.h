// Bytes for a module to read or write, between two pages that fault when
// touched, so that an access past either end ends the process at once. The
// bytes sit right after the lower guard page or right before the upper one;
// the rest of their pages holds a pattern that tells writes into it.
#ifndef SEPIA_HOST_VALIDATE_GUARDED_BYTES_H_
#define SEPIA_HOST_VALIDATE_GUARDED_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/validate/platform.h"

namespace sepia {
namespace validate {

class GuardedBytes {
 public:
  enum Placement { kAgainstStart, kAgainstEnd };

  GuardedBytes(std::size_t size, Placement placement)
      : size_(size),
        inner_((size + Pages::Size() - 1) / Pages::Size()),
        pages_(inner_ + 2),
        data_(placement == kAgainstStart ? pages_.data() + Pages::Size()
                                         : pages_.data() + (inner_ + 1) * Pages::Size() - size) {
    Reset();
    pages_.Protect(0, 1, Pages::kNone);
    pages_.Protect(inner_ + 1, 1, Pages::kNone);
  }

  uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  const char* where() const {
    return data_ == Inner() ? "against the guard page before it"
                            : "against the guard page after it";
  }

  // The pattern again, in the bytes too.
  void Reset() {
    for (std::size_t i = 0; i < inner_ * Pages::Size(); ++i) Inner()[i] = Pattern(i);
  }

  // The bytes become read-only, or inaccessible.
  void Protect(Pages::Access access) { pages_.Protect(1, inner_, access); }

  // The offset from data() of the first byte of the pages between the
  // guards, the bytes included, that no longer holds the pattern; -1 when
  // none changed.
  long FirstChanged() const {
    for (std::size_t i = 0; i < inner_ * Pages::Size(); ++i) {
      if (Inner()[i] != Pattern(i)) return static_cast<long>(i) - (data_ - Inner());
    }
    return -1;
  }

  // "" when the pattern around the bytes is intact, else which byte changed.
  std::string Damage() {
    const std::size_t front = static_cast<std::size_t>(data_ - Inner());
    for (std::size_t i = 0; i < inner_ * Pages::Size(); ++i) {
      if (i >= front && i < front + size_) continue;
      if (Inner()[i] != Pattern(i)) {
        return i < front
                   ? "changed the byte " + std::to_string(front - i) + " before the start"
                   : "changed the byte " + std::to_string(i - front - size_ + 1) + " past the end";
      }
    }
    return "";
  }

 private:
  uint8_t* Inner() const { return pages_.data() + Pages::Size(); }
  static uint8_t Pattern(std::size_t i) { return static_cast<uint8_t>(0xA5 ^ (i * 29)); }

  std::size_t size_;
  std::size_t inner_;  // pages between the guards
  Pages pages_;
  uint8_t* data_;
};

}  // namespace validate
}  // namespace sepia

#endif  // SEPIA_HOST_VALIDATE_GUARDED_BYTES_H_
