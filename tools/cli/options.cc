/*
 * Turns the command line into one checked Options value and builds the --help text, both from a
 * single table of option rows. Each row carries its names, its help and a setter; ParseCommandLine
 * hands the names to getopt_long, finds the row for each answer and runs its setter, so options
 * take effect in the order given. The inputs are then gathered, first the operands and after them
 * the --files-from list, and only then are combinations checked, because the checks count inputs
 * from both sources. A usage error leaves as a CommandLineError, and no partly filled Options is
 * returned.
 */
#include "tools/cli/options.h"

#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "tone/tone_presets.h"

namespace sepia {
namespace {

// Wrapped help lines continue under this column, where the first begins.
constexpr std::size_t kHelpColumn = 25;

// Splits at the first x or X, so "640x480" gives width 640 and height 480. Both numbers are asked
// for between 1 and INT32_MAX, the range the casts at the end can hold.
RawSize ParseRawSize(const std::string& text) {
  const std::size_t x = text.find_first_of("xX");
  // The npos test matters here and for the height: npos + 1 wraps to 0, so without it a text with
  // no x, such as "640", would be read whole as both numbers.
  const std::optional<long> width =
      x == std::string::npos ? std::nullopt : ParseNumber(text.substr(0, x).c_str(), 1, INT32_MAX);
  const std::optional<long> height =
      x == std::string::npos ? std::nullopt : ParseNumber(text.c_str() + x + 1, 1, INT32_MAX);
  if (!width || !height) {
    throw CommandLineError("--raw-size takes WIDTHxHEIGHT, not '" + text + "'");
  }
  return {static_cast<int32_t>(*width), static_cast<int32_t>(*height)};
}

// An option that only switches `flag` on.
OptionRow<Options> Flag(const char* name, std::string help, bool Options::*flag) {
  // The pointer to member is captured by value, since the setter runs long after this function has
  // returned. The setter ignores its value argument, which is null for an option that takes none.
  return {name, 0, nullptr, std::move(help), [flag](Options* o, const char*) { o->*flag = true; }};
}

// An option whose value is kept as it is, in `field`.
OptionRow<Options> Text(const char* name, char short_name, const char* argument, std::string help,
                        std::string Options::*field) {
  // Given twice, the option keeps the last value, as each call assigns over the one before.
  return {name, short_name, argument, std::move(help),
          [field](Options* o, const char* value) { o->*field = value; }};
}

// An option that chooses what the command does instead of converting.
OptionRow<Options> Act(const char* name, char short_name, std::string help, Action action) {
  // ParseCommandLine looks at `action` after every setter, so the options built here (list, help
  // and version) end the reading at once.
  return {name, short_name, nullptr, std::move(help),
          [action](Options* o, const char*) { o->action = action; }};
}

// A row's place matters twice: --help prints the rows in this order, and an option without a short
// name is known to getopt_long as 256 plus its index. The codes are computed from the finished
// table, so rows may be added or moved here freely, but the table must not change afterwards.
std::vector<OptionRow<Options>> MakeOptionTable() {
  std::vector<OptionRow<Options>> rows = {
      {"preset", 'p', "P",
       "preset index 0-10 or label, any case (\"cyanotype 2\");\n"
       "default 0 (\"Sepia 1\"); sepia --list shows them all",
       [](Options* o, const char* value) {
         // ParsePreset takes its bound from kPresetCount, while the help and the message spell out
         // 0 to 10; a change in the number of presets has to be carried into those texts by hand.
         const std::optional<int32_t> preset = ParsePreset(value);
         if (!preset) {
           throw CommandLineError(std::string("unknown preset '") + value +
                                  "': give 0 to 10 or a label from sepia --list");
         }
         o->preset = *preset;
       }},
      Text("output", 'o', "FILE", "write the one INPUT to FILE", &Options::output),
      Text("out-dir", 'd', "DIR",
           "write each INPUT to DIR under its own name (DIR is\ncreated if missing)",
           &Options::out_dir),
      Text("keep-tree", 0, "ROOT",
           "with --out-dir: write each INPUT at its path below\n"
           "ROOT inside DIR; inputs outside ROOT are refused",
           &Options::keep_tree),
      Text("files-from", 0, "FILE",
           "read more INPUT paths from FILE, one a line\n(- for standard input)",
           &Options::files_from),
      Flag("null", "the --files-from paths end with NUL, not newline", &Options::null_separated),
      {"format", 0, "F", "the format of -o -: " + FormatNameList(),
       [](Options* o, const char* value) {
         o->format = FormatFromName(value);
         if (!o->format) {
           throw CommandLineError("--format takes " + FormatNameList() + ", not '" + value + "'");
         }
       }},
      Flag("in-place",
           "let an output replace its input; alone, replace\nevery INPUT with its toned image",
           &Options::in_place),
      Flag("force",
           "replace a file even when it is read-only, has other\n"
           "hard links, or its owner, group, ACL or extended\n"
           "attributes cannot be kept",
           &Options::force),
  };
  // These rows set fields of SaveOptions, so each setter is wrapped in one that passes on the
  // `save` member of Options. Placing them between the two lists puts them in the middle of
  // --help.
  for (OptionRow<SaveOptions>& row : SaveOptionRows()) {
    rows.push_back(
        {row.long_name, row.short_name, row.argument, std::move(row.help),
         [set = std::move(row.set)](Options* o, const char* value) { set(&o->save, value); }});
  }
  std::vector<OptionRow<Options>> rest = {
      {"jobs", 'j', "N",
       "convert N files at a time, or split one large image\ninto N bands (default: one per core)",
       [](Options* o, const char* value) {
         // The lower bound of 1 keeps a given value apart from 0 or less, which RunJobs takes as
         // "not given" and replaces by the number of usable cores.
         o->jobs = static_cast<int>(NumberOption("jobs", value, 1, 1024));
       }},
      {"amount", 0, "PERCENT",
       "strength 0-100 (default " + std::to_string(kFullAmount) +
           "): each colour byte is\n"
           "(toned * PERCENT + source * (100 - PERCENT) + 50)\n"
           "/ 100, rounded down; 0 keeps the source's bytes",
       [](Options* o, const char* value) {
         // In the formula of the help, the 50 rounds to the nearest byte: at 50 percent, toned 200
         // and source 101 give (10000 + 5050 + 50) / 100 = 151.
         o->amount = static_cast<int>(NumberOption("amount", value, 0, kFullAmount));
       }},
      Flag("no-tone",
           "decode and encode only: convert formats, or take\n"
           "the pixels out as .bgra for another program",
           &Options::no_tone),
      {"contact-sheet", 0, "F",
       "write one PNG of INPUT as it is and under every\n"
       "preset, each tile labelled and turned upright by\nthe EXIF orientation",
       [](Options* o, const char* value) {
         // Sets the action along with the path, so that ParseCommandLine applies CheckContactSheet
         // in place of CheckConvert.
         o->contact_sheet = value;
         o->action = Action::kContactSheet;
       }},
      Text("module", 0, "PATH",
           "convert through Process of the plug-in module at\nPATH instead of the built-in engine",
           &Options::module),
      {"raw-size", 0, "WxH", "size of raw .bgra inputs, which have no header",
       [](Options* o, const char* value) { o->raw_size = ParseRawSize(value); }},
      {"max-megapixels", 0, "N",
       "refuse images declaring more than N megapixels\n(default " +
           std::to_string(kDefaultMaxMegapixels) +
           " for an image held whole; one converted\na strip at a time is bounded by the memory "
           "limit)",
       [](Options* o, const char* value) {
         // Widened to 64 bits before the multiplication, as the largest value gives 10^12 pixels.
         // Once set, the limit also holds for images converted in strips, which otherwise have no
         // pixel limit (see MaxPixels in batch.cc).
         o->max_pixels =
             static_cast<uint64_t>(NumberOption("max-megapixels", value, 1, 1000000)) * 1000000;
       }},
      {"memory-limit", 0, "SIZE",
       "\nmemory all files under way may take together, as\n"
       "512M, 4G (default: 3/4 of the memory available)",
       [](Options* o, const char* value) {
         const std::optional<uint64_t> bytes = ParseByteSize(value);
         if (!bytes) {
           throw CommandLineError(
               std::string("--memory-limit takes a size such as 512M or 4G, not '") + value + "'");
         }
         // ParseByteSize gives nothing below 1, so a limit set here is never the 0 for which
         // RunJobs falls back to DefaultMemoryLimit.
         o->memory_limit = *bytes;
       }},
      Act("list", 0, "print each preset's index and label", Action::kList),
      Act("help", 'h', "print this help", Action::kHelp),
      Act("version", 0, "print the version", Action::kVersion),
  };
  rows.insert(rows.end(), std::make_move_iterator(rest.begin()),
              std::make_move_iterator(rest.end()));
  return rows;
}

// The row getopt_long answered `code` for: 256 + its index for a long name
// alone, else its short name.
const OptionRow<Options>* RowOf(int code) {
  // The table is the same static object on each call, so the pointer returned stays valid for the
  // rest of the program.
  const std::vector<OptionRow<Options>>& table = OptionTable();
  if (code >= 256)
    return code - 256 < static_cast<int>(table.size()) ? &table[code - 256] : nullptr;
  for (const OptionRow<Options>& row : table) {
    if (row.short_name != 0 && row.short_name == code) return &row;
  }
  return nullptr;
}

// The option's lines of --help: its names, then its text from kHelpColumn.
std::string HelpLines(const OptionRow<Options>& row) {
  // Four spaces stand in for a missing "-x, ", so the long names line up whether or not a row has
  // a short one.
  std::string text = std::string("  ") +
                     (row.short_name != 0 ? std::string("-") + row.short_name + ", " : "    ") +
                     "--" + row.long_name +
                     (row.argument != nullptr ? std::string(" ") + row.argument : "");
  std::istringstream lines(row.help);
  std::string line;
  for (bool first = true; std::getline(lines, line); first = false) {
    // An empty first line in the help leaves the names on a line of their own. "--memory-limit
    // SIZE" needs this: with its indent it is 25 characters long, already at kHelpColumn.
    if (first && line.empty()) {
      text += "\n";
      continue;
    }
    if (first) {
      // "--max-megapixels N" takes 24 characters with its indent and gets one space; names that
      // reach the column get two spaces, and their text starts further right.
      text += text.size() < kHelpColumn ? std::string(kHelpColumn - text.size(), ' ') : "  ";
    } else {
      text += std::string(kHelpColumn, ' ');
    }
    text += line + "\n";
  }
  return text;
}

// Appends the paths of the --files-from list, one a line or NUL-separated,
// to the inputs; empty entries are skipped.
void ReadFileList(Options* options) {
  // Paths from the list go after those already taken from the command line. An entry is kept byte
  // for byte, spaces included, and a "-" in the list counts as standard input in CheckStreams.
  const bool from_stdin = options->files_from == "-";
  std::FILE* list = from_stdin ? stdin : std::fopen(options->files_from.c_str(), "rbe");
  if (list == nullptr) {
    throw CommandLineError("cannot open the list " + options->files_from + ": " +
                           std::strerror(errno));
  }
  const int separator = options->null_separated ? '\0' : '\n';
  std::string path;
  // `c` is an int so that EOF stays distinct from every byte value, 0xFF among them.
  for (int c; (c = std::getc(list)) != EOF;) {
    if (c != separator) {
      path.push_back(static_cast<char>(c));
    } else if (!path.empty()) {
      options->inputs.push_back(std::move(path));
      // A string that has been moved from holds an unspecified value, so it is emptied before the
      // next path is collected.
      path.clear();
    }
  }
  // Read before fclose, after which the stream may no longer be used. Standard input is left open,
  // as it was not opened here.
  const bool failed = std::ferror(list) != 0;
  if (!from_stdin) std::fclose(list);
  if (failed) throw CommandLineError("cannot read the list " + options->files_from);
  // A last path with no separator after it still counts: "a.jpg", a newline and "b.png" give two
  // inputs. After a read error it is not added, since it may be cut short.
  if (!path.empty()) options->inputs.push_back(std::move(path));
}

// Standard input read once, standard output only in a named format, and
// --keep-tree only below an output folder.
void CheckStreams(const Options& options) {
  // Counts each "-" among the inputs, plus one when the list itself comes from standard input; the
  // list would use up the bytes the image needs.
  const int stdin_uses =
      static_cast<int>(std::count(options.inputs.begin(), options.inputs.end(), std::string("-"))) +
      (options.files_from == "-");
  if (stdin_uses > 1) throw CommandLineError("standard input (-) can be read only once");
  // Only --in-place on its own is refused here; with -o or --out-dir the result has somewhere else
  // to go.
  if (options.in_place && options.output.empty() && options.out_dir.empty() &&
      std::find(options.inputs.begin(), options.inputs.end(), "-") != options.inputs.end()) {
    throw CommandLineError("standard input (-) has no file for --in-place to replace; use -o");
  }
  // Together with the next check this makes --format present exactly when the output is "-".
  // OutputFormat in batch.cc relies on it, as it reads options.format for "-" and the extension
  // otherwise.
  if (options.output == "-" && !options.format) {
    throw CommandLineError("-o - writes to standard output: give --format " + FormatNameList());
  }
  if (options.format && options.output != "-") {
    throw CommandLineError(
        "--format chooses the format of -o - only; elsewhere the extension does");
  }
  if (options.null_separated && options.files_from.empty()) {
    throw CommandLineError("--null goes with --files-from");
  }
  // ConvertFile creates folders below out_dir whenever keep_tree is set, so keep_tree must not get
  // past this point without an out_dir.
  if (!options.keep_tree.empty() && options.out_dir.empty()) {
    throw CommandLineError("--keep-tree goes with --out-dir");
  }
}

// --in-place counts as no target: alone it is enough, and beside -o or --out-dir it only permits
// an output to replace its own input.
void CheckConvert(const Options& options) {
  const int targets = !options.output.empty() + !options.out_dir.empty();
  if (targets == 2) throw CommandLineError("give -o or --out-dir, not both");
  if (targets == 0 && !options.in_place) {
    throw CommandLineError("say where to write: -o OUTPUT, --out-dir DIR or --in-place");
  }
  if (!options.output.empty() && options.inputs.size() > 1) {
    throw CommandLineError("-o takes one input; use --out-dir DIR for several");
  }
  // stat follows links, so a link to a folder is refused as well. "-" is left out because it means
  // standard output, even if a folder has that name.
  struct stat info;
  if (!options.output.empty() && options.output != "-" &&
      stat(options.output.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw CommandLineError("-o " + options.output +
                           " is a folder; to write into it, use --out-dir " + options.output);
  }
}

void CheckContactSheet(const Options& options) {
  if (!options.output.empty() || !options.out_dir.empty() || options.in_place) {
    throw CommandLineError(
        "--contact-sheet writes only the sheet; drop -o, --out-dir and --in-place");
  }
  // The count takes in paths from --files-from, and zero inputs have been refused before this.
  if (options.inputs.size() != 1) throw CommandLineError("--contact-sheet takes one input");
}

}  // namespace

// Blanks around the text are dropped. Text made of digits alone is an index and is not tried as a
// label; anything else, "-1" included, is compared with the labels without regard to case.
std::optional<int32_t> ParsePreset(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const std::string word = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
  if (word.find_first_not_of("0123456789") == std::string::npos) {
    // Leading zeros go first, so "007" is 7 and "000" is 0. The length is then tested before
    // std::stoi runs, which would throw on a number too large for an int.
    const std::size_t digits = word.find_first_not_of('0');
    const std::string value = digits == std::string::npos ? "0" : word.substr(digits);
    if (value.size() > 2 || std::stoi(value) >= kPresetCount) return std::nullopt;
    return static_cast<int32_t>(std::stoi(value));
  }
  for (int32_t i = 0; i < kPresetCount; ++i) {
    if (strcasecmp(word.c_str(), TonePresets[i].label) == 0) return i;
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseByteSize(const std::string& text) {
  const std::size_t length = text.find_first_not_of("0123456789.");
  const std::string digits = text.substr(0, length);
  if (digits.empty() || digits[0] == '.' || digits.find('.') != digits.rfind('.')) {
    return std::nullopt;
  }
  const double number = std::strtod(digits.c_str(), nullptr);
  const std::string unit = length == std::string::npos ? "" : text.substr(length);
  double scale = 1;
  if (!unit.empty()) {
    const char* const units = "KMGT";
    // strchr also matches the terminator of `units`, for a zero character, which is why *at is
    // tested below along with null.
    const char* at = std::strchr(units, std::toupper(static_cast<unsigned char>(unit[0])));
    const std::string rest = unit.substr(1);
    if (at == nullptr || *at == '\0' ||
        !(rest.empty() || rest == "B" || rest == "iB" || rest == "b" || rest == "ib")) {
      return std::nullopt;
    }
    // One factor of 1024 for each letter up to the one found: one for K, two for M, three for G,
    // four for T.
    for (const char* u = units; u <= at; ++u) scale *= 1024;
  }
  const double bytes = number * scale;
  // Tested on the product, so "0.5" is refused while "0.5K" gives 512. The upper bound stays below
  // what uint64_t holds, which keeps the cast defined, and it also catches a number so long that
  // strtod returns infinity.
  if (!(bytes >= 1) || bytes > 1e18) return std::nullopt;
  return static_cast<uint64_t>(bytes);
}

// Built on the first call and kept, so the indices behind the long option codes and the name
// pointers given to getopt_long hold for the whole run.
const std::vector<OptionRow<Options>>& OptionTable() {
  static const std::vector<OptionRow<Options>> kTable = MakeOptionTable();
  return kTable;
}

Options ParseCommandLine(int argc, char** argv) {
  const std::vector<OptionRow<Options>>& table = OptionTable();
  std::vector<option> longs;
  std::string shorts = ":";  // a missing value is told apart from an unknown option
  for (std::size_t i = 0; i < table.size(); ++i) {
    const OptionRow<Options>& row = table[i];
    const bool takes_value = row.argument != nullptr;
    // Codes from 256 up lie above any single character, so they cannot be mistaken for a short
    // name or for the ':' and '?' that report errors.
    longs.push_back({row.long_name, takes_value ? required_argument : no_argument, nullptr,
                     row.short_name != 0 ? row.short_name : static_cast<int>(256 + i)});
    if (row.short_name != 0) shorts += std::string(1, row.short_name) + (takes_value ? ":" : "");
  }
  // getopt_long finds the end of the array by this all-zero entry.
  longs.push_back({nullptr, 0, nullptr, 0});

  Options options;
  opterr = 0;  // messages come from here, as CommandLineError
  optind = 1;
  for (int code; (code = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1;) {
    if (code == ':') {
      throw CommandLineError(std::string("option ") + argv[optind - 1] + " needs a value");
    }
    const OptionRow<Options>* row = code == '?' ? nullptr : RowOf(code);
    if (row == nullptr) throw CommandLineError(std::string("unknown option ") + argv[optind - 1]);
    // optarg is null for a row without an argument. A setter may throw CommandLineError, so a bad
    // value is reported even when --help follows it, whereas nothing after --help is looked at.
    row->set(&options, optarg);
    // What needs no input ends the command line.
    if (options.action == Action::kList || options.action == Action::kHelp ||
        options.action == Action::kVersion) {
      return options;
    }
  }
  // getopt_long normally moves operands behind the options as it scans, so those from optind on
  // are the inputs, even when one stood before an option.
  options.inputs.assign(argv + optind, argv + argc);
  if (!options.files_from.empty()) ReadFileList(&options);
  if (options.inputs.empty()) throw CommandLineError("no input files");
  // Has to follow ReadFileList, whose paths count too, and runs for contact sheets as well as
  // conversions.
  CheckStreams(options);
  if (options.action == Action::kContactSheet) {
    CheckContactSheet(options);
  } else {
    CheckConvert(options);
  }
  return options;
}

namespace {

// The options as --help shows them.
std::string OptionHelp() {
  std::string text;
  for (const OptionRow<Options>& row : OptionTable()) text += HelpLines(row);
  return text;
}

// The table of formats as --help shows it: name, extensions, what it takes.
std::string FormatTable() {
  std::string text;
  for (const FormatEntry& entry : FileFormats()) {
    std::string extensions;
    for (const char* extension : entry.extensions) extensions += std::string(" ") + extension;
    std::string line = "  " + std::string(entry.name) + ":" + extensions + ": ";
    // The description wrapped at 78 columns, continued under its start.
    const std::string indent(6, ' ');
    std::string word;
    std::istringstream words(entry.keeps);
    while (words >> word) {
      // The 1 is the space before the word: a line of 70 characters takes a word of 7, making 78,
      // but one of 8 starts a new line. A word too long for any line is still put whole on its
      // own.
      if (line.size() + 1 + word.size() > 78) {
        text += line + "\n";
        line = indent + word;
      } else {
        // Only the first word finds a space at the end of the line, the one after the colon;
        // adding another would double it.
        line += (line.back() == ' ' ? "" : " ") + word;
      }
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace

// Each later raw string opens with a line break, which leaves a blank line after the generated
// table before it. The prose is fixed text, so the number of presets, the metadata rules and the
// exit statuses in it must be kept in step with the code by hand.
std::string HelpText() {
  return R"(Usage: sepia [OPTION]... INPUT... (-o OUTPUT | --out-dir DIR | --in-place)
       sepia --contact-sheet SHEET.png INPUT
Tones photographs with one of eleven presets: six sepia, five cyanotype.

)" + OptionHelp() +
         R"(
An INPUT of - reads standard input; -o - writes standard output, nothing
else (messages go to stderr).

Formats, in and out: inputs are told by content (raw pixels by extension),
outputs by extension. 16-bit samples are reduced to 8, since the tones are
defined on bytes. Alpha is kept exactly except in JPEG, which cannot hold it.
Every page and frame is toned; a file of several goes only to a format that
holds them all (pages: TIFF; animations: PNG, WebP).
)" + FormatTable() +
         R"(
Metadata is kept: ICC profile, EXIF (with the orientation; its thumbnail is
toned too), XMP, comments, pixel density (PNG pHYs, JPEG JFIF), PNG text,
tIME, sRGB, gAMA and cHRM. Where the output format has no place for an item
(in JPEG: PNG text other than "Comment", tIME, gAMA, cHRM, and EXIF beyond
a segment's 64 KB, where the thumbnail goes first and the orientation
last; in TIFF: EXIF tags libtiff does not know, the Interoperability IFD),
a note says what was dropped. A TIFF holds the EXIF as its own tags (Make,
Model, Artist, Copyright...) and its Exif and GPS IFDs; the thumbnail is
not carried into it.

A file starts once the most memory its conversion can take (from its
header and the output format: the pixels, and the file and the decoder's
buffers or the encoder's) fits beside the files under way; one needing more
than the whole limit is refused. Each output is written to an unnamed
temporary file (or, where the file system has none, a hidden one beside it)
and put in place when complete; an output that is a symbolic link replaces
the file it leads to, keeping its permissions and owner. A file that fails is
reported and the rest are converted. SIGINT, SIGTERM and SIGHUP remove the
temporary files and print the summary of what was finished.
Exit status: 0 if every file was converted, 1 if any failed, 2 for a usage
error, 128 + the signal number when interrupted (130 for Ctrl-C).
)";
}

}  // namespace sepia
