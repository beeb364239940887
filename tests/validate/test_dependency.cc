// A library only the tests have: a test module that imports it imports
// something no host can rely on.
#include "sepia/plugin_api.h"

extern "C" SEPIA_EXPORT int ValidateTestDependency(void) { return 1; }
