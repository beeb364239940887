/*
 * Recognises a TIFF header and lists an IFD's entries, recording where each value field lies
 * without following it.
 */
#include "tools/metadata/tiff_ifd.h"

namespace sepia {

bool IsTiffHeader(const uint8_t* data, std::size_t size) {
  return data != nullptr && size >= kTiffHeaderSize && data[0] == data[1] &&
         (data[0] == 'I' || data[0] == 'M') && TiffView(data, size).U16(2) == 42;
}

bool TiffView::ReadIfd(uint64_t at, std::vector<IfdEntry>* entries) const {
  if (!Has(at, 2)) return false;
  const uint32_t count = U16(at);
  // Checks all entries before appending the first, so failure leaves `entries` untouched; two
  // entries need 24 bytes.
  if (!Has(at + 2, count * kTiffEntrySize)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = at + 2 + i * kTiffEntrySize;
    entries->push_back({static_cast<uint16_t>(U16(entry)), static_cast<uint16_t>(U16(entry + 2)),
                        U32(entry + 4), entry + 8});
  }
  return true;
}

}  // namespace sepia
