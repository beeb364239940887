// A stand-in host: loads a plug-in module by path, resolves its five exports
// by name, and drives its objects the way a host application does.
#ifndef SEPIA_HOST_PLUGIN_HOST_H_
#define SEPIA_HOST_PLUGIN_HOST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sepia/plugin_api.h"

namespace sepia {

// Every answer of one object's operations, in table order. The record is
// filled by GetParameterInfo.
struct PluginAnswers {
  std::string name;
  std::string description;
  int32_t flag_a = 0;
  int32_t flag_b = 0;
  int32_t number_a = 0;
  int32_t number_b = 0;
  int32_t number_c = 0;
  int32_t flag_c = 0;
  int32_t parameter_info = 0;
  int32_t flag_d = 0;
  int32_t request_b = 0;
  int32_t request_e = 0;
  int32_t request_f = 0;
  int32_t request_g = 0;
  int32_t request_h = 0;
};

// Calls all nineteen operations of `plugin` once, in table order, passing
// `record` to GetParameterInfo. RequestA to RequestH get arbitrary
// arguments; Process gets an empty image.
PluginAnswers AskEveryOperation(IPlugin* plugin, ParameterInfo* record);

// One operation called with arbitrary arguments where the host defines them
// (Process on an empty image), for checks that every call keeps something.
struct OperationCall {
  const char* name;
  uint32_t arg_bytes;  // on 32-bit x86, `this` not counted
  void (*call)(IPlugin* plugin, ParameterInfo* record);
  const char* as_made;  // the call with its arguments, for messages
};

// The nineteen operations in table order.
extern const OperationCall kOperationCalls[19];

// The five exports, in the order the interface lists them.
inline constexpr const char* kExportNames[5] = {"Create_Plugin", "Release_Plugin", "GetPluginName",
                                                "GetPluginID", "GetCategory"};

// The absolute path of the file `path` names, as the loader opens it; `path`
// itself when it names no file.
std::string FullPath(const std::string& path);

// Loads the module at `path`, lists in `missing` those of the five exports
// it does not resolve by their plain names, and unloads it. False, with a
// reason in `error`, when it cannot be loaded at all.
bool FindMissingExports(const std::string& path, std::vector<std::string>* missing,
                        std::string* error);

// A loaded module. Unloads it when destroyed; every object it created must
// have been released by then.
class PluginModule {
 public:
  // Loads the module at `path` and resolves the five exports. On failure
  // returns null and, if `error` is given, says why.
  static std::unique_ptr<PluginModule> Load(const std::string& path, std::string* error);
  ~PluginModule();

  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  // The answers of the three query exports.
  const char* PluginName() const { return get_plugin_name_(); }
  const char* PluginId() const { return get_plugin_id_(); }
  int32_t Category() const { return get_category_(); }

  // The address of an export, null if the module lacks it.
  void* Export(const char* name) const;

  // A new object from Create_Plugin; null when the module is out of memory.
  IPlugin* Create() const { return create_plugin_(); }
  // Hands `plugin` (or null) back to Release_Plugin.
  void Release(IPlugin* plugin) const { release_plugin_(plugin); }

  // Converts `height` rows of `width` 4-byte pixels from `src` into `dst`
  // (which may equal `src`) through Process of a new object, with a record
  // whose value is `preset`. Returns false, with a reason in `error` if
  // given, when no object could be created.
  bool Convert(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int32_t preset,
               std::string* error) const;

 private:
  explicit PluginModule(void* handle) : handle_(handle) {}

  void* handle_;  // HMODULE on Windows, dlopen handle elsewhere
  CreatePluginProc create_plugin_ = nullptr;
  ReleasePluginProc release_plugin_ = nullptr;
  GetPluginNameProc get_plugin_name_ = nullptr;
  GetPluginIDProc get_plugin_id_ = nullptr;
  GetCategoryProc get_category_ = nullptr;
};

}  // namespace sepia

#endif  // SEPIA_HOST_PLUGIN_HOST_H_
