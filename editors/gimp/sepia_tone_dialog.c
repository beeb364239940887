/* The dialog of sepia-tone: the preset, the amount and a live preview. */
#include "editors/gimp/sepia_tone.h"

#include <sepia/tone.h>

#include <libgimp/gimpui.h>

/* The user data of draw_preview. `values` points at the dialog's working copy, which the widgets
   update, so each redraw sees the current choice. The struct itself lives in sepia_tone_dialog's
   stack frame, which outlasts the preview because the dialog is destroyed before that function
   returns. */
typedef struct
{
  gint32 drawable_id;
  SepiaToneValues *values;
} Preview;

/* Draws the visible part of the drawable toned with the current values. */
static void
draw_preview (GimpPreview *preview, Preview *state)
{
  const Babl *format = sepia_tone_format (state->drawable_id);
  const gint bpp = babl_format_get_bytes_per_pixel (format);
  GeglBuffer *buffer;
  guchar *pixels;
  gint x, y, width, height;

  /* The position is in the drawable's coordinates, so it can be used directly as the origin of the
     buffer read. */
  gimp_preview_get_position (preview, &x, &y);
  gimp_preview_get_size (preview, &width, &height);
  pixels = g_malloc ((gsize) width * height * bpp);
  buffer = gimp_drawable_get_buffer (state->drawable_id);
  gegl_buffer_get (buffer, GEGL_RECTANGLE (x, y, width, height), 1.0, format, pixels,
                   GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref (buffer);
  /* Tones only the copy in `pixels`; the drawable is not changed by previewing. */
  sepia_tone_pixels (pixels, width, height, format, state->values);
  gimp_preview_draw_buffer (preview, pixels, width * bpp);
  g_free (pixels);
}

gboolean
sepia_tone_dialog (gint32 drawable_id, SepiaToneValues *values)
{
  /* The widgets edit this copy, so the caller's values stay untouched unless the user presses OK. */
  SepiaToneValues chosen = *values;
  Preview state = { drawable_id, &chosen };
  const gchar **labels;
  GtkWidget *dialog, *box, *preview, *table, *combo;
  GtkObject *amount;
  gint32 i;
  gboolean ok;

  /* Initialises GTK, so it has to come before any widget is created. */
  gimp_ui_init (SEPIA_TONE_BINARY, FALSE);
  dialog = gimp_dialog_new ("Sepia Tone", SEPIA_TONE_ROLE, NULL, 0, gimp_standard_help_func,
                            SEPIA_TONE_PROC, "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK,
                            NULL);
  gtk_dialog_set_alternative_button_order (GTK_DIALOG (dialog), GTK_RESPONSE_OK,
                                           GTK_RESPONSE_CANCEL, -1);
  gimp_window_set_transient (GTK_WINDOW (dialog));

  box = gtk_vbox_new (FALSE, 12);
  gtk_container_set_border_width (GTK_CONTAINER (box), 12);
  gtk_box_pack_start (GTK_BOX (gtk_dialog_get_content_area (GTK_DIALOG (dialog))), box, TRUE, TRUE,
                      0);

  preview = gimp_drawable_preview_new_from_drawable_id (drawable_id);
  gtk_box_pack_start (GTK_BOX (box), preview, TRUE, TRUE, 0);
  g_signal_connect (preview, "invalidated", G_CALLBACK (draw_preview), &state);

  table = gtk_table_new (2, 3, FALSE);
  gtk_table_set_col_spacings (GTK_TABLE (table), 6);
  gtk_table_set_row_spacings (GTK_TABLE (table), 6);
  gtk_box_pack_start (GTK_BOX (box), table, FALSE, FALSE, 0);

  /* The engine's labels, in index order: the combo's values are the indexes. */
  labels = g_new (const gchar *, sepia_preset_count ());
  for (i = 0; i < sepia_preset_count (); i++)
    labels[i] = sepia_preset_label (i);
  combo = gimp_int_combo_box_new_array (sepia_preset_count (), labels);
  /* Frees only the array of pointers; the strings belong to the engine. */
  g_free (labels);
  /* Selects the starting preset and stores each new choice in chosen.preset. It is connected
     before the invalidate handler below, and handlers run in the order of connection, so the
     redraw uses the new preset rather than the previous one. */
  gimp_int_combo_box_connect (GIMP_INT_COMBO_BOX (combo), chosen.preset,
                              G_CALLBACK (gimp_int_combo_box_get_active), &chosen.preset);
  g_signal_connect_swapped (combo, "changed", G_CALLBACK (gimp_preview_invalidate), preview);
  gimp_table_attach_aligned (GTK_TABLE (table), 0, 0, "_Preset:", 0.0, 0.5, combo, 2, FALSE);

  /* The range is 0 to 100 in steps of 1 and pages of 10, with no decimals, so the adjustment holds
     whole percents. */
  amount = gimp_scale_entry_new (GTK_TABLE (table), 0, 1, "_Amount:", 200, 6, chosen.amount, 0,
                                 SEPIA_TONE_FULL_AMOUNT, 1, 10, 0, TRUE, 0, 0,
                                 "Strength of the tone: 0 keeps the image, 100 tones fully", NULL);
  /* Must stay ahead of the invalidate connection, for the same reason as with the combo. */
  g_signal_connect (amount, "value-changed", G_CALLBACK (gimp_int_adjustment_update),
                    &chosen.amount);
  g_signal_connect_swapped (amount, "value-changed", G_CALLBACK (gimp_preview_invalidate), preview);

  gtk_widget_show_all (dialog);
  ok = gimp_dialog_run (GIMP_DIALOG (dialog)) == GTK_RESPONSE_OK;
  /* Destroying the dialog also ends the signals that refer to `state` and `chosen`, both local to
     this call. */
  gtk_widget_destroy (dialog);
  if (ok)
    *values = chosen;
  return ok;
}
