/*
 * Collects the header's metadata segments while libjpeg reads it, then hands them back as a linked
 * list. Install must come before the header is read: it routes the chosen markers to OnMarker,
 * which libjpeg calls once per segment and which copies the payload or, over the caps, skips and
 * counts it. Link follows once the header is read, and DroppedNote reports the counts.
 */
#include "tools/formats/jpeg/jpeg_markers.h"

#include <algorithm>
#include <cstring>

namespace sepia {
namespace {

// The next byte of the source, or -1 at its end. libjpeg's memory and
// stdio sources never suspend: at the end they supply an EOI marker.
int NextByte(j_decompress_ptr cinfo) {
  jpeg_source_mgr* source = cinfo->src;
  if (source->bytes_in_buffer == 0 && !source->fill_input_buffer(cinfo)) return -1;
  --source->bytes_in_buffer;
  return *source->next_input_byte++;
}

// Copies (when `out` is not null) or skips `count` bytes of the source.
void TakeBytes(j_decompress_ptr cinfo, std::size_t count, JOCTET* out) {
  jpeg_source_mgr* source = cinfo->src;
  while (count > 0) {
    if (source->bytes_in_buffer == 0 && !source->fill_input_buffer(cinfo)) return;
    const std::size_t n = std::min(count, source->bytes_in_buffer);
    if (out != nullptr) {
      std::memcpy(out, source->next_input_byte, n);
      out += n;
    }
    source->next_input_byte += n;
    source->bytes_in_buffer -= n;
    count -= n;
  }
}

}  // namespace

void JpegMarkerStore::Install(j_decompress_ptr cinfo) {
  // The static callback finds its store through client_data, so that field must stay untouched
  // while markers are read.
  cinfo->client_data = this;
  for (int marker : {JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_APP0 + 13, JPEG_COM}) {
    jpeg_set_marker_processor(cinfo, marker, OnMarker);
  }
}

boolean JpegMarkerStore::OnMarker(j_decompress_ptr cinfo) {
  auto* store = static_cast<JpegMarkerStore*>(cinfo->client_data);
  const int high = NextByte(cinfo);
  const int low = NextByte(cinfo);
  if (high < 0 || low < 0) return TRUE;
  // The big-endian length counts its own two bytes: 0x00 0x10 is 16, so 14 bytes of payload
  // follow.
  const std::size_t length = static_cast<std::size_t>(high << 8 | low);
  const std::size_t bytes = length < 2 ? 0 : length - 2;
  if (bytes == 0) return TRUE;  // nothing to keep
  // bytes_ never exceeds kMaxBytes, so the subtraction cannot wrap. A segment too large for the
  // room left does not stop a smaller one after it from being kept.
  if (store->markers_.size() >= kMaxMarkers || bytes > kMaxBytes - store->bytes_) {
    ++store->dropped_;
    store->dropped_bytes_ += bytes;
    // The payload must still be consumed, or libjpeg would look for the next marker inside it.
    TakeBytes(cinfo, bytes, nullptr);
    return TRUE;
  }
  // Growing a deque at its end leaves its elements in place, so the pointers taken here and in
  // Link stay valid.
  std::vector<JOCTET>& data = store->data_.emplace_back(bytes);
  TakeBytes(cinfo, bytes, data.data());
  jpeg_marker_struct& marker = store->markers_.emplace_back();
  marker.next = nullptr;
  marker.marker = static_cast<UINT8>(cinfo->unread_marker);
  marker.original_length = static_cast<unsigned int>(bytes);
  marker.data_length = static_cast<unsigned int>(bytes);
  marker.data = data.data();
  store->bytes_ += bytes;
  return TRUE;
}

void JpegMarkerStore::Link(j_decompress_ptr cinfo) {
  // `tail` is the pointer to fill next, so an empty store gives a null list. The nodes stay owned
  // by the store, which must outlive every walk of the list.
  jpeg_saved_marker_ptr* tail = &cinfo->marker_list;
  for (jpeg_marker_struct& marker : markers_) {
    *tail = &marker;
    tail = &marker.next;
  }
  *tail = nullptr;
}

std::string JpegMarkerStore::DroppedNote() const {
  if (dropped_ == 0) return "";
  return std::to_string(dropped_) + " APP1, APP2, APP13 or comment segments (" +
         std::to_string(dropped_bytes_) + " bytes) dropped: at most " +
         std::to_string(kMaxMarkers) + " segments and " + std::to_string(kMaxBytes >> 20) +
         " MiB are kept";
}

}  // namespace sepia
