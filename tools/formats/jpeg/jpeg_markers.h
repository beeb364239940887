// The JPEG marker segments kept for their metadata (APP1, APP2, APP13,
// COM), read in time linear in their number and bounded in count and bytes.
#ifndef SEPIA_TOOLS_FORMATS_JPEG_JPEG_MARKERS_H_
#define SEPIA_TOOLS_FORMATS_JPEG_JPEG_MARKERS_H_

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <deque>
#include <string>
#include <vector>

namespace sepia {

// Keeps the segments itself instead of libjpeg, which appends each one to
// the end of its list (quadratic time in the number of markers). After the
// header is read, Link gives libjpeg the same list its own saving would
// have made, for the readers that walk cinfo->marker_list.
class JpegMarkerStore {
 public:
  static constexpr std::size_t kMaxMarkers = 4096;
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

  // Makes libjpeg hand APP1, APP2, APP13 and COM segments to this store
  // while it reads the header. The store must outlive the reading.
  void Install(j_decompress_ptr cinfo);
  // Sets cinfo->marker_list to the kept segments, in file order.
  void Link(j_decompress_ptr cinfo);
  // A note naming what was dropped over the caps; empty when nothing was.
  std::string DroppedNote() const;

 private:
  static boolean OnMarker(j_decompress_ptr cinfo);

  std::deque<jpeg_marker_struct> markers_;
  std::deque<std::vector<JOCTET>> data_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  std::size_t dropped_bytes_ = 0;
};

}  // namespace sepia

#endif  // SEPIA_TOOLS_FORMATS_JPEG_JPEG_MARKERS_H_
