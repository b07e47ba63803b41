// SPDX-License-Identifier: GPL-3.0-or-later
/* Draws the arrow of the combo boxes: the theme's pan-down triangle, corners (13.996094, 5),
 * (8, 11) and (1.996094, 5) on a 16-pixel grid, in a square of SIZE pixels (14 for the style sheet's
 * 14 px arrow, 28 for a screen scaled by 2). Coverage comes from cairo, which also draws the theme's SVG
 * icon, so the edges are the same; every pixel has the colour RRGGBB and the coverage as its alpha,
 * which is what GTK makes of the symbolic icon in that colour.
 *
 * Usage: draw_arrow SIZE RRGGBB OUTPUT.png */
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>

enum { GRID = 16 };

int main(int argc, char* argv[]) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s SIZE RRGGBB OUTPUT.png\n", argv[0]);
    return 2;
  }
  const int size = atoi(argv[1]);
  const unsigned long rgb = strtoul(argv[2], NULL, 16);
  if (size <= 0 || size > 256) {
    fprintf(stderr, "%s: size out of range\n", argv[1]);
    return 2;
  }

  cairo_surface_t* coverage = cairo_image_surface_create(CAIRO_FORMAT_A8, size, size);
  cairo_t* cr = cairo_create(coverage);
  cairo_scale(cr, (double)size / GRID, (double)size / GRID);
  cairo_move_to(cr, 13.996094, 5);
  cairo_rel_line_to(cr, -5.996094, 6);
  cairo_rel_line_to(cr, -6.003906, -6);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(coverage);

  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  const unsigned char* alpha = cairo_image_surface_get_data(coverage);
  const int alpha_stride = cairo_image_surface_get_stride(coverage);
  guchar* pixels = gdk_pixbuf_get_pixels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      guchar* pixel = pixels + y * stride + 4 * x;
      pixel[0] = (rgb >> 16) & 0xff;
      pixel[1] = (rgb >> 8) & 0xff;
      pixel[2] = rgb & 0xff;
      pixel[3] = alpha[y * alpha_stride + x];
    }
  }
  cairo_surface_destroy(coverage);

  GError* error = NULL;
  const gboolean saved = gdk_pixbuf_save(image, argv[3], "png", &error, NULL);
  g_object_unref(image);
  if (!saved) {
    fprintf(stderr, "%s: %s\n", argv[3], error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}
