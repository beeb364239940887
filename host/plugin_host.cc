/*
 * Loads a plug-in module on Windows or a POSIX system, finds its exports and calls the objects it
 * creates. OpenModule, FindExport and CloseModule hide the platform, so the code after them is the
 * same on both. A PluginModule owns its handle from Load to its destructor, and objects and export
 * pointers taken from it are usable only in between. kOperationCalls offers the nineteen
 * operations one at a time, while AskEveryOperation runs them in sequence on one object and
 * gathers the answers.
 */
#include "host/plugin_host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <stdlib.h>
#endif

namespace sepia {
namespace {

#if defined(_WIN32)
// Converts from the ANSI code page. The length -1 makes the count include the terminating NUL,
// which the last resize drops: "a.dll" gives n = 6 and a string of 5. If the conversion fails, n
// is 0 and the result is empty.
std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(n > 0 ? n : 1, L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], n);
  wide.resize(wide.size() - 1);
  return wide;
}

std::wstring FullPathW(const std::string& path) {
  const std::wstring wide = Wide(path);
  std::wstring full(MAX_PATH, L'\0');
  // GetFullPathNameW returns the length without the NUL when the path fits, but the size needed
  // with the NUL when it does not. So n below the buffer size means success, and otherwise the
  // buffer grows to n and the call is repeated. On failure the path goes back as it was given.
  for (;;) {
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (n == 0) return wide;
    if (n < full.size()) return full.substr(0, n);
    full.resize(n);
  }
}

