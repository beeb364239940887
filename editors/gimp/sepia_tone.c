/* The GIMP 2.10 plug-in sepia-tone: the procedure plug-in-sepia-tone, which
 * tones the selected pixels of an RGB drawable with one of the engine's
 * presets, as one undo step. */
#include "editors/gimp/sepia_tone.h"

#include <sepia/tone.h>

#include <libgimp/gimpui.h>

/* Rows are toned in bands of about this many pixels: enough for the engine's
 * threads, and a progress step on large layers. */
#define BAND_PIXELS (1 << 22)

static void query (void);
static void run (const gchar *name G_GNUC_UNUSED, gint n_params, const GimpParam *params,
                 gint *n_return_vals, GimpParam **return_vals);

/* GIMP starts the program and calls through this table: query to register the procedure, run for
   each invocation of it. The two NULLs are the optional init and quit hooks. */
const GimpPlugInInfo PLUG_IN_INFO = { NULL, NULL, query, run };

/* Expands to the program's main, which hands control to libgimp with PLUG_IN_INFO. */
MAIN ()

/* "0 Sepia 1, 1 Sepia 2, ..." from the engine's labels; g_free it. */
static gchar *
preset_list (void)
{
  GString *text = g_string_new (NULL);
  gint32 i;

  for (i = 0; i < sepia_preset_count (); i++)
    g_string_append_printf (text, "%s%d %s", i ? ", " : "", i, sepia_preset_label (i));
  /* FALSE frees only the GString wrapper and returns its character buffer, which is why the caller
     owns the text. */
  return g_string_free (text, FALSE);
}

static void
query (void)
{
  /* run reads these by position (0 run mode, 2 drawable, 3 preset, 4 amount) and checks for 5 of
     them, so a change of order or count has to be made there too. */
  static const GimpParamDef args[] = {
    { GIMP_PDB_INT32, "run-mode", "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }" },
    { GIMP_PDB_IMAGE, "image", "Input image" },
    { GIMP_PDB_DRAWABLE, "drawable", "Input drawable (an RGB or RGBA layer)" },
    { GIMP_PDB_INT32, "preset", "Preset index, 0 to 10" },
    { GIMP_PDB_INT32, "amount", "Strength in percent, 0 (unchanged) to 100 (full tone)" },
  };
  gchar *presets = preset_list ();
  gchar *help = g_strdup_printf (
      "Tones the selection of an RGB drawable with one of %d fixed colour matrices, "
      "exactly as the sepia tool does: %s. At an amount below 100 each colour byte is "
      "blended with the original's. Alpha is kept. On 16- and 32-bit images the pixels "
      "are quantised to 8 bits, on which the tones are defined.",
      sepia_preset_count (), presets);
  gchar *blurb = g_strdup_printf ("Tone in sepia or cyanotype (%s)", presets);

  gimp_install_procedure (SEPIA_TONE_PROC, blurb, help, "The Sepia developers",
                          "The Sepia developers", "2026", "Sepia _Tone...", "RGB*", GIMP_PLUGIN,
                          G_N_ELEMENTS (args), 0, args, NULL);
  gimp_plugin_menu_register (SEPIA_TONE_PROC, "<Image>/Filters/Colors");
  g_free (blurb);
  g_free (help);
  g_free (presets);
}

/* The result has 4 bytes per pixel with alpha and 3 without; sepia_tone_pixels picks the engine's
   layout from that size alone. */
const Babl *
sepia_tone_format (gint32 drawable_id)
{
  const Babl *space = babl_format_get_space (gimp_drawable_get_format (drawable_id));

  return babl_format_with_space (gimp_drawable_has_alpha (drawable_id) ? "R'G'B'A u8" : "R'G'B' u8",
                                 space);
}

void
sepia_tone_pixels (guchar *pixels, gint width, gint height, const Babl *format,
                   const SepiaToneValues *values)
{
  /* Rows are packed without padding, so the stride is width * bpp: 1000 RGBA pixels give 4000
     bytes. Source and destination are the same buffer, which leaves alpha as it was. */
  const gint bpp = babl_format_get_bytes_per_pixel (format);

  /* Arguments are checked before: the call cannot fail. */
  sepia_tone (pixels, (ptrdiff_t) width * bpp, pixels, (ptrdiff_t) width * bpp, width, height,
              bpp == 4 ? SEPIA_RGBA : SEPIA_RGB, values->preset, values->amount, 0);
}

