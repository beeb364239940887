// The sepia command line: what the user asked for, checked.
#ifndef SEPIA_TOOLS_COMMAND_LINE_H_
#define SEPIA_TOOLS_COMMAND_LINE_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/image_files.h"
#include "tools/toner.h"

namespace sepia {

// A command line that cannot be carried out; the message says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Action { kConvert, kContactSheet, kList, kHelp, kVersion };

struct Options {
  Action action = Action::kConvert;
  int32_t preset = 0;
  std::vector<std::string> inputs;
  std::string output;         // -o: one input
  std::string out_dir;        // --out-dir: each input under its own name
  std::string contact_sheet;  // --contact-sheet
  std::string module;         // --module: convert through this plug-in module
  bool in_place = false;      // outputs may replace inputs
  bool force = false;         // --force: replace what would lose links, owner or attributes
  bool no_tone = false;       // decode and encode only
  int jpeg_quality = 0;       // set from the default
  int jobs = 0;               // 0: one per core
  std::optional<RawSize> raw_size;
  uint64_t max_pixels = kDefaultMaxMegapixels * 1000000;  // --max-megapixels
  uint64_t memory_limit = 0;  // --memory-limit in bytes; 0: from the memory available
  std::optional<ChromaSubsampling> jpeg_subsampling;  // --subsampling
  int png_compression = kDefaultPngCompression;      // --png-compression
  TiffCompression tiff_compression = kDefaultTiffCompression;  // --tiff-compression
  bool lossless = false;      // --lossless: WebP output
  std::optional<FileFormat> format;  // --format: of -o -, standard output
  std::string files_from;     // --files-from: a list of inputs; "-" for standard input
  bool null_separated = false;  // --null: the list's paths end with NUL, not newline
  std::string keep_tree;      // --keep-tree: inputs' folders below it recreated in out_dir
  int amount = kFullAmount;   // --amount: percent of the toning, 0 to 100
};

// Parses and checks the arguments. Throws UsageError.
Options ParseCommandLine(int argc, char** argv);

// A preset index from "0" to "10" in decimal digits or a label in any case
// ("cyanotype 2"), blanks around it ignored.
std::optional<int32_t> ParsePreset(const std::string& text);

// A size in bytes: a number, whole or with a fraction, and an optional
// binary unit K, M, G or T ("512M", "1.5G"); nothing when malformed or 0.
std::optional<uint64_t> ParseByteSize(const std::string& text);
// How outputs are encoded, from `options`; one PNG is compressed by
// `threads` threads.
WriteSettings WriteSettingsFor(const Options& options, int threads);

// The text of --help.
std::string HelpText();

}  // namespace sepia

#endif  // SEPIA_TOOLS_COMMAND_LINE_H_
