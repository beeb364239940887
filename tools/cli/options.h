// The sepia command line: one table of options, from which parsing and
// --help are derived; what the user asked for, checked.
#ifndef SEPIA_TOOLS_CLI_OPTIONS_H_
#define SEPIA_TOOLS_CLI_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/formats/image_files.h"
#include "tools/option_row.h"
#include "tools/toner.h"

namespace sepia {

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
  int jobs = 0;               // 0: one per core
  std::optional<RawSize> raw_size;
  // --max-megapixels; none: kDefaultMaxMegapixels for an image held whole,
  // no bound but the memory limit for one converted a strip at a time.
  std::optional<uint64_t> max_pixels;
  uint64_t memory_limit = 0;         // --memory-limit in bytes; 0: from the memory available
  SaveOptions save;                  // the formats' own options (--quality...)
  std::optional<FileFormat> format;  // --format: of -o -, standard output
  std::string files_from;            // --files-from: a list of inputs; "-" for standard input
  bool null_separated = false;       // --null: the list's paths end with NUL, not newline
  std::string keep_tree;             // --keep-tree: inputs' folders below it recreated in out_dir
  int amount = kFullAmount;          // --amount: percent of the toning, 0 to 100
};

// The options of the command line, in the order --help and the manual give
// them: the tool's own and, among them, the formats' save options.
const std::vector<OptionRow<Options>>& OptionTable();

// Parses and checks the arguments. Throws CommandLineError.
Options ParseCommandLine(int argc, char** argv);

// A preset index from "0" to "10" in decimal digits or a label in any case
// ("cyanotype 2"), blanks around it ignored.
std::optional<int32_t> ParsePreset(const std::string& text);

// A size in bytes: a number, whole or with a fraction, and an optional
// binary unit K, M, G or T ("512M", "1.5G"); nothing when malformed or 0.
std::optional<uint64_t> ParseByteSize(const std::string& text);

// The text of --help.
std::string HelpText();

}  // namespace sepia

#endif  // SEPIA_TOOLS_CLI_OPTIONS_H_