/* Tones the selected pixels of the drawable through its shadow buffer and
 * merges them, one undo step. */
static void
tone_drawable (gint32 drawable_id, const SepiaToneValues *values)
{
  const Babl *format = sepia_tone_format (drawable_id);
  const gint bpp = babl_format_get_bytes_per_pixel (format);
  GeglBuffer *src, *dst;
  guchar *band;
  gint x, y, width, height, rows, done;

  /* On success the rectangle is in the drawable's own coordinates and not empty, so the division
     by width below cannot be by zero. */
  if (!gimp_drawable_mask_intersect (drawable_id, &x, &y, &width, &height))
    return; /* the selection misses the drawable */

  gimp_progress_init ("Sepia Tone");
  src = gimp_drawable_get_buffer (drawable_id);
  dst = gimp_drawable_get_shadow_buffer (drawable_id);
  /* At width 4000 this is 4194304 / 4000 = 1048 rows, so a height of 3000 goes in bands of 1048,
     1048 and 904. A width above BAND_PIXELS gives a quotient of 0; MAX keeps one row, without
     which the loop would not advance. */
  rows = MAX (1, MIN (height, BAND_PIXELS / width));
  /* The cast comes first so that the whole product is computed in gsize rather than in 32-bit int. */
  band = g_malloc ((gsize) width * rows * bpp);

  for (done = 0; done < height; done += rows)
    {
      const GeglRectangle rect = { x, y + done, width, MIN (rows, height - done) };

      /* Reads come from the drawable and writes go to its shadow, so the original pixels stay
         untouched until the merge. The automatic row stride means packed rows, as
         sepia_tone_pixels expects. */
      gegl_buffer_get (src, &rect, 1.0, format, band, GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      sepia_tone_pixels (band, rect.width, rect.height, format, values);
      gegl_buffer_set (dst, &rect, 0, format, band, GEGL_AUTO_ROWSTRIDE);
      gimp_progress_update ((gdouble) (done + rect.height) / height);
    }

  g_free (band);
  g_object_unref (src);
  g_object_unref (dst); /* flushes the shadow to GIMP */
  /* Has to follow the unref of dst, or the merge could miss tiles not yet flushed. The bands cover
     the selection's whole bounding rectangle; the merge applies the selection, so unselected
     pixels inside it keep their values. TRUE records the undo step. */
  gimp_drawable_merge_shadow (drawable_id, TRUE);
  gimp_drawable_update (drawable_id, x, y, width, height);
}

/* Why `drawable_id` cannot be toned, or NULL; g_free it. */
static gchar *
drawable_problem (gint32 drawable_id)
{
  /* Comes first because the later queries need an ID that exists and is a drawable. */
  if (!gimp_item_is_valid (drawable_id) || !gimp_item_is_drawable (drawable_id))
    return g_strdup_printf ("Item %d is not a drawable", drawable_id);
  if (gimp_item_is_group (drawable_id))
    return g_strdup ("Sepia Tone cannot change a layer group; choose one of its layers");
  /* Channels and masks are drawables too and not RGB; testing them before the RGB check gives them
     a more exact message than "grayscale". */
  if (gimp_item_is_channel (drawable_id) || gimp_item_is_layer_mask (drawable_id))
    return g_strdup_printf ("Sepia Tone works on RGB layers; \"%s\" is a %s",
                            gimp_item_get_name (drawable_id),
                            gimp_item_is_layer_mask (drawable_id) ? "layer mask" : "channel");
  if (!gimp_drawable_is_rgb (drawable_id))
    return g_strdup_printf ("Sepia Tone works on RGB drawables only; \"%s\" is %s",
                            gimp_item_get_name (drawable_id),
                            gimp_drawable_is_gray (drawable_id) ? "grayscale" : "indexed");
  if (gimp_item_get_lock_content (drawable_id))
    return g_strdup_printf ("The pixels of \"%s\" are locked", gimp_item_get_name (drawable_id));
  return NULL;
}

/* Why `values` are not settings of the procedure, or NULL; g_free it. */
static gchar *
values_problem (const SepiaToneValues *values)
{
  if (values->preset < 0 || values->preset >= sepia_preset_count ())
    return g_strdup_printf ("Preset %d is outside 0 to %d", values->preset,
                            sepia_preset_count () - 1);
  if (values->amount < 0 || values->amount > SEPIA_TONE_FULL_AMOUNT)
    return g_strdup_printf ("Amount %d is outside 0 to %d", values->amount, SEPIA_TONE_FULL_AMOUNT);
  return NULL;
}

/* The values of the last interactive run, or the defaults when there are
 * none (or they are not of this version's size and range). */
static SepiaToneValues
last_values (void)
{
  SepiaToneValues values = { 0, SEPIA_TONE_FULL_AMOUNT };
  SepiaToneValues stored;
  gchar *problem;

  /* gimp_get_data copies the stored bytes to the given address, so the size must match first or it
     could write past `stored`. With nothing stored the size is 0 and the defaults are returned. */
  if (gimp_get_data_size (SEPIA_TONE_PROC) != sizeof stored)
    return values;
  gimp_get_data (SEPIA_TONE_PROC, &stored);
  problem = values_problem (&stored);
  if (problem)
    {
      g_free (problem);
      return values;
    }
  return stored;
}

static void
run (const gchar *name G_GNUC_UNUSED, gint n_params, const GimpParam *params, gint *n_return_vals,
     GimpParam **return_vals)
{
  /* Static because GIMP reads the return values after run has returned. The message lives on for
     the same reason and is freed at the start of the next run. */
  static GimpParam returned[2];
  static gchar *message;
  GimpPDBStatusType status = GIMP_PDB_SUCCESS;
  GimpRunMode run_mode;
  SepiaToneValues values;
  gint32 drawable_id;
  gchar *problem = NULL;

  gegl_init (NULL, NULL);
  g_clear_pointer (&message, g_free);
  *n_return_vals = 1;
  *return_vals = returned;
  returned[0].type = GIMP_PDB_STATUS;

  /* Every run mode needs params[0] and params[2], so fewer than 3 arguments are refused before
     either is read. */
  if (n_params < 3)
    {
      problem = g_strdup_printf ("%s takes 5 arguments, not %d", SEPIA_TONE_PROC, n_params);
      status = GIMP_PDB_CALLING_ERROR;
      goto done;
    }
  run_mode = params[0].data.d_int32;
  drawable_id = params[2].data.d_drawable;

  switch (run_mode)
    {
    case GIMP_RUN_NONINTERACTIVE:
      /* Only this mode reads params[3] and params[4], so only here must all 5 be present; the
         other modes take their settings from last_values. */
      if (n_params != 5)
        {
          problem = g_strdup_printf ("%s takes 5 arguments, not %d", SEPIA_TONE_PROC, n_params);
          break;
        }
      values.preset = params[3].data.d_int32;
      values.amount = params[4].data.d_int32;
      problem = values_problem (&values);
      break;
    case GIMP_RUN_INTERACTIVE:
    case GIMP_RUN_WITH_LAST_VALS:
      values = last_values ();
      break;
    default:
      problem = g_strdup_printf ("Unknown run mode %d", run_mode);
      break;
    }
  /* Runs only when the settings raised no problem, so the first message is kept and not leaked by
     being overwritten. */
  if (!problem)
    problem = drawable_problem (drawable_id);
  if (problem)
    {
      status = GIMP_PDB_CALLING_ERROR;
      goto done;
    }

  if (run_mode == GIMP_RUN_INTERACTIVE)
    {
      if (!sepia_tone_dialog (drawable_id, &values))
        {
          /* `problem` is still NULL here, so a cancelled run returns the status alone, and the
             remembered settings stay as they were. */
          status = GIMP_PDB_CANCEL;
          goto done;
        }
      /* Only a confirmed dialog updates the remembered settings; scripted calls leave them alone. */
      gimp_set_data (SEPIA_TONE_PROC, &values, sizeof values);
    }

  tone_drawable (drawable_id, &values);
  /* A non-interactive caller decides for itself when to refresh the displays. */
  if (run_mode != GIMP_RUN_NONINTERACTIVE)
    gimp_displays_flush ();

/* Every path after gegl_init ends here, so gegl_exit is reached on errors and on cancel as well. */
done:
  returned[0].data.d_status = status;
  if (problem)
    {
      /* Ownership passes to the static pointer; the next run frees it. */
      message = problem;
      *n_return_vals = 2;
      returned[1].type = GIMP_PDB_STRING;
      returned[1].data.d_string = message;
    }
  gegl_exit ();
}
