// Opening an input file without blocking on what is not one, and standard
// input held in a bounded temporary copy.
#ifndef SEPIA_TOOLS_FORMATS_INPUT_FILE_H_
#define SEPIA_TOOLS_FORMATS_INPUT_FILE_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace sepia {

// Bounds the copy of standard input: an image within `max_pixels` (at most
// 8 bytes a pixel, uncompressed 16-bit RGBA, and its metadata) that also
// fits within `memory_limit`, since the whole file is held in memory.
void LimitStandardInput(uint64_t max_pixels, uint64_t memory_limit);

// Opens `path` for reading when it is a non-empty regular file ("-":
// standard input, copied on first use to an unnamed file in $TMPDIR). The
// open does not block on a FIFO or a device: the type is checked first.
// Its size goes to `bytes`. Throws ImageError.
std::FILE* OpenInputFile(const std::string& path, uint64_t* bytes);

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_INPUT_FILE_H_
