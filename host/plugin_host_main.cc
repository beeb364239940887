// plugin_host: loads a plug-in module and prints every answer it gives, or
// converts a file of raw 32-bit pixels through it.
//
//   plugin_host MODULE
//   plugin_host MODULE PRESET WIDTH HEIGHT IN OUT
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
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
  std::printf("%-19s %d\n", "otherInteger",
              static_cast<int>(record.otherInteger));
  return 0;
}

bool ParseInt(const char* text, int32_t* out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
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

int ConvertFile(const PluginModule& module, char** args) {
  int32_t preset, width, height;
  if (!ParseInt(args[0], &preset) || !ParseInt(args[1], &width) ||
      !ParseInt(args[2], &height) || width < 0 || height < 0) {
    return Fail(
        "PRESET, WIDTH and HEIGHT must be integers, sizes not negative");
  }
  std::ifstream in(args[3], std::ios::binary);
  if (!in) return Fail(std::string("cannot read ") + args[3]);
  std::vector<uint8_t> pixels((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  const std::size_t bytes =
      4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (pixels.size() != bytes) {
    return Fail(std::string(args[3]) + " holds " +
                std::to_string(pixels.size()) + " bytes, not " +
                std::to_string(bytes));
  }
  std::string error;
  if (!module.Convert(pixels.data(), pixels.data(), width, height, preset,
                      &error)) {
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
      return Fail("cannot write " + temp_path);
    }
  }
  if (!RenameOver(temp_path, out_path)) {
    std::remove(temp_path.c_str());
    return Fail("cannot write " + out_path);
  }
  return 0;
}

int Run(int argc, char** argv) {
  if (argc != 2 && argc != 7) {
    return Fail("usage: plugin_host MODULE [PRESET WIDTH HEIGHT IN OUT]");
  }
  std::string error;
  const std::unique_ptr<PluginModule> module =
      PluginModule::Load(argv[1], &error);
  if (module == nullptr) return Fail(error);
  return argc == 2 ? Describe(*module) : ConvertFile(*module, argv + 2);
}

}  // namespace
}  // namespace sepia

int main(int argc, char** argv) { return sepia::Run(argc, argv); }
