// plugin_host: loads a plug-in module and prints every answer it gives, or
// converts a file of raw 32-bit pixels through it.
//
//   plugin_host MODULE
//   plugin_host MODULE PRESET WIDTH HEIGHT IN OUT
//
// Every error is one line on standard error; the exit status is 2 for a
// usage error, 1 for any other.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "host/plugin_host.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace sepia {
namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "plugin_host: %s\n", message.c_str());
  return 1;
}

int UsageError(const std::string& message) {
  Fail(message);
  return 2;
}

int Describe(const PluginModule& module) {
  std::printf("%-19s %s\n", "GetPluginName", module.PluginName());
  std::printf("%-19s %s\n", "GetPluginID", module.PluginId());
  std::printf("%-19s %d\n", "GetCategory", static_cast<int>(module.Category()));
  IPlugin* plugin = module.Create();
  if (plugin == nullptr) return Fail("the module is out of memory");
  ParameterInfo record;
  const PluginAnswers a = AskEveryOperation(plugin, &record);
  module.Release(plugin);
  std::printf("%-19s %s\n", " 1 GetName", a.name.c_str());
  std::printf("%-19s %s\n", " 2 GetDescription", a.description.c_str());
  const struct {
    const char* label;
    int32_t answer;
  } numbers[] = {
      {" 3 GetFlagA", a.flag_a},
      {" 4 GetFlagB", a.flag_b},
      {" 5 GetNumberA", a.number_a},
      {" 6 GetNumberB", a.number_b},
      {" 7 GetNumberC", a.number_c},
      {" 8 GetFlagC", a.flag_c},
      {" 9 GetParameterInfo", a.parameter_info},
      {"10 GetFlagD", a.flag_d},
      {"12 RequestB", a.request_b},
      {"16 RequestE", a.request_e},
      {"17 RequestF", a.request_f},
      {"18 RequestG", a.request_g},
      {"19 RequestH", a.request_h},
  };
  for (const auto& n : numbers) {
    std::printf("%-19s %d (0x%X)\n", n.label, static_cast<int>(n.answer),
                static_cast<unsigned>(n.answer));
  }
  std::printf("%-19s %s\n", "labels", record.labels);
  std::printf("%-19s %g\n", "value", record.value);
  std::printf("%-19s %g\n", "firstIndex", record.firstIndex);
  std::printf("%-19s %g\n", "lastIndex", record.lastIndex);
  std::printf("%-19s %g\n", "otherNumber", record.otherNumber);
  std::printf("%-19s %d\n", "otherInteger", static_cast<int>(record.otherInteger));
  return 0;
}

bool ParseInt(const char* text, int32_t* out) {
  // long long: a long of 32 bits (Windows) would saturate larger numbers.
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// Renames `from` over `to` in one step, so that an existing `to` is either
// replaced whole or left as it was.
bool RenameOver(const std::string& from, const std::string& to) {
#if defined(_WIN32)
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

// 4 * width * height, or false when no buffer can be that large: more than
// PTRDIFF_MAX bytes, or more than size_t holds (on a 32-bit system the
// product would wrap around, and a short file would pass).
bool ImageBytes(int32_t width, int32_t height, std::size_t* bytes) {
  std::size_t pixels;
  return !__builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                                 &pixels) &&
         !__builtin_mul_overflow(pixels, std::size_t{4}, bytes) &&
         *bytes <= static_cast<std::size_t>(PTRDIFF_MAX);
}

// Whether `preset` lies within the module's firstIndex..lastIndex.
bool OffersPreset(const PluginModule& module, int32_t preset, std::string* error) {
  IPlugin* plugin = module.Create();
  if (plugin == nullptr) {
    *error = "the module is out of memory";
    return false;
  }
  ParameterInfo record;
  plugin->GetParameterInfo(&record);
  module.Release(plugin);
  if (preset >= record.firstIndex && preset <= record.lastIndex) return true;
  char range[64];
  std::snprintf(range, sizeof(range), "%g to %g", record.firstIndex, record.lastIndex);
  *error = "PRESET " + std::to_string(preset) + " is not one of the module's presets, " + range;
  return false;
}

int ConvertFile(const PluginModule& module, char** args) {
  int32_t preset, width, height;
  if (!ParseInt(args[0], &preset) || !ParseInt(args[1], &width) || !ParseInt(args[2], &height) ||
      width < 0 || height < 0) {
    return UsageError("PRESET, WIDTH and HEIGHT must be integers, sizes not negative");
  }
  std::size_t bytes;
  if (!ImageBytes(width, height, &bytes)) {
    return Fail(std::string(args[1]) + " x " + args[2] + " pixels are too many for this system");
  }
  std::string error;
  if (!OffersPreset(module, preset, &error)) return Fail(error);

  const std::string in_path = args[3];
  std::error_code ec;
  if (!std::filesystem::exists(in_path, ec)) {
    return Fail("cannot read " + in_path + ": no such file");
  }
  if (!std::filesystem::is_regular_file(in_path, ec)) {
    return Fail("cannot read " + in_path + ": not a file");
  }
  const std::uintmax_t size = std::filesystem::file_size(in_path, ec);
  if (ec) return Fail("cannot read " + in_path + ": " + ec.message());
  if (size != bytes) {
    return Fail(in_path + " holds " + std::to_string(size) + " bytes, not " +
                std::to_string(bytes));
  }
  std::vector<uint8_t> pixels;
  try {
    pixels.resize(bytes);
  } catch (const std::exception&) {
    return Fail("not enough memory for " + std::to_string(bytes) + " bytes");
  }
  std::ifstream in(in_path, std::ios::binary);
  in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(bytes));
  if (!in || in.gcount() != static_cast<std::streamsize>(bytes)) {
    return Fail("cannot read " + in_path);
  }
  if (!module.Convert(pixels.data(), pixels.data(), width, height, preset, &error)) {
    return Fail(error);
  }
  // Written beside the target and renamed, so a failure leaves no half file.
  const std::string out_path = args[4];
  const std::string temp_path = out_path + ".part";
  {
    std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pixels.data()),
              static_cast<std::streamsize>(pixels.size()));
    out.close();
    if (!out) {
      std::remove(temp_path.c_str());
      return Fail("cannot write " + out_path);
    }
  }
  if (!RenameOver(temp_path, out_path)) {
    std::remove(temp_path.c_str());
    return Fail("cannot write " + out_path);
  }
  return 0;
}

int Run(int argc, char** argv) {
#if defined(_WIN32)
  // A module that cannot load is reported here, not in a message box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
#endif
  if (argc != 2 && argc != 7) {
    return UsageError("usage: plugin_host MODULE [PRESET WIDTH HEIGHT IN OUT]");
  }
  std::string error;
  const std::unique_ptr<PluginModule> module = PluginModule::Load(argv[1], &error);
  if (module == nullptr) return Fail(error);
  return argc == 2 ? Describe(*module) : ConvertFile(*module, argv + 2);
}

}  // namespace
}  // namespace sepia

int main(int argc, char** argv) {
  try {
    return sepia::Run(argc, argv);
  } catch (const std::exception& e) {
    return sepia::Fail(e.what());
  }
}
