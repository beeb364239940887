// What the validator's checks share: loading the module, objects that are
// released when they go, records, test images, and the texts that name a
// call, a value or a pixel in a finding.
#ifndef SEPIA_HOST_VALIDATE_CHECK_SUPPORT_H_
#define SEPIA_HOST_VALIDATE_CHECK_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/plugin_host.h"
#include "host/validate/checks.h"

namespace sepia {
namespace validate {

std::string Hex(uint64_t value);
std::string Number(double value);

// The module at `path`, or Broken with why it cannot be loaded.
std::unique_ptr<PluginModule> Load(const std::string& path);

// An object of the module, released when it goes.
class Object {
 public:
  explicit Object(const PluginModule& module);
  ~Object() { module_.Release(plugin_); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  IPlugin* operator->() const { return plugin_; }
  IPlugin* get() const { return plugin_; }

 private:
  const PluginModule& module_;
  IPlugin* plugin_;
};

// A record as the module fills it, in memory the module may write.
ParameterInfo FilledRecord(IPlugin* plugin);

// The values that select each preset, firstIndex to lastIndex; 0 alone when
// the record gives no usable range.
std::vector<double> PresetValues(IPlugin* plugin);

// A fixed pseudo-random image of `bytes` bytes; white, grey and black first.
std::vector<uint8_t> SourceImage(std::size_t bytes);

struct Size {
  int32_t width, height;
  std::size_t Bytes() const { return 4 * static_cast<std::size_t>(width) * height; }
};

// Rows of vector bodies and tails, one pixel, one row of exactly a page.
extern const Size kSizes[5];

// "Process(dst, src, W, H, value V)": the call as made.
std::string ProcessCall(const Size& size, double value);

// Process of `plugin` with a record of its own filled, its value `value`.
void Process(IPlugin* plugin, uint8_t* dst, const uint8_t* src, const Size& size, double value);

// Converts `src` into a copy of itself (so that the starting destination is
// the same as in place), or in place.
std::vector<uint8_t> Converted(IPlugin* plugin, const std::vector<uint8_t>& src, const Size& size,
                               double value, bool in_place);

// Throws "WHAT (CALL): pixel N, source (r, g, b): gave (...), wanted (...)"
// at the first pixel whose bytes differ between `got` and `want`.
void ExpectSameBytes(const std::string& what, const std::vector<uint8_t>& source,
                     const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                     const Size& size, double value);

// Calls `check(size, image, value)` for each size of kSizes, with its source
// image, and each preset's value.
template <typename CheckOne>
void ForEverySizeAndPreset(IPlugin* plugin, CheckOne check) {
  const std::vector<double> values = PresetValues(plugin);
  for (const Size& size : kSizes) {
    const std::vector<uint8_t> image = SourceImage(size.Bytes());
    for (double value : values) check(size, image, value);
  }
}

// A text answer: non-null and NUL-terminated within 4096 bytes.
std::string Text(const char* text, const char* what);

}  // namespace validate
}  // namespace sepia

#endif  // SEPIA_HOST_VALIDATE_CHECK_SUPPORT_H_
