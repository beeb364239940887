/* The GIMP plug-in sepia-tone: what its procedure and its dialog share. */
#ifndef SEPIA_EDITORS_GIMP_SEPIA_TONE_H_
#define SEPIA_EDITORS_GIMP_SEPIA_TONE_H_

#include <libgimp/gimp.h>

#define SEPIA_TONE_PROC "plug-in-sepia-tone"
#define SEPIA_TONE_BINARY "sepia-tone"
#define SEPIA_TONE_ROLE "sepia-tone"

/* The strength of the full tone: an amount is 0 to this. */
#define SEPIA_TONE_FULL_AMOUNT 100

/* The procedure's settings, as remembered between runs (gimp_set_data). */
typedef struct
{
  gint32 preset;
  gint32 amount;
} SepiaToneValues;

/* The pixel format the plug-in reads and writes a drawable in: 8-bit
 * perceptual RGB, with alpha when the drawable has it, in the drawable's own
 * colour space, so that its bytes are the image's bytes. */
const Babl *sepia_tone_format (gint32 drawable_id);

/* Tones `height` rows of `width` pixels of `format` (sepia_tone_format),
 * one after the other, in place, on the engine's threads. */
void sepia_tone_pixels (guchar *pixels, gint width, gint height, const Babl *format,
                        const SepiaToneValues *values);

/* Shows the dialog for `drawable_id`, starting from `values`; on OK stores
 * the choice in `values` and returns TRUE, on Cancel returns FALSE. */
gboolean sepia_tone_dialog (gint32 drawable_id, SepiaToneValues *values);

#endif /* SEPIA_EDITORS_GIMP_SEPIA_TONE_H_ */
