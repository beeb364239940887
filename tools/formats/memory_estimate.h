// What converting one file takes at its peak, from its header and the
// output it goes to: the bound the batch admits files by.
#ifndef SEPIA_TOOLS_FORMATS_MEMORY_ESTIMATE_H_
#define SEPIA_TOOLS_FORMATS_MEMORY_ESTIMATE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "tools/formats/file_format.h"
#include "tools/formats/image_files.h"

namespace sepia {

// An upper bound of the memory converting the file of `header` to
// `output` ("-": standard output, in `stdout_format`) on `threads` threads
// takes, in bytes, the image held whole or, `in_strips`, read and written a
// strip at a time. Held whole, the file's bytes (when the decoder needs
// them in memory) are freed once decoded, so the peak is the pixels and the
// larger of the reading (the file and the decoder's buffers) and the
// writing (the encoder's buffers and what it holds of the output); in
// strips, two strips and both.
uint64_t ConversionBytes(const ImageHeader& header, const std::string& output, int threads,
                         std::optional<FileFormat> stdout_format, bool in_strips);

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_MEMORY_ESTIMATE_H_