// By full path, with the module's folder searched first for what it
// imports: a bare or relative name would otherwise find a DLL of that name
// beside the host program before the one meant.
void* OpenModule(const std::string& path, std::string* reason) {
  HMODULE module = LoadLibraryExW(FullPathW(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    *reason = "LoadLibrary failed with error " + std::to_string(GetLastError());
  }
  return reinterpret_cast<void*>(module);
}

void* FindExport(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void CloseModule(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
void* OpenModule(const std::string& path, std::string* reason) {
  // A path without a slash would be looked up in the library search path.
  const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes an unresolved symbol fail here, with a reason to report, and not in the middle
  // of a later call. RTLD_LOCAL keeps the module's symbols from serving libraries loaded after it.
  void* handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) *reason = dlerror();
  return handle;
}

void* FindExport(void* handle, const char* name) { return dlsym(handle, name); }

void CloseModule(void* handle) { dlclose(handle); }
#endif

// Resolves `name` into `fn`; false if the module does not export it.
template <typename Fn>
bool Resolve(void* handle, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(FindExport(handle, name));
  return *fn != nullptr;
}

}  // namespace

// On Windows the path need not exist, and the result is converted back to the ANSI code page.
// Elsewhere realpath also follows symbolic links and fails for a path that does not exist, which
// is then returned unchanged.
std::string FullPath(const std::string& path) {
#if defined(_WIN32)
  const std::wstring wide = FullPathW(path);
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string full(n > 0 ? n : 1, '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, &full[0], n, nullptr, nullptr);
  full.resize(full.size() - 1);
  return full;
#else
  // Given a null buffer, realpath allocates the result, so it is copied and then freed here.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  const std::string full = resolved;
  free(resolved);
  return full;
#endif
}

// In interface order: the name, the argument bytes on 32-bit x86 without the object pointer, the
// call, and the call as text. RequestC, for example, takes four pointers, four integers and three
// doubles: 16 + 16 + 24 = 56. The text has to be kept in step with the call by hand. Process gets
// null images of size 0 by 0, so there is no pixel to read or write.
const OperationCall kOperationCalls[19] = {
    {"GetName", 0, [](IPlugin* p, ParameterInfo*) { p->GetName(); }, "GetName()"},
    {"GetDescription", 0, [](IPlugin* p, ParameterInfo*) { p->GetDescription(); },
     "GetDescription()"},
    {"GetFlagA", 0, [](IPlugin* p, ParameterInfo*) { p->GetFlagA(); }, "GetFlagA()"},
    {"GetFlagB", 0, [](IPlugin* p, ParameterInfo*) { p->GetFlagB(); }, "GetFlagB()"},
    {"GetNumberA", 0, [](IPlugin* p, ParameterInfo*) { p->GetNumberA(); }, "GetNumberA()"},
    {"GetNumberB", 0, [](IPlugin* p, ParameterInfo*) { p->GetNumberB(); }, "GetNumberB()"},
    {"GetNumberC", 0, [](IPlugin* p, ParameterInfo*) { p->GetNumberC(); }, "GetNumberC()"},
    {"GetFlagC", 0, [](IPlugin* p, ParameterInfo*) { p->GetFlagC(); }, "GetFlagC()"},
    {"GetParameterInfo", 4, [](IPlugin* p, ParameterInfo* r) { p->GetParameterInfo(r); },
     "GetParameterInfo(record)"},
    {"GetFlagD", 0, [](IPlugin* p, ParameterInfo*) { p->GetFlagD(); }, "GetFlagD()"},
    {"RequestA", 32, [](IPlugin* p, ParameterInfo* r) { p->RequestA(r, r, 1, 2, 3, 4, 0.5); },
     "RequestA(record, record, 1, 2, 3, 4, 0.5)"},
    {"RequestB", 8, [](IPlugin* p, ParameterInfo* r) { p->RequestB(r, -1); },
     "RequestB(record, -1)"},
    {"RequestC", 56,
     [](IPlugin* p, ParameterInfo* r) { p->RequestC(r, r, r, r, 1, 2, 3, 4, 0.1, 1e300, -0.0); },
     "RequestC(record, record, record, record, 1, 2, 3, 4, 0.1, 1e300, -0)"},
    {"Process", 20, [](IPlugin* p, ParameterInfo* r) { p->Process(nullptr, nullptr, 0, 0, r); },
     "Process(null, null, 0, 0, record)"},
    {"RequestD", 24, [](IPlugin* p, ParameterInfo* r) { p->RequestD(r, r, 1, 2, 2.5); },
     "RequestD(record, record, 1, 2, 2.5)"},
    {"RequestE", 20, [](IPlugin* p, ParameterInfo* r) { p->RequestE(r, r, 1, 2, 3); },
     "RequestE(record, record, 1, 2, 3)"},
    {"RequestF", 20, [](IPlugin* p, ParameterInfo* r) { p->RequestF(r, r, 1, 2, 3); },
     "RequestF(record, record, 1, 2, 3)"},
    {"RequestG", 20, [](IPlugin* p, ParameterInfo* r) { p->RequestG(r, r, 1, 2, 3); },
     "RequestG(record, record, 1, 2, 3)"},
    {"RequestH", 12, [](IPlugin* p, ParameterInfo* r) { p->RequestH(r, 1, 2); },
     "RequestH(record, 1, 2)"},
};

// GetParameterInfo is called on `record` before Process is given it, so keep that order.
// Operations that return nothing leave no trace in the answers.
PluginAnswers AskEveryOperation(IPlugin* plugin, ParameterInfo* record) {
  // Arguments of the host-defined requests: values the module must ignore.
  int32_t scratch[4] = {1, 2, 3, 4};
  void* p = scratch;
  PluginAnswers a;
  a.name = plugin->GetName();
  a.description = plugin->GetDescription();
  a.flag_a = plugin->GetFlagA();
  a.flag_b = plugin->GetFlagB();
  a.number_a = plugin->GetNumberA();
  a.number_b = plugin->GetNumberB();
  a.number_c = plugin->GetNumberC();
  a.flag_c = plugin->GetFlagC();
  a.parameter_info = plugin->GetParameterInfo(record);
  a.flag_d = plugin->GetFlagD();
  plugin->RequestA(p, p, -1, 7, 0x7FFFFFFF, 0, 2.5);
  a.request_b = plugin->RequestB(p, -7);
  plugin->RequestC(p, p, p, p, 1, 2, 3, 4, -1.0, 1e300, 0.0);
  uint8_t pixel[4] = {1, 2, 3, 4};
  // Source and destination are the same buffer, but width and height are 0, so no pixel is
  // converted.
  plugin->Process(pixel, pixel, 0, 0, record);
  plugin->RequestD(p, nullptr, 5, 6, 7.0);
  a.request_e = plugin->RequestE(p, p, 1, 2, 3);
  a.request_f = plugin->RequestF(nullptr, p, -1, -2, -3);
  a.request_g = plugin->RequestG(p, nullptr, 0, 0, 0);
  a.request_h = plugin->RequestH(p, 9, 10);
  return a;
}

// Returns false only when the module cannot be loaded; missing exports still give true, with their
// names in `missing`. On a failed load `missing` keeps its old contents. Unlike in Load, `error`
// must not be null.
bool FindMissingExports(const std::string& path, std::vector<std::string>* missing,
                        std::string* error) {
  std::string reason;
  void* handle = OpenModule(path, &reason);
  if (handle == nullptr) {
    *error = "cannot load " + path + ": " + reason;
    return false;
  }
  missing->clear();
  for (const char* name : kExportNames) {
    if (FindExport(handle, name) == nullptr) missing->push_back(name);
  }
  CloseModule(handle);
  return true;
}

std::unique_ptr<PluginModule> PluginModule::Load(const std::string& path, std::string* error) {
  std::string reason;
  void* handle = OpenModule(path, &reason);
  if (handle == nullptr) {
    if (error != nullptr) *error = "cannot load " + path + ": " + reason;
    return nullptr;
  }
  // From here the module object owns the handle, so the early return below also closes it through
  // the destructor.
  std::unique_ptr<PluginModule> module(new PluginModule(handle));
  const char* missing = nullptr;
  // The chain stops at the first export not found, so the error names one at most;
  // FindMissingExports lists them all.
  if (!Resolve(handle, "Create_Plugin", &module->create_plugin_)) {
    missing = "Create_Plugin";
  } else if (!Resolve(handle, "Release_Plugin", &module->release_plugin_)) {
    missing = "Release_Plugin";
  } else if (!Resolve(handle, "GetPluginName", &module->get_plugin_name_)) {
    missing = "GetPluginName";
  } else if (!Resolve(handle, "GetPluginID", &module->get_plugin_id_)) {
    missing = "GetPluginID";
  } else if (!Resolve(handle, "GetCategory", &module->get_category_)) {
    missing = "GetCategory";
  }
  if (missing != nullptr) {
    if (error != nullptr) *error = path + " does not export " + missing;
    return nullptr;
  }
  return module;
}

// Once the module is unloaded, the code behind its objects and exports is gone, so release every
// object first.
PluginModule::~PluginModule() { CloseModule(handle_); }

void* PluginModule::Export(const char* name) const { return FindExport(handle_, name); }

// Uses a fresh object for each call and keeps nothing between calls. True means that the object
// was created and Process was called; Process returns nothing, so a preset that converts no pixels
// gives true as well.
bool PluginModule::Convert(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                           int32_t preset, std::string* error) const {
  IPlugin* plugin = Create();
  if (plugin == nullptr) {
    if (error != nullptr) *error = "the module is out of memory";
    return false;
  }
  ParameterInfo record;
  // The module fills the whole record first, and only then is the preset put in; the other way
  // round, the preset would be overwritten.
  plugin->GetParameterInfo(&record);
  record.value = preset;
  plugin->Process(dst, src, width, height, &record);
  // The object goes back to the module that created it, not to this program's own delete.
  Release(plugin);
  return true;
}

}  // namespace sepia
