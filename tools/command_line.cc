/*
 * Turns argv into a checked Options, or throws UsageError with the text for the user.
 * ParseCommandLine lets getopt_long walk the arguments, converts each value as it comes, then
 * takes the remaining arguments and the --files-from list as inputs. Only then do CheckStreams and
 * either CheckConvert or CheckContactSheet look at combinations, since these depend on the full
 * list of inputs. WriteSettingsFor passes the output options on for writing, and HelpText joins
 * fixed text, default constants and the format table. getopt keeps its state in globals, so two
 * threads must not parse at once.
 */
#include "tools/command_line.h"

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
#include "tools/jpeg_codec.h"

namespace sepia {
namespace {

// Codes for options without a short letter. They start at 256, above any character code, so they
// can't collide with 'p' or 'o' in the switch of ParseCommandLine.
enum LongOnly {
  kInPlace = 256,
  kNoTone,
  kContactSheet,
  kModule,
  kRawSize,
  kList,
  kVersion,
  kMaxMegapixels,
  kMemoryLimit,
  kSubsampling,
  kPngCompression,
  kAmount,
  kTiffCompression,
  kLossless,
  kFormat,
  kFilesFrom,
  kNull,
  kKeepTree,
  kForce,
};

// With a null flag pointer, getopt_long returns the last field of the matching row, and the row of
// zeros ends the table. A new option needs a row here, a case in ParseCommandLine and a line in
// HelpText; a short letter must also be in the string given to getopt_long.
const option kOptions[] = {
    {"preset", required_argument, nullptr, 'p'},
    {"output", required_argument, nullptr, 'o'},
    {"out-dir", required_argument, nullptr, 'd'},
    {"quality", required_argument, nullptr, 'q'},
    {"jobs", required_argument, nullptr, 'j'},
    {"in-place", no_argument, nullptr, kInPlace},
    {"no-tone", no_argument, nullptr, kNoTone},
    {"contact-sheet", required_argument, nullptr, kContactSheet},
    {"module", required_argument, nullptr, kModule},
    {"raw-size", required_argument, nullptr, kRawSize},
    {"list", no_argument, nullptr, kList},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"max-megapixels", required_argument, nullptr, kMaxMegapixels},
    {"memory-limit", required_argument, nullptr, kMemoryLimit},
    {"subsampling", required_argument, nullptr, kSubsampling},
    {"png-compression", required_argument, nullptr, kPngCompression},
    {"amount", required_argument, nullptr, kAmount},
    {"tiff-compression", required_argument, nullptr, kTiffCompression},
    {"lossless", no_argument, nullptr, kLossless},
    {"format", required_argument, nullptr, kFormat},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"null", no_argument, nullptr, kNull},
    {"keep-tree", required_argument, nullptr, kKeepTree},
    {"force", no_argument, nullptr, kForce},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number from `low` to `high`, or nothing.
std::optional<long> ParseNumber(const char* text, long low, long high) {
  char* end = nullptr;
  // strtol sets errno on overflow but doesn't reset it on success, so an older error would
  // otherwise make a good number fail.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // The first test catches text without a number, the second a tail such as the x in "12x". strtol
  // itself skips leading blanks and takes a sign, so " +5" reads as 5.
  if (end == text || *end != '\0' || errno != 0 || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

TiffCompression ParseTiffCompression(const std::string& text) {
  if (text == "none") return TiffCompression::kNone;
  if (text == "lzw") return TiffCompression::kLzw;
  if (text == "deflate") return TiffCompression::kDeflate;
  throw UsageError("--tiff-compression takes none, lzw or deflate, not '" + text + "'");
}

// `name` comes without its dashes, which the message adds. The callers' ranges all fit in an int,
// so their casts of the result lose nothing.
long NumberOption(const char* name, const char* text, long low, long high) {
  const std::optional<long> value = ParseNumber(text, low, high);
  if (!value) {
    throw UsageError(std::string("--") + name + " takes a number from " + std::to_string(low) +
                     " to " + std::to_string(high) + ", not '" + text + "'");
  }
  return *value;
}

RawSize ParseRawSize(const std::string& text) {
  // For "640x480", x is 3: the width is read from "640" and the height from what follows the x. A
  // second x, as in "640x480x3", stays in the height's text and makes it fail.
  const std::size_t x = text.find_first_of("xX");
  const std::optional<long> width =
      x == std::string::npos ? std::nullopt : ParseNumber(text.substr(0, x).c_str(), 1, INT32_MAX);
  const std::optional<long> height =
      x == std::string::npos ? std::nullopt : ParseNumber(text.c_str() + x + 1, 1, INT32_MAX);
  if (!width || !height) {
    throw UsageError("--raw-size takes WIDTHxHEIGHT, not '" + text + "'");
  }
  // Both values were held to INT32_MAX, so the casts can't change them.
  return {static_cast<int32_t>(*width), static_cast<int32_t>(*height)};
}

// The pairs are the horizontal and vertical reduction of chroma: 422 halves it across only, 420
// both across and down.
ChromaSubsampling ParseSubsampling(const std::string& text) {
  if (text == "444") return {1, 1};
  if (text == "422") return {2, 1};
  if (text == "420") return {2, 2};
  throw UsageError("--subsampling takes 444, 422 or 420, not '" + text + "'");
}

// Appends the paths of the --files-from list, one a line or NUL-separated,
// to the inputs; empty entries are skipped.
void ReadFileList(Options* options) {
  const bool from_stdin = options->files_from == "-";
  // The e in the mode is glibc's close-on-exec flag, so a program started meanwhile doesn't
  // inherit the list. Standard input is borrowed and is not closed below.
  std::FILE* list = from_stdin ? stdin : std::fopen(options->files_from.c_str(), "rbe");
  if (list == nullptr) {
    throw UsageError("cannot open the list " + options->files_from + ": " + std::strerror(errno));
  }
  const int separator = options->null_separated ? '\0' : '\n';
  std::string path;
  // c is an int so that EOF stays distinct from the byte 0xFF, which can occur in a path.
  for (int c; (c = std::getc(list)) != EOF;) {
    if (c != separator) {
      path.push_back(static_cast<char>(c));
    } else if (!path.empty()) {
      options->inputs.push_back(std::move(path));
      // A moved-from string has an unspecified value; clearing it makes the next path start empty.
      path.clear();
    }
  }
  // The error flag must be read before fclose, after which the stream can't be used. getc returns
  // EOF both at the end and on an error, and only this flag tells them apart.
  const bool failed = std::ferror(list) != 0;
  if (!from_stdin) std::fclose(list);
  if (failed) throw UsageError("cannot read the list " + options->files_from);
  // The last path may lack its separator, as in a list without a final newline.
  if (!path.empty()) options->inputs.push_back(std::move(path));
}

// Standard input read once, standard output only in a named format, and
// --keep-tree only below an output folder.
void CheckStreams(const Options& options) {
  // Paths from the list are already among the inputs, so a "-" inside the list counts as well. An
  // input "-" together with --files-from - gives 2 and is refused.
  const int stdin_uses = static_cast<int>(std::count(options.inputs.begin(), options.inputs.end(),
                                                     std::string("-"))) +
                         (options.files_from == "-");
  if (stdin_uses > 1) throw UsageError("standard input (-) can be read only once");
  if (options.in_place && options.output.empty() && options.out_dir.empty() &&
      std::find(options.inputs.begin(), options.inputs.end(), "-") != options.inputs.end()) {
    throw UsageError("standard input (-) has no file for --in-place to replace; use -o");
  }
  if (options.output == "-" && !options.format) {
    throw UsageError("-o - writes to standard output: give --format png, jpeg, tiff or webp");
  }
  // This also refuses --format when no -o is given, because the empty output differs from "-" too.
  if (options.format && options.output != "-") {
    throw UsageError("--format chooses the format of -o - only; elsewhere the extension does");
  }
  if (options.null_separated && options.files_from.empty()) {
    throw UsageError("--null goes with --files-from");
  }
  if (!options.keep_tree.empty() && options.out_dir.empty()) {
    throw UsageError("--keep-tree goes with --out-dir");
  }
}

void CheckConvert(const Options& options) {
  // Each test yields 0 or 1. --in-place is not a target of its own here: it may stand beside -o or
  // --out-dir, and it suffices alone.
  const int targets = !options.output.empty() + !options.out_dir.empty();
  if (targets == 2) throw UsageError("give -o or --out-dir, not both");
  if (targets == 0 && !options.in_place) {
    throw UsageError("say where to write: -o OUTPUT, --out-dir DIR or --in-place");
  }
  if (!options.output.empty() && options.inputs.size() > 1) {
    throw UsageError("-o takes one input; use --out-dir DIR for several");
  }
  // stat follows symbolic links, so a link to a folder is refused too. When stat fails, as for an
  // output that doesn't exist yet, the check passes. "-" is left out, or a folder of that name
  // would block standard output.
  struct stat info;
  if (!options.output.empty() && options.output != "-" &&
      stat(options.output.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw UsageError("-o " + options.output + " is a folder; to write into it, use --out-dir " +
                     options.output);
  }
}

void CheckContactSheet(const Options& options) {
  if (!options.output.empty() || !options.out_dir.empty() || options.in_place) {
    throw UsageError("--contact-sheet writes only the sheet; drop -o, --out-dir and --in-place");
  }
  // The count includes paths read from --files-from, so a list holding a single path is accepted.
  if (options.inputs.size() != 1) throw UsageError("--contact-sheet takes one input");
}

}  // namespace

std::optional<int32_t> ParsePreset(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  // The length is the last non-blank position plus one, minus the first: "  7 " has both at 2,
  // which gives the one character "7".
  const std::string word = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
  if (word.find_first_not_of("0123456789") == std::string::npos) {
    // Leading zeros are dropped so that the size test below measures the number itself: "007"
    // becomes "7" and "000" becomes "0".
    const std::size_t digits = word.find_first_not_of('0');
    const std::string value = digits == std::string::npos ? "0" : word.substr(digits);
    // More than two digits are refused before std::stoi runs, which would throw on a number too
    // large for an int. A word made of digits is settled here and is not compared with the labels.
    if (value.size() > 2 || std::stoi(value) >= kPresetCount) return std::nullopt;
    return static_cast<int32_t>(std::stoi(value));
  }
  for (int32_t i = 0; i < kPresetCount; ++i) {
    if (strcasecmp(word.c_str(), TonePresets[i].label) == 0) return i;
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseByteSize(const std::string& text) {
  // For "1.5G" the number part is "1.5" and the unit "G". Without a unit, length is npos and
  // substr takes the whole text.
  const std::size_t length = text.find_first_not_of("0123456789.");
  const std::string digits = text.substr(0, length);
  // find and rfind differ only when there are two or more points, so "1.2.3" is refused. ".5" is
  // refused for its leading point, while "5." passes as 5.
  if (digits.empty() || digits[0] == '.' || digits.find('.') != digits.rfind('.')) {
    return std::nullopt;
  }
  const double number = std::strtod(digits.c_str(), nullptr);
  const std::string unit = length == std::string::npos ? "" : text.substr(length);
  double scale = 1;
  if (!unit.empty()) {
    const char* const units = "KMGT";
    const char* at = std::strchr(units, std::toupper(static_cast<unsigned char>(unit[0])));
    const std::string rest = unit.substr(1);
    // strchr also finds the terminating NUL when asked for it, hence the test of *at. The unit
    // letter may be in either case, and "K", "KB" and "KiB" all mean 1024; a bare "B" is
    // malformed.
    if (at == nullptr || *at == '\0' ||
        !(rest.empty() || rest == "B" || rest == "iB" || rest == "b" || rest == "ib")) {
      return std::nullopt;
    }
    // One factor of 1024 for each unit up to the one found: G is the third, so "1.5G" gives 1.5 *
    // 1024 * 1024 * 1024 = 1610612736.
    for (const char* u = units; u <= at; ++u) scale *= 1024;
  }
  const double bytes = number * scale;
  // Written as a negation so that a NaN would fail as well. The upper bound lies below the largest
  // uint64_t, about 1.8e19, which keeps the cast defined, and it also stops a number so long that
  // strtod returned infinity.
  if (!(bytes >= 1) || bytes > 1e18) return std::nullopt;
  return static_cast<uint64_t>(bytes);
}

Options ParseCommandLine(int argc, char** argv) {
  Options options;
  options.jpeg_quality = kDefaultJpegQuality;
  opterr = 0;  // messages come from here, as UsageError
  // optind would otherwise still hold the place where an earlier call in the same process stopped.
  optind = 1;
  int option;
  // The leading colon makes getopt_long return ':' for a missing value, apart from '?' for an
  // unknown option. When an option that sets a field is repeated, the last one wins: -p 1 -p 2
  // leaves preset 2.
  while ((option = getopt_long(argc, argv, ":p:o:d:q:j:h", kOptions, nullptr)) != -1) {
    switch (option) {
      case 'p': {
        const std::optional<int32_t> preset = ParsePreset(optarg);
        if (!preset) {
          throw UsageError(std::string("unknown preset '") + optarg +
                           "': give 0 to 10 or a label from sepia --list");
        }
        options.preset = *preset;
        break;
      }
      case 'o': options.output = optarg; break;
      case 'd': options.out_dir = optarg; break;
      case 'q': options.jpeg_quality = static_cast<int>(NumberOption("quality", optarg, 1, 100)); break;
      case 'j': options.jobs = static_cast<int>(NumberOption("jobs", optarg, 1, 1024)); break;
      case kInPlace: options.in_place = true; break;
      case kForce: options.force = true; break;
      case kNoTone: options.no_tone = true; break;
      case kTiffCompression: options.tiff_compression = ParseTiffCompression(optarg); break;
      case kLossless: options.lossless = true; break;
      case kFormat:
        options.format = FormatFromName(optarg);
        // FormatFromName can also give the raw format, which --format does not offer, so it is
        // refused like an unknown name.
        if (!options.format || *options.format == FileFormat::kRaw) {
          throw UsageError(std::string("--format takes png, jpeg, tiff or webp, not '") + optarg +
                           "'");
        }
        break;
      case kFilesFrom: options.files_from = optarg; break;
      case kNull: options.null_separated = true; break;
      case kKeepTree: options.keep_tree = optarg; break;
      case kAmount:
        options.amount = static_cast<int>(NumberOption("amount", optarg, 0, 100));
        break;
      case kContactSheet:
        options.contact_sheet = optarg;
        options.action = Action::kContactSheet;
        break;
      case kModule: options.module = optarg; break;
      case kRawSize: options.raw_size = ParseRawSize(optarg); break;
      case kMaxMegapixels:
        // The cast comes before the multiplication, so the product, at most 1000000 * 1000000 =
        // 10^12, is computed in 64 bits.
        options.max_pixels =
            static_cast<uint64_t>(NumberOption("max-megapixels", optarg, 1, 1000000)) * 1000000;
        break;
      case kMemoryLimit: {
        const std::optional<uint64_t> bytes = ParseByteSize(optarg);
        if (!bytes) {
          throw UsageError(std::string("--memory-limit takes a size such as 512M or 4G, not '") +
                           optarg + "'");
        }
        options.memory_limit = *bytes;
        break;
      }
      case kSubsampling: options.jpeg_subsampling = ParseSubsampling(optarg); break;
      case kPngCompression:
        options.png_compression = static_cast<int>(NumberOption("png-compression", optarg, 0, 9));
        break;
      // These three return at once, so they need no inputs and skip the checks below. Options
      // after them are not looked at, but a bad one before them has already thrown.
      case kList: options.action = Action::kList; return options;
      case 'h': options.action = Action::kHelp; return options;
      case kVersion: options.action = Action::kVersion; return options;
      case ':': throw UsageError(std::string("option ") + argv[optind - 1] + " needs a value");
      default: throw UsageError(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // By default GNU getopt_long moves the non-option arguments to the end of argv as it goes, so
  // options may follow inputs and the inputs are what remains from optind on.
  options.inputs.assign(argv + optind, argv + argc);
  // The list is read before the test for no inputs, so it can supply all of them, and after the
  // loop, so --null works on either side of --files-from.
  if (!options.files_from.empty()) ReadFileList(&options);
  if (options.inputs.empty()) throw UsageError("no input files");
  CheckStreams(options);
  if (options.action == Action::kContactSheet) {
    CheckContactSheet(options);
  } else {
    CheckConvert(options);
  }
  return options;
}

// The braces fill WriteSettings by position, so their order must follow its members. `threads` is
// the caller's choice and is not derived from options.jobs here.
WriteSettings WriteSettingsFor(const Options& options, int threads) {
  WriteSettings settings{options.jpeg_quality,      options.jpeg_subsampling,
                         options.png_compression,   threads,
                         options.tiff_compression,  options.lossless,
                         options.format};
  settings.replace.force = options.force;
  return settings;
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
    // Reading word by word treats any run of white space or line break in the description as a
    // single gap.
    std::istringstream words(entry.keeps);
    while (words >> word) {
      // The 1 is the space before the word: a line of 70 takes a word of 7 to reach 78, but a word
      // of 8 starts a new line. A word is not split, so a very long one may pass the limit.
      if (line.size() + 1 + word.size() > 78) {
        text += line + "\n";
        line = indent + word;
      } else {
        // The opening "name: extensions: " already ends in a space, so the first word gets no
        // second one.
        line += (line.back() == ' ' ? "" : " ") + word;
      }
    }
    text += line + "\n";
  }
  return text;
}

std::string HelpText() {
  // The raw strings print as they stand, line breaks and indentation included. Each piece that
  // opens with R"() begins with the parenthesis that closes "(default". Defaults joined in from
  // constants follow the code, while 0-10, eleven and the option ranges are plain text and must be
  // changed by hand with the presets and the limits in ParseCommandLine.
  return R"(Usage: sepia [OPTION]... INPUT... (-o OUTPUT | --out-dir DIR | --in-place)
       sepia --contact-sheet SHEET.png INPUT
Tones photographs with one of eleven presets: six sepia, five cyanotype.

  -p, --preset P         preset index 0-10 or label, any case ("cyanotype 2");
                         default 0 ("Sepia 1"); sepia --list shows them all
  -o, --output FILE      write the one INPUT to FILE
  -d, --out-dir DIR      write each INPUT to DIR under its own name (DIR is
                         created if missing)
      --keep-tree ROOT   with --out-dir: write each INPUT at its path below
                         ROOT inside DIR; inputs outside ROOT are refused
      --files-from FILE  read more INPUT paths from FILE, one a line
                         (- for standard input)
      --null             the --files-from paths end with NUL, not newline
      --format F         the format of -o -: png, jpeg, tiff or webp
      --in-place         let an output replace its input; alone, replace
                         every INPUT with its toned image
      --force            replace a file even when it is read-only, has other
                         hard links, or its owner, group, ACL or extended
                         attributes cannot be kept
  -q, --quality N        JPEG and lossy WebP quality 1-100 (default )" +
         std::to_string(kDefaultJpegQuality) + R"()
      --subsampling S    JPEG chroma subsampling: 444, 422 or 420 (default:
                         the source JPEG's; else 444 at quality 90 and
                         above, 420 below)
      --png-compression N  zlib level 0 (none, fastest) to 9 (smallest)
                         (default )" + std::to_string(kDefaultPngCompression) + R"()
      --tiff-compression C  none, lzw or deflate (default deflate)
      --lossless         lossless WebP output: every byte kept
  -j, --jobs N           convert N files at a time, or split one large image
                         into N bands (default: one per core)
      --amount PERCENT   strength 0-100 (default 100): each colour byte is
                         (toned * PERCENT + source * (100 - PERCENT) + 50)
                         / 100, rounded down; 0 keeps the source's bytes
      --no-tone          decode and encode only: convert formats, or take
                         the pixels out as .bgra for another program
      --contact-sheet F  write one PNG of INPUT as it is and under every
                         preset, each tile labelled and turned upright by
                         the EXIF orientation
      --module PATH      convert through Process of the plug-in module at
                         PATH instead of the built-in engine
      --raw-size WxH     size of raw .bgra inputs, which have no header
      --max-megapixels N refuse images declaring more than N megapixels
                         (default )" +
         std::to_string(kDefaultMaxMegapixels) + R"()
      --memory-limit SIZE
                         memory all files under way may take together, as
                         512M, 4G (default: 3/4 of the memory available)
      --list             print each preset's index and label
  -h, --help             print this help
      --version          print the version

An INPUT of - reads standard input; -o - writes standard output, nothing
else (messages go to stderr).

Formats, in and out: inputs are told by content (raw pixels by extension),
outputs by extension. 16-bit samples are reduced to 8, since the tones are
defined on bytes. Alpha is kept exactly except in JPEG, which cannot hold it.
)" + FormatTable() + R"(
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
