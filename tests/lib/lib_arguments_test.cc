// sepia_tone's argument checks: each bad argument gives its code and leaves
// the destination untouched; empty images and the edges of what is allowed
// succeed. And the functions beside it.
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sepia/tone.h"

namespace {

// Calls sepia_tone with good and bad arguments and checks both the status and whether memory
// changed. The table kCalls describes each call by offsets into one buffer; the first test turns
// these into pointers, makes the call and compares the buffer with a copy taken before. Separate
// tests cover pointers near the highest address, the status texts, and the preset labels and
// version.
constexpr int32_t kW = 8, kH = 6;

// One call on a buffer big enough for two 8x6 RGBA images with gaps; offsets
// in bytes from its start, or -1 for a null pointer.
struct Call {
  const char* what;
  long dst, src;  // offsets, -1 for null
  ptrdiff_t dst_stride, src_stride;
  int32_t width, height;
  // Kept as int so that the table can hold values that are no sepia_layout; the test casts it at
  // the call.
  int layout;
  int32_t preset, amount, threads;
  int status;
};

constexpr long kBuffer = 4096;
constexpr ptrdiff_t kRow = 4 * kW;  // RGBA row bytes
// An 8x6 RGBA image without gaps takes 6 * 32 = 192 bytes, so an image at 0 ends well before 1024.
constexpr long kSecond = 1024;      // start of a second, separate image

// Overlap is judged on whole spans, from the first byte to the end of the last row. With a source
// stride of 64 the span is 5 * 64 + 32 = 352 bytes, so a destination at 352 is accepted.
// Interleaved rows share no byte, yet their spans, 0 to 352 and 32 to 384, cross and are refused.
// An identical start is accepted with equal strides and refused with different ones. Empty images
// pass with null pointers and even a stride of -5, but a bad preset is still reported for them.
const Call kCalls[] = {
    {"separate images", 0, kSecond, kRow, kRow, kW, kH, SEPIA_RGBA, 0, 100, 0, SEPIA_OK},
    {"in place", 0, 0, kRow, kRow, kW, kH, SEPIA_RGBA, 10, 60, 1, SEPIA_OK},
    {"adjacent spans", kH* kRow, 0, kRow, kRow, kW, kH, SEPIA_RGBA, 0, 100, 0, SEPIA_OK},
    {"last row ends where the other begins", (kH - 1) * 2 * kRow + kRow, 0, kRow, 2 * kRow, kW, kH,
     SEPIA_RGBA, 0, 100, 0, SEPIA_OK},
    {"3-byte rows", 0, kSecond, 3 * kW, 3 * kW, kW, kH, SEPIA_RGB, 0, 100, 0, SEPIA_OK},
    {"empty, null pointers", -1, -1, 0, 0, 0, kH, SEPIA_RGBA, 0, 100, 0, SEPIA_OK},
    {"empty height, null pointers", -1, -1, -5, 0, kW, 0, SEPIA_BGR, 0, 100, 0, SEPIA_OK},

    {"null destination", -1, kSecond, kRow, kRow, kW, kH, SEPIA_RGBA, 0, 100, 0,
     SEPIA_ERROR_NULL_POINTER},
    {"null source", 0, -1, kRow, kRow, kW, kH, SEPIA_RGBA, 0, 100, 0, SEPIA_ERROR_NULL_POINTER},
    {"negative width", 0, kSecond, kRow, kRow, -1, kH, SEPIA_RGBA, 0, 100, 0, SEPIA_ERROR_SIZE},
    {"negative height", 0, kSecond, kRow, kRow, kW, INT32_MIN, SEPIA_RGBA, 0, 100, 0,
     SEPIA_ERROR_SIZE},
    {"destination stride short", 0, kSecond, kRow - 1, kRow, kW, kH, SEPIA_RGBA, 0, 100, 0,
     SEPIA_ERROR_STRIDE},
    {"source stride short", 0, kSecond, kRow, 3 * kW, kW, kH, SEPIA_RGBA, 0, 100, 0,
     SEPIA_ERROR_STRIDE},
    {"negative stride", 0, kSecond, -kRow, kRow, kW, kH, SEPIA_RGBA, 0, 100, 0, SEPIA_ERROR_STRIDE},
    {"layout -1", 0, kSecond, kRow, kRow, kW, kH, -1, 0, 100, 0, SEPIA_ERROR_LAYOUT},
    {"layout 6", 0, kSecond, kRow, kRow, kW, kH, 6, 0, 100, 0, SEPIA_ERROR_LAYOUT},
    {"layout 6 with the flag", 0, kSecond, kRow, kRow, kW, kH, 6 | SEPIA_FOURTH_FROM_SOURCE, 0, 100,
     0, SEPIA_ERROR_LAYOUT},
    {"a bit beside the flag", 0, kSecond, kRow, kRow, kW, kH, SEPIA_RGBA | 0x200, 0, 100, 0,
     SEPIA_ERROR_LAYOUT},
    {"preset -1", 0, kSecond, kRow, kRow, kW, kH, SEPIA_RGBA, -1, 100, 0, SEPIA_ERROR_PRESET},
    {"preset 11", 0, kSecond, kRow, kRow, kW, kH, SEPIA_RGBA, 11, 100, 0, SEPIA_ERROR_PRESET},
    {"amount -1", 0, kSecond, kRow, kRow, kW, kH, SEPIA_RGBA, 0, -1, 0, SEPIA_ERROR_AMOUNT},
    {"amount 101", 0, kSecond, kRow, kRow, kW, kH, SEPIA_RGBA, 0, 101, 0, SEPIA_ERROR_AMOUNT},
    {"threads -1", 0, kSecond, kRow, kRow, kW, kH, SEPIA_RGBA, 0, 100, -1, SEPIA_ERROR_THREADS},
    {"bad preset with an empty image", -1, -1, 0, 0, 0, 0, SEPIA_RGBA, 11, 100, 0,
     SEPIA_ERROR_PRESET},
    {"source one byte into the destination", 0, 1, kRow, kRow, kW, kH, SEPIA_RGBA, 0, 100, 0,
     SEPIA_ERROR_OVERLAP},
    {"destination inside the source's last row", (kH - 1) * kRow + 4, 0, kRow, kRow, kW, kH,
     SEPIA_RGBA, 0, 100, 0, SEPIA_ERROR_OVERLAP},
    {"same start, different strides", 0, 0, kRow, kRow + 4, kW, kH, SEPIA_RGBA, 0, 100, 0,
     SEPIA_ERROR_OVERLAP},
    {"interleaved rows", kRow, 0, 2 * kRow, 2 * kRow, kW, kH, SEPIA_RGBA, 0, 100, 0,
     SEPIA_ERROR_OVERLAP},
    {"rows beyond the address space", 0, kSecond, PTRDIFF_MAX, kRow, kW, kH, SEPIA_RGBA, 0, 100, 0,
     SEPIA_ERROR_SIZE},
    {"span overflows 64 bits", 0, kSecond, PTRDIFF_MAX / 2, kRow, kW, INT32_MAX, SEPIA_RGBA, 0, 100,
     0, SEPIA_ERROR_SIZE},
};

TEST(LibArguments, EachCallGivesItsStatusAndConvertsOnlyOnSuccess) {
  for (const Call& call : kCalls) {
    SCOPED_TRACE(call.what);
    std::vector<uint8_t> buffer(kBuffer);
    // As 37 is odd, any 256 consecutive bytes take 256 different values, which gives the
    // conversion varied colours to change.
    for (long i = 0; i < kBuffer; ++i) buffer[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::vector<uint8_t> before = buffer;
    // A negative offset must become a real null pointer, not an address before the buffer.
    uint8_t* dst = call.dst < 0 ? nullptr : buffer.data() + call.dst;
    const uint8_t* src = call.src < 0 ? nullptr : buffer.data() + call.src;
    const int status =
        sepia_tone(dst, call.dst_stride, src, call.src_stride, call.width, call.height,
                   static_cast<sepia_layout>(call.layout), call.preset, call.amount, call.threads);
    EXPECT_EQ(status, call.status) << sepia_status_text(status);
    // Success alone does not mean a write, since empty images also return SEPIA_OK. The comparison
    // covers all 4096 bytes, so a refused call may not change even one of them.
    const bool converts = call.status == SEPIA_OK && call.width > 0 && call.height > 0;
    EXPECT_EQ(buffer != before, converts);
  }
}

TEST(LibArguments, ImageAtTheTopOfTheAddressSpace) {
  // A span that would wrap past the highest address: refused before any
  // byte is touched, so the pointer is never dereferenced.
  uint8_t* top = reinterpret_cast<uint8_t*>(UINTPTR_MAX - 15);
  // Two rows of 32 bytes fill this array exactly, so only the other pointer can cause the refusal.
  // That one has just 16 bytes left up to the highest address, less than its first row, and is
  // tried as destination and as source.
  uint8_t other[64] = {};
  EXPECT_EQ(sepia_tone(top, 32, other, 32, 8, 2, SEPIA_RGBA, 0, 100, 0), SEPIA_ERROR_SIZE);
  EXPECT_EQ(sepia_tone(other, 32, top, 32, 8, 2, SEPIA_RGBA, 0, 100, 0), SEPIA_ERROR_SIZE);
}

TEST(LibArguments, StatusTexts) {
  std::set<std::string> texts;
  // Relies on the codes being consecutive, with SEPIA_ERROR_OVERLAP the lowest and SEPIA_OK equal
  // to 0.
  for (int status = SEPIA_ERROR_OVERLAP; status <= SEPIA_OK; ++status) {
    ASSERT_NE(sepia_status_text(status), nullptr);
    texts.insert(sepia_status_text(status));
  }
  // The set compares text, not addresses, so two codes with the same wording would make it
  // smaller. A lowest code of -3, for example, would need 1 + 3 = 4 texts.
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(1 - SEPIA_ERROR_OVERLAP)) << "texts repeat";
  EXPECT_STREQ(sepia_status_text(1), "unknown status code");
  // Codes outside the range, above or far below, still get a readable text instead of null.
  EXPECT_STREQ(sepia_status_text(INT_MIN), "unknown status code");
  EXPECT_STREQ(sepia_status_text(SEPIA_ERROR_AMOUNT), "amount outside 0 to 100");
}

TEST(LibPresets, CountLabelsListAndVersion) {
  ASSERT_EQ(sepia_preset_count(), 11);
  std::string joined;
  for (int32_t i = 0; i < sepia_preset_count(); ++i) {
    ASSERT_NE(sepia_preset_label(i), nullptr);
    // The separator goes before every label but the first, so the joined text has no bar at either
    // end, as the list must.
    joined += (i ? "|" : "") + std::string(sepia_preset_label(i));
  }
  EXPECT_EQ(joined, sepia_label_list());
  EXPECT_STREQ(sepia_preset_label(0), "Sepia 1");
  EXPECT_STREQ(sepia_preset_label(10), "Cyanotype 5");
  // An index just outside 0 to 10 gives null, so callers have to check before using the label as
  // text.
  EXPECT_EQ(sepia_preset_label(-1), nullptr);
  EXPECT_EQ(sepia_preset_label(11), nullptr);
  EXPECT_STREQ(sepia_version(), SEPIA_EXPECTED_VERSION);
}

}  // namespace
