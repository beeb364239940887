// The table of formats that dispatch, messages, --help and the save options
// read. Adding a format is a folder with its codec and its row (FormatEntry),
// a line in this table, its enumerator in FileFormat (and its save options'
// fields in SaveOptions), what its encoder takes in memory_estimate.cc, and
// its sources in tools/CMakeLists.txt.
#ifndef SEPIA_TOOLS_FORMATS_FILE_FORMATS_H_
#define SEPIA_TOOLS_FORMATS_FILE_FORMATS_H_

#include <optional>
#include <string>
#include <vector>

#include "tools/formats/file_format.h"

namespace sepia {

const std::vector<FormatEntry>& FileFormats();

// The row of `format`.
const FormatEntry& FormatRow(FileFormat format);

// The format an output path asks for by its extension (any case); nothing
// for another extension.
std::optional<FileFormat> FormatFromExtension(const std::string& path);

// The format that `name` names among those told by content ("png", "JPEG",
// ...); nothing for another name or for raw pixels.
std::optional<FileFormat> FormatFromName(const std::string& name);

// Every extension of the table, as a list for messages: ".png, .jpg, ... or .bgra".
std::string ExtensionList();

// The formats told by content, as a list for messages: "PNG, JPEG, ... or WebP".
std::string SignatureList();

// The same in lower case, as --format takes them: "png, jpeg, ... or webp".
std::string FormatNameList();

// What `image` holds beyond one image: its later pages are pages, or the
// frames of an animation.
Sequence SequenceOf(const Image& image);

// Throws ImageError when `format` cannot hold all the pages or frames of
// `image`, naming the formats that can.
void CheckSequenceFits(const FormatEntry& format, const Image& image);

// The save options of every format, in the order of the table.
std::vector<OptionRow<SaveOptions>> SaveOptionRows();

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_FILE_FORMATS_H_
