/*
 * Builds the one table of formats and answers from it: the row for an extension, a name or an
 * enumerator, the lists that messages show, and the save options. The lookups walk the table from
 * the front, so its order decides both the first match and the order of the lists. Raw pixels have
 * no signature, so they are found by extension or enumerator but skipped wherever looks_like is
 * tested.
 */
#include "tools/formats/file_formats.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "tools/formats/jpeg/jpeg_codec.h"
#include "tools/formats/png/png_codec.h"
#include "tools/formats/raw/raw_pixels.h"
#include "tools/formats/tiff/tiff_codec.h"
#include "tools/formats/webp/webp_codec.h"

namespace sepia {
namespace {

bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  // The length is tested first because size() - n is unsigned and would wrap: for "a.c" and
  // ".jpeg" it would be 3 - 5.
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// The names of the formats told by content, each through `spell`.
template <typename Spell>
std::string NameList(const Spell& spell) {
  std::vector<std::string> names;
  for (const FormatEntry& entry : FileFormats()) {
    if (entry.looks_like != nullptr) names.push_back(spell(entry.name));
  }
  return ListOf(names);
}

}  // namespace

const std::vector<FormatEntry>& FileFormats() {
  // Built on the first call and kept until exit, so references and pointers to its rows, such as
  // ImageReader's format_, stay valid.
  static const std::vector<FormatEntry> kFormats = {PngFormat(), JpegFormat(), TiffFormat(),
                                                    WebpFormat(), RawFormat()};
  return kFormats;
}

const FormatEntry& FormatRow(FileFormat format) {
  for (const FormatEntry& entry : FileFormats()) {
    if (entry.format == format) return entry;
  }
  // An enumerator missing from the table is a programming error, not a bad input, hence no
  // ImageError.
  throw std::logic_error("a format without an entry");
}

std::optional<FileFormat> FormatFromExtension(const std::string& path) {
  for (const FormatEntry& entry : FileFormats()) {
    for (const char* extension : entry.extensions) {
      if (EndsWith(path, extension)) return entry.format;
    }
  }
  return std::nullopt;
}

std::optional<FileFormat> FormatFromName(const std::string& name) {
  for (const FormatEntry& entry : FileFormats()) {
    if (entry.looks_like != nullptr && strcasecmp(entry.name, name.c_str()) == 0) {
      return entry.format;
    }
  }
  return std::nullopt;
}

std::string ExtensionList() {
  std::vector<std::string> all;
  for (const FormatEntry& entry : FileFormats()) {
    all.insert(all.end(), entry.extensions.begin(), entry.extensions.end());
  }
  return ListOf(all);
}

std::string SignatureList() {
  return NameList([](const char* name) { return std::string(name); });
}

std::string FormatNameList() {
  return NameList([](const char* name) {
    std::string lower = name;
    // tolower is undefined for negative values, which a plain char may hold, so the character goes
    // through unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  });
}

void StripReader::Finish(Image*) {}

void StripWriter::NextPage(const Image&) {
  // CheckSequenceFits lets later pages through only where the row's sequence matches, so a strip
  // writer whose row claims pages or an animation must override this.
  throw std::logic_error("a format of one page given another");
}

Sequence SequenceOf(const Image& image) {
  // Tested before later_pages, since an animation keeps its further frames there too and would
  // otherwise pass for pages.
  if (image.animation) return Sequence::kAnimation;
  return image.later_pages.empty() ? Sequence::kStill : Sequence::kPages;
}

void CheckSequenceFits(const FormatEntry& format, const Image& image) {
  const Sequence sequence = SequenceOf(image);
  // A single page or frame fits every format, so an animation of one frame passes even where the
  // row says kStill.
  if (image.later_pages.empty() || format.sequence == sequence) return;
  std::vector<std::string> holders;
  for (const FormatEntry& entry : FileFormats()) {
    if (entry.sequence == sequence) holders.push_back(entry.name);
  }
  // The image itself is the first page: two later pages are reported as 3.
  const std::string count = std::to_string(image.later_pages.size() + 1);
  const bool pages = sequence == Sequence::kPages;
  throw ImageError((pages ? count + " pages" : "an animation of " + count + " frames") +
                   ", which " + format.name + " does not hold: write " + ListOf(holders) +
                   (pages ? " to keep every page" : " to keep every frame"));
}

std::vector<OptionRow<SaveOptions>> SaveOptionRows() {
  std::vector<OptionRow<SaveOptions>> rows;
  for (const FormatEntry& entry : FileFormats()) {
    rows.insert(rows.end(), entry.save_options.begin(), entry.save_options.end());
  }
  return rows;
}

}  // namespace sepia
