// Forwards to the JPEG codec's header in its format folder, for the files
// that still include it here.
#include "tools/formats/jpeg/jpeg_codec.h"
