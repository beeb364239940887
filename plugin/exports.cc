// The module's five exports.
#include <new>

#include "plugin/plugin_matrix.h"
#include "sepia/plugin_api.h"

namespace sepia {

extern "C" {

IPlugin* SEPIA_CDECL Create_Plugin(void) {
  // A C++ exception cannot cross into a host built by another compiler (it
  // would end in std::terminate there), so allocation failure becomes null.
  try {
    return new PluginMatrix;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void SEPIA_CDECL Release_Plugin(IPlugin* plugin) {
  // Matches the allocation above; deleting null does nothing.
  delete static_cast<PluginMatrix*>(plugin);
}

const char* SEPIA_CDECL GetPluginName(void) { return kPluginName; }

const char* SEPIA_CDECL GetPluginID(void) { return "com.toning.sepia"; }

int32_t SEPIA_CDECL GetCategory(void) { return 0; }

}  // extern "C"

}  // namespace sepia
