/*
 * Gives the checks their common ground: failures to load a module or create an object become
 * Broken, test images come from a fixed seed, and differences are put into words. A comparison
 * takes an image from SourceImage through Converted, whose Process call has the module fill a
 * fresh record and overrides the value alone. ExpectSameBytes then throws at the first pixel that
 * differs, naming the call through ProcessCall and Number.
 */
#include "host/validate/check_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace sepia {
namespace validate {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Number(double value) {
  // C libraries spell a NaN differently, and some drop its sign, so both forms are written out
  // here.
  if (std::isnan(value)) return std::signbit(value) ? "-NaN" : "NaN";
  char text[32];
  // 17 significant digits tell any two doubles apart: 0.1 prints as 0.10000000000000001.
  std::snprintf(text, sizeof(text), "%.17g", value);
  return text;
}

std::unique_ptr<PluginModule> Load(const std::string& path) {
  std::string error;
  std::unique_ptr<PluginModule> module = PluginModule::Load(path, &error);
  if (module == nullptr) throw Broken(error);
  return module;
}

Object::Object(const PluginModule& module) : module_(module), plugin_(module.Create()) {
  // The destructor does not run when the constructor throws, so Release is not called for the
  // null.
  if (plugin_ == nullptr) throw Broken("Create_Plugin returned null");
}

ParameterInfo FilledRecord(IPlugin* plugin) {
  ParameterInfo record;
  // Whatever the module leaves unwritten reads as zero bytes rather than as leftover memory.
  std::memset(&record, 0, sizeof(record));
  plugin->GetParameterInfo(&record);
  return record;
}

std::vector<double> PresetValues(IPlugin* plugin) {
  const ParameterInfo record = FilledRecord(plugin);
  const double first = record.firstIndex, last = record.lastIndex;
  // 0 to 999 passes and gives 1000 values; 0 to 1000, a reversed range, a NaN or an infinity gives
  // 0 alone.
  if (!(std::isfinite(first) && std::isfinite(last) && first <= last && last - first < 1000)) {
    return {0.0};
  }
  std::vector<double> values;
  for (double v = first; v <= last; v += 1) values.push_back(v);
  return values;
}

std::vector<uint8_t> SourceImage(std::size_t bytes) {
  std::vector<uint8_t> image(bytes);
  uint32_t seed = 12345;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Unsigned arithmetic wraps at 32 bits by definition, so each build makes the same image. The
    // byte comes from bits 16 to 23 because the low bits of such a generator repeat after short
    // periods.
    seed = seed * 1103515245u + 12345u;
    image[i] = static_cast<uint8_t>(seed >> 16);
  }
  const uint8_t first[] = {255, 255, 255, 1, 128, 128, 128, 2, 0, 0, 0, 3};
  // The 1 x 1 image has room for 4 bytes and so gets the white pixel alone.
  std::memcpy(image.data(), first, std::min(bytes, sizeof(first)));
  return image;
}

const Size kSizes[5] = {{67, 3}, {1, 1}, {5, 7}, {33, 2}, {1024, 1}};

std::string ProcessCall(const Size& size, double value) {
  return "Process(dst, src, " + std::to_string(size.width) + ", " + std::to_string(size.height) +
         ", value " + Number(value) + ")";
}

void Process(IPlugin* plugin, uint8_t* dst, const uint8_t* src, const Size& size, double value) {
  ParameterInfo record = FilledRecord(plugin);
  record.value = value;
  plugin->Process(dst, src, size.width, size.height, &record);
}

std::vector<uint8_t> Converted(IPlugin* plugin, const std::vector<uint8_t>& src, const Size& size,
                               double value, bool in_place) {
  std::vector<uint8_t> out = src;
  // In place, both pointers are `out`'s own, so the caller's `src` stays intact for a later
  // comparison.
  Process(plugin, out.data(), in_place ? out.data() : src.data(), size, value);
  return out;
}

namespace {

// "(r, g, b)" of the pixel at byte `at` (blue first in memory).
std::string Colour(const std::vector<uint8_t>& image, std::size_t at) {
  return "(" + std::to_string(image[at + 2]) + ", " + std::to_string(image[at + 1]) + ", " +
         std::to_string(image[at]) + ")";
}

std::string Pixel(const std::vector<uint8_t>& image, std::size_t at) {
  return Colour(image, at) + " fourth byte " + std::to_string(image[at + 3]);
}

}  // namespace

void ExpectSameBytes(const std::string& what, const std::vector<uint8_t>& source,
                     const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                     const Size& size, double value) {
  // `want` and `source` must be at least as long as `got`. The pixel number counts on across rows:
  // in a 67-wide image, byte 268 is pixel 67, the first of the second row.
  for (std::size_t at = 0; at + 4 <= got.size(); at += 4) {
    if (std::memcmp(&got[at], &want[at], 4) == 0) continue;
    throw Broken(what + " (" + ProcessCall(size, value) + "): pixel " + std::to_string(at / 4) +
                 ", source (r, g, b) " + Colour(source, at) + ": gave " + Pixel(got, at) +
                 ", wanted " + Pixel(want, at));
  }
}

std::string Text(const char* text, const char* what) {
  if (text == nullptr) throw Broken(std::string(what) + " returned null");
  // The NUL itself must lie within the 4096 bytes, so the longest text accepted has 4095
  // characters.
  const void* nul = std::memchr(text, '\0', 4096);
  if (nul == nullptr) throw Broken(std::string(what) + " has no NUL within 4096 bytes");
  return std::string(text, static_cast<const char*>(nul) - text);
}

}  // namespace validate
}  // namespace sepia
