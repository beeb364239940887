/* The GEGL 0.4 operation sepia:tone: a point filter toning 8-bit perceptual
 * RGBA with one of the engine's presets, exact to the byte. */
#include <string.h>

#include <sepia/tone.h>

#ifdef GEGL_PROPERTIES

/* GEGL's property list, in the layout GEGL's own operations give it. */
/* clang-format off */
property_int (preset, "Preset", 0)
  description ("Preset index: 0-5 the sepia tones, 6-10 the cyanotypes")
  value_range (0, sepia_preset_count () - 1)

property_int (amount, "Amount", 100)
  description ("Strength in percent: 0 keeps the image, 100 tones fully")
  value_range (0, 100)

/* clang-format on */

#else

#define GEGL_OP_POINT_FILTER
#define GEGL_OP_NAME sepia_tone_op
#define GEGL_OP_C_SOURCE sepia_tone_op.c

#include "gegl-op.h"

/* The tones are defined on bytes: in and out as 8-bit perceptual RGBA, in
 * the input's colour space, so that the bytes are those of the image. */
static void
prepare (GeglOperation *operation)
{
  const Babl *space = gegl_operation_get_source_space (operation, "input");
  const Babl *format = babl_format_with_space ("R'G'B'A u8", space);

  gegl_operation_set_format (operation, "input", format);
  gegl_operation_set_format (operation, "output", format);
}

static gboolean
process (GeglOperation *operation, void *in_buf, void *out_buf, glong n_pixels,
         const GeglRectangle *roi G_GNUC_UNUSED, gint level G_GNUC_UNUSED)
{
  GeglProperties *o = GEGL_PROPERTIES (operation);

  /* The engine keeps the destination's alpha: it comes from the source. */
  if (out_buf != in_buf)
    memcpy (out_buf, in_buf, (size_t) n_pixels * 4);
  /* GEGL runs chunks on its own threads: one engine thread each. The
   * properties' ranges make the call's arguments valid. */
  return sepia_tone (out_buf, n_pixels * 4, out_buf, n_pixels * 4, (int32_t) n_pixels, 1,
                     SEPIA_RGBA, o->preset, o->amount, 1)
         == SEPIA_OK;
}

static void
gegl_op_class_init (GeglOpClass *klass)
{
  GeglOperationClass *operation_class = GEGL_OPERATION_CLASS (klass);
  GeglOperationPointFilterClass *point_filter_class = GEGL_OPERATION_POINT_FILTER_CLASS (klass);
  GString *description = g_string_new (
      "Tones the image with one of the fixed colour matrices of the sepia tool, exact to "
      "the byte, at a strength of 0 to 100 percent; alpha is kept. Presets:");
  gint32 i;

  for (i = 0; i < sepia_preset_count (); i++)
    g_string_append_printf (description, "%s %d %s", i ? "," : "", i, sepia_preset_label (i));
  operation_class->prepare = prepare;
  point_filter_class->process = process;
  gegl_operation_class_set_keys (operation_class, "name", "sepia:tone", "title", "Sepia Tone",
                                 "categories", "color", "description", description->str, NULL);
  g_string_free (description, TRUE);
}

#endif
