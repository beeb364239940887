/* libsepia: the Sepia tone engine for programs. One call converts an image
 * in memory with one of the eleven presets, exact to the byte: every layout
 * gives, per pixel, the same colour bytes as the plug-in module and the
 * `sepia` tool.
 *
 * Link with `pkg-config --cflags --libs sepia` (or --static for libsepia.a),
 * or in CMake with find_package(Sepia) and the target Sepia::sepia (or
 * Sepia::sepia_static).
 *
 * Ownership: the caller owns every pixel buffer; the library uses them only
 * during the call and keeps no pointer. Returned texts are static,
 * NUL-terminated and valid for as long as the library is loaded; never free
 * or change them.
 *
 * Threading: no call depends on an earlier one. The only data in the library
 * that change are the engine's own bookkeeping (the processor's features,
 * detected on first use, and a count of the helper threads at work), both
 * atomic and neither changing a result. Every function may run on any thread
 * at the same time as any other, as long as no call writes a buffer that
 * another call reads or writes. Calls leave the thread's floating-point
 * settings as they found them.
 *
 * Compiles as C99 and as C++11 or later. */
#ifndef SEPIA_INCLUDE_SEPIA_TONE_H_
#define SEPIA_INCLUDE_SEPIA_TONE_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define SEPIA_TONE_API
#else
#define SEPIA_TONE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel layouts: the order of the bytes within a pixel. The 4-byte layouts
 * keep the value of the fourth byte (X: any, A: alpha) of every destination
 * pixel; the conversion does not depend on it, so alpha is neither applied
 * nor premultiplied. Rows are `width` pixels, one after the other with no
 * gap inside.
 *
 * SEPIA_FOURTH_FROM_SOURCE, or'd into a 4-byte layout (SEPIA_RGBA |
 * SEPIA_FOURTH_FROM_SOURCE), writes each destination pixel's fourth byte
 * too, as its source pixel's: a new image gets the source's alpha in the
 * same one pass, with no copy before. In place it changes nothing. The
 * 3-byte layouts take it and ignore it. */
typedef enum sepia_layout {
  SEPIA_BGRX = 0,                  /* blue, green, red, fourth byte: the plug-in module's own */
  SEPIA_RGBX = 1,                  /* red, green, blue, fourth byte */
  SEPIA_BGRA = 2,                  /* blue, green, red, alpha */
  SEPIA_RGBA = 3,                  /* red, green, blue, alpha */
  SEPIA_RGB = 4,                   /* red, green, blue: 3 bytes per pixel */
  SEPIA_BGR = 5,                   /* blue, green, red: 3 bytes per pixel */
  SEPIA_FOURTH_FROM_SOURCE = 0x100 /* a flag, see above */
} sepia_layout;

/* Status codes: SEPIA_OK or a negative code; sepia_status_text names each. */
enum {
  SEPIA_OK = 0,
  SEPIA_ERROR_NULL_POINTER = -1, /* dst or src null with a non-empty image */
  SEPIA_ERROR_SIZE = -2,         /* width or height negative, or the image
                                    does not fit in the address space */
  SEPIA_ERROR_STRIDE = -3,       /* a stride smaller than a row's bytes */
  SEPIA_ERROR_LAYOUT = -4,       /* not a sepia_layout (with or without
                                    SEPIA_FOURTH_FROM_SOURCE) */
  SEPIA_ERROR_PRESET = -5,       /* not 0 to sepia_preset_count() - 1 */
  SEPIA_ERROR_AMOUNT = -6,       /* not 0 to 100 */
  SEPIA_ERROR_THREADS = -7,      /* negative */
  SEPIA_ERROR_OVERLAP = -8       /* dst and src share bytes without being
                                    the same image */
};

/* Converts `height` rows of `width` pixels from `src` into `dst`.
 *
 * Row y of an image begins `y * stride` bytes after its pointer; a stride is
 * at least a row's bytes (width times 3 or 4). A bottom-up image is passed
 * by its lowest row and a positive stride: rows are converted independently,
 * so their order does not matter. Negative strides are refused.
 *
 * The colour bytes of each destination pixel are converted and its fourth
 * byte keeps its value (or, with SEPIA_FOURTH_FROM_SOURCE, becomes the
 * source pixel's); the bytes between rows and outside the image are never
 * written. Each row is read and written once. In place: pass the same pointer and stride for both.
 * Otherwise the byte spans of the two images (first pixel of the first row
 * to last pixel of the last row) must not overlap.
 *
 * `amount` is the strength, 0 to 100: each colour byte becomes
 * (t * amount + s * (100 - amount) + 50) / 100, rounded down, from the toned
 * byte t and the source byte s; 100 gives the toned bytes, 0 the source's.
 *
 * `threads` is the most threads to use, this one included; 0 lets the
 * library decide by the image size and the processors. The bytes never
 * depend on it.
 *
 * Returns SEPIA_OK, or a negative status code when an argument is bad, in
 * which case nothing is converted. A width or height of 0 returns SEPIA_OK
 * and touches nothing, whatever the pointers. */
SEPIA_TONE_API int sepia_tone(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src,
                              ptrdiff_t src_stride, int32_t width, int32_t height,
                              sepia_layout layout, int32_t preset, int32_t amount, int32_t threads);

/* The text of a status code, such as "amount outside 0 to 100"; a text
 * saying so for a code that is not one of the above. Never null. */
SEPIA_TONE_API const char* sepia_status_text(int status);

/* The number of presets: 11. */
SEPIA_TONE_API int32_t sepia_preset_count(void);

/* The label of a preset ("Sepia 1" ... "Cyanotype 5"), or null outside
 * 0 to sepia_preset_count() - 1. */
SEPIA_TONE_API const char* sepia_preset_label(int32_t preset);

/* The labels in index order joined by '|'. */
SEPIA_TONE_API const char* sepia_label_list(void);

/* The library's version, "MAJOR.MINOR.PATCH", the same as pkg-config's. */
SEPIA_TONE_API const char* sepia_version(void);

#ifdef __cplusplus
}
#endif

#endif /* SEPIA_INCLUDE_SEPIA_TONE_H_ */
