/*
 * Carries EXIF, IPTC and Photoshop resources between memory blocks and a TIFF file. For writing,
 * the TiffExifWriter constructor parses the block, WriteDirectories writes the Exif and GPS IFDs,
 * and SetImageTags then links them through the offsets that step stored. Both steps add to
 * dropped_, so Note is complete only after them. Reading parses the file's bytes directly, and
 * libtiff supplies just the position of the open directory and whether a BigTIFF has EXIF links.
 */
#include "tools/metadata/tiff_exif.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/metadata/photoshop.h"
#include "tools/metadata/tiff_ifd.h"

namespace sepia {
namespace {

// ComponentsConfiguration, CompressedBitsPerPixel and PixelX/YDimension
// describe a JPEG's compressed data; a TIFF of other pixels leaves them out
// (its own width and length tags give the size).
constexpr uint16_t kJpegDataTags[] = {0x9101, 0x9102, 0xA002, 0xA003};
constexpr std::size_t kMostNamed = 8;  // tags named in a note; the rest counted

// Decides whether Convert and SetEntry go through Number() and floating values or through
// Integer().
bool IsReal(TIFFDataType type) {
  return type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT ||
         type == TIFF_DOUBLE;
}

bool IsSigned(TIFFDataType type) {
  return type == TIFF_SBYTE || type == TIFF_SSHORT || type == TIFF_SLONG || type == TIFF_SLONG8;
}

// Stores `value` as a `size`-byte integer at `to`, when it fits.
bool PutInteger(int64_t value, int size, bool is_signed, uint8_t* to) {
  if (size != 1 && size != 2 && size != 4 && size != 8) return false;
  if (size < 8) {
    // For one signed byte the span is 256 and low is -128, so -128 to 127 pass; unsigned, 0 to 255
    // do. Eight bytes stay out of this branch, as a shift by 64 is undefined.
    const int64_t span = int64_t{1} << (8 * size);
    const int64_t low = is_signed ? -span / 2 : 0;
    if (value < low || value >= low + span) return false;
  } else if (!is_signed && value < 0) {
    return false;
  }
  // Copying from a variable of the target's width puts the bytes in the host's order, as libtiff
  // expects them in memory; copying the first bytes of `value` would work on little-endian hosts
  // only.
  const int8_t v8 = static_cast<int8_t>(value);
  const int16_t v16 = static_cast<int16_t>(value);
  const int32_t v32 = static_cast<int32_t>(value);
  std::memcpy(to,
              size == 1   ? static_cast<const void*>(&v8)
              : size == 2 ? static_cast<const void*>(&v16)
              : size == 4 ? static_cast<const void*>(&v32)
                          : static_cast<const void*>(&value),
              static_cast<std::size_t>(size));
  return true;
}

// The values of `e` as libtiff takes them for a field of `type`, each of
// `size` bytes: integers of that width, or float or double for the
// rational and floating types. False when a value does not convert.
bool Convert(const ExifEntry& e, TIFFDataType type, int size, std::vector<uint8_t>* values) {
  values->resize(static_cast<std::size_t>(e.count) * static_cast<std::size_t>(size));
  // Such bytes skip Integer() and the range check, so 0xFF is stored as 0xFF even when the field
  // is signed.
  const bool bytes = size == 1 && e.value.size() == e.count;  // one byte to one byte, as it is
  for (uint32_t i = 0; i < e.count; ++i) {
    uint8_t* to = values->data() + static_cast<std::size_t>(i) * size;
    double number = 0;
    int64_t whole = 0;
    if (IsReal(type)) {
      if (!e.Number(i, &number)) return false;
      const float single = static_cast<float>(number);
      if (size == 4) {
        std::memcpy(to, &single, 4);
      } else if (size == 8) {
        std::memcpy(to, &number, 8);
      } else {
        return false;
      }
    } else if (bytes) {
      *to = e.value[i];
    } else if (!e.Integer(i, &whole) || !PutInteger(whole, size, IsSigned(type), to)) {
      return false;
    }
  }
  return true;
}

// Sets `e` in the current directory of `tif` as libtiff describes its tag.
bool SetEntry(TIFF* tif, const ExifEntry& e) {
  // TIFF_ANY looks the tag up by number alone, whatever type the entry has; Convert bridges a
  // difference in type later.
  const TIFFField* field = TIFFFindField(tif, e.tag, TIFF_ANY);
  if (field == nullptr || e.count == 0) return false;
  const TIFFDataType type = TIFFFieldDataType(field);
  const bool pass_count = TIFFFieldPassCount(field) != 0;
  const int write_count = TIFFFieldWriteCount(field);
  if (type == TIFF_ASCII) {
    if (e.type != kExifAscii || pass_count) return false;
    // The text ends at the first NUL, or with the value when it has none. With a write count of 2,
    // "North" is then cut to "N"; with 11, a text of 8 characters gets two blanks.
    std::string text(e.value.begin(), std::find(e.value.begin(), e.value.end(), 0));
    // libtiff writes a text's length and its NUL, but reads a text of fixed
    // count (a GPS reference: 2, the GPS date: 11) at that count only: such
    // a text is fitted to it, blanks standing for unknown characters as in
    // EXIF.
    if (write_count > 1) text.resize(static_cast<std::size_t>(write_count) - 1, ' ');
    return TIFFSetField(tif, e.tag, text.c_str()) == 1;
  }
  // This is the width of the C type TIFFSetField takes, which can differ from the width of the
  // entry's values in the block.
  const int size = TIFFFieldSetGetSize(field);
  std::vector<uint8_t> values;
  if (!Convert(e, type, size, &values)) return false;
  if (pass_count) {
    // A count of this size is 16 bits wide in libtiff and travels as int through "...", so a
    // larger count drops the tag instead of being cut short.
    if (TIFFFieldSetGetCountSize(field) == 2) {
      return e.count <= 0xFFFF &&
             TIFFSetField(tif, e.tag, static_cast<int>(e.count), values.data()) == 1;
    }
    return TIFFSetField(tif, e.tag, e.count, values.data()) == 1;
  }
  // libtiff is given no count here and reads `write_count` values from the pointer. A shorter
  // array would be read past its end, so the counts must be equal.
  if (write_count > 1) {
    return e.count == static_cast<uint32_t>(write_count) &&
           TIFFSetField(tif, e.tag, values.data()) == 1;
  }
  // One value, passed as C passes it through "...".
  if (e.count != 1 || write_count == TIFF_SPP) return false;
  if (IsReal(type)) {
    double number = 0;
    // The result needs no check, as Convert has already read this value for a real type.
    e.Number(0, &number);
    return TIFFSetField(tif, e.tag, number) == 1;
  }
  int64_t whole = 0;
  e.Integer(0, &whole);
  // The argument's width must match what libtiff fetches: one- and two-byte types arrive as int,
  // wider ones at their own width. The casts to unsigned keep a negative value's bits.
  if (size <= 2) return TIFFSetField(tif, e.tag, static_cast<int>(whole)) == 1;
  if (size == 4) return TIFFSetField(tif, e.tag, static_cast<uint32_t>(whole)) == 1;
  return TIFFSetField(tif, e.tag, static_cast<uint64_t>(whole)) == 1;
}

std::string TagName(TIFF* tif, uint16_t tag) {
  const TIFFField* field = TIFFFindField(tif, tag, TIFF_ANY);
  // libtiff can register an unknown tag as an anonymous field with a made-up name; such a tag is
  // shown by number instead, 0x9999 for instance.
  if (field != nullptr && !TIFFFieldIsAnonymous(field)) return TIFFFieldName(field);
  char number[16];
  std::snprintf(number, sizeof(number), "0x%04x", tag);
  return number;
}

// "EXIF partly dropped: ..." naming the thumbnail when `thumbnail`, `names`
// (tags `output` cannot hold), the damage and the Interoperability IFD of
// `tags`; empty when nothing was.
std::string DroppedNote(const ExifTags& tags, const std::vector<std::string>& names,
                        const char* output, bool thumbnail) {
  std::vector<std::string> parts;
  if (thumbnail) parts.push_back("the thumbnail");
  if (tags.damaged > 0) {
    parts.push_back(std::to_string(tags.damaged) + " damaged " +
                    (tags.damaged == 1 ? "entry" : "entries"));
  }
  if (tags.interop) parts.push_back("the Interoperability IFD");
  if (!names.empty()) {
    std::string list = std::string("tags ") + output + " cannot hold (";
    // Ten names give the first eight and then " and 2 more".
    for (std::size_t i = 0; i < names.size() && i < kMostNamed; ++i) {
      list += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > kMostNamed) {
      list += " and " + std::to_string(names.size() - kMostNamed) + " more";
    }
    parts.push_back(list + ")");
  }
  if (parts.empty()) return "";
  std::string note = "EXIF partly dropped: ";
  for (std::size_t i = 0; i < parts.size(); ++i) note += (i == 0 ? "" : ", ") + parts[i];
  return note;
}

}  // namespace

// The thumbnail is only looked for, so that Note() can name it; its bytes are not kept here.
TiffExifWriter::TiffExifWriter(const std::vector<uint8_t>& exif)
    : tags_(ReadExifTags(exif.data(), exif.size())), thumbnail_(FindExifThumbnail(exif).present) {}

int TiffExifWriter::SetAll(TIFF* tif, const std::vector<ExifEntry>& entries) {
  int set = 0;
  for (const ExifEntry& e : entries) {
    // These tags are passed over without entering dropped_, so Note() does not report them.
    if (std::count(std::begin(kJpegDataTags), std::end(kJpegDataTags), e.tag) != 0) continue;
    if (SetEntry(tif, e)) {
      ++set;
    } else {
      dropped_.push_back(TagName(tif, e.tag));
    }
  }
  return set;
}

bool TiffExifWriter::WriteDirectories(TIFF* tif) {
  // With neither IFD to write, `tif` stays on the directory it has and both offsets stay 0.
  if (tags_.exif.empty() && tags_.gps.empty()) return true;
  bool ok = true;
  for (const bool gps : {false, true}) {
    const std::vector<ExifEntry>& entries = gps ? tags_.gps : tags_.exif;
    if (entries.empty()) continue;
    if ((gps ? TIFFCreateGPSDirectory(tif) : TIFFCreateEXIFDirectory(tif)) != 0) return false;
    // When no tag could be set, the directory is not written and its offset stays 0, which keeps
    // SetImageTags from linking to it. After a failed Exif write, `ok` also stops the GPS one from
    // being written.
    if (SetAll(tif, entries) > 0) {
      ok = ok && TIFFWriteCustomDirectory(tif, gps ? &gps_offset_ : &exif_offset_) == 1;
    }
    // Clears the tags just set, so that those of the Exif IFD do not carry over into the next
    // directory.
    TIFFFreeDirectory(tif);
  }
  // Leaves the custom directory's field set, so that the caller's image tags go into an ordinary
  // directory.
  TIFFCreateDirectory(tif);
  return ok;
}

// Must follow WriteDirectories on the same file: the links come from the offsets stored there, and
// 0 means that no IFD was written.
void TiffExifWriter::SetImageTags(TIFF* tif) {
  for (const ExifEntry& e : tags_.ifd0) {
    if (e.tag != kOrientationTag && !SetEntry(tif, e)) dropped_.push_back(TagName(tif, e.tag));
  }
  for (const uint16_t tag : tags_.other_ifd0) dropped_.push_back(TagName(tif, tag));
  if (exif_offset_ != 0) TIFFSetField(tif, TIFFTAG_EXIFIFD, exif_offset_);
  if (gps_offset_ != 0) TIFFSetField(tif, TIFFTAG_GPSIFD, gps_offset_);
}

std::string TiffExifWriter::Note() const {
  return DroppedNote(tags_, dropped_, "TIFF", thumbnail_);
}

std::vector<uint8_t> ReadTiffExif(TIFF* tif, const uint8_t* data, std::size_t size, int orientation,
                                  std::vector<std::string>* notes) {
  // The offset selects the page `tif` has open, where the header's own link would lead to the
  // first.
  ExifTags tags = ReadExifTags(data, size, TIFFCurrentDirOffset(tif));
  // The file's orientation gives way to the caller's, so the block can never hold two.
  tags.ifd0.erase(std::remove_if(tags.ifd0.begin(), tags.ifd0.end(),
                                 [](const ExifEntry& e) { return e.tag == kOrientationTag; }),
                  tags.ifd0.end());
  // 1 is upright and needs no tag; values outside 1 to 8 are not stored either.
  if (orientation > 1 && orientation <= 8) {
    // The SHORT is held low byte first: orientation 6 becomes the bytes 6, 0.
    const ExifEntry tag{kOrientationTag, kExifShort, 1, {static_cast<uint8_t>(orientation), 0}};
    // lower_bound finds the place that keeps IFD0 in ascending tag order, which relies on the list
    // being sorted already.
    tags.ifd0.insert(
        std::lower_bound(tags.ifd0.begin(), tags.ifd0.end(), tag,
                         [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; }),
        tag);
  }
  uint64_t offset = 0;
  // `offset` only receives the link; what counts is whether the directory has one. A BigTIFF page
  // without either link gets no note.
  if (TIFFIsBigTIFF(tif) && (TIFFGetField(tif, TIFFTAG_EXIFIFD, &offset) == 1 ||
                             TIFFGetField(tif, TIFFTAG_GPSIFD, &offset) == 1)) {
    notes->push_back("EXIF dropped: the Exif and GPS IFDs of a BigTIFF file are not read");
  }
  const std::string note = DroppedNote(tags, {}, "", false);
  if (!note.empty()) notes->push_back(note);
  return tags.empty() ? std::vector<uint8_t>() : ExifBlockOf(tags);
}

void SetTiffImageResources(TIFF* tif, const Image& image) {
  // The IPTC is taken out here because it goes into its own tag below; written in both places, the
  // two copies could come to differ.
  const std::vector<uint8_t> others = ImageResourcesWithoutIptc(image.photoshop);
  if (!others.empty()) {
    TIFFSetField(tif, TIFFTAG_PHOTOSHOP, static_cast<uint32_t>(others.size()), others.data());
  }
  const std::vector<uint8_t> iptc = IptcOf(image);
  if (!iptc.empty()) {
    TIFFSetField(tif, TIFFTAG_RICHTIFFIPTC, static_cast<uint32_t>(iptc.size()), iptc.data());
  }
}

void ReadTiffImageResources(const uint8_t* data, std::size_t size, uint64_t offset, Image* image) {
  // A BigTIFF file has 43 in place of 42 and stops here, with nothing read and no note.
  if (!IsTiffHeader(data, size)) return;
  const TiffView tiff(data, size);
  std::vector<IfdEntry> entries;
  if (!tiff.ReadIfd(offset != 0 ? offset : tiff.U32(4), &entries)) return;
  // A tag that occurs twice replaces what the earlier one gave, so the last undamaged one stands.
  for (const IfdEntry& e : entries) {
    if (e.tag != kIptcTag && e.tag != kPhotoshopTag) continue;
    // The product is taken in 64 bits: at most 8 bytes times a 32-bit count, which cannot
    // overflow.
    const uint64_t bytes = ExifTypeSize(e.type) * e.count;
    // A value of up to 4 bytes lies in the entry itself, a longer one at the offset held there.
    // Reading that offset stays in bounds, as ReadIfd has checked the whole entry.
    const uint64_t at = bytes <= 4 ? e.field : tiff.U32(e.field);
    // A type of unknown size gives 0 bytes and so counts as damaged, as does a count of 0.
    if (bytes == 0 || !tiff.Has(at, bytes)) {
      const char* what = e.tag == kIptcTag ? "IPTC" : "Photoshop image resources";
      image->read_notes.push_back(std::string(what) + " dropped: the tag is damaged");
      continue;
    }
    (e.tag == kIptcTag ? image->iptc : image->photoshop).assign(data + at, data + at + bytes);
  }
}

}  // namespace sepia
