// The host-facing header compiles alone, under -pedantic, as C++11 and C++17.
#include "sepia/plugin_api.h"
