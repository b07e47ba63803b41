/* Draws combo-arrow.symbolic.png, the arrow of the combo boxes: the theme's pan-down triangle,
 * corners (13.996094, 5), (8, 11) and (1.996094, 5) on a 16-pixel grid, at the 14 px the style
 * sheet gives the arrow. Black, coverage in alpha: GTK paints a ".symbolic.png" in the arrow's CSS
 * colour. Drawn with cairo, as the theme's SVG icon is, so the pixels are the same.
 *
 * Usage: draw_arrow OUTPUT.png */
#include <cairo.h>
#include <stdio.h>

enum { SIZE = 14, GRID = 16 };

int main(int argc, char* argv[]) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, SIZE, SIZE);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, (double)SIZE / GRID, (double)SIZE / GRID);
  cairo_move_to(cr, 13.996094, 5);
  cairo_rel_line_to(cr, -5.996094, 6);
  cairo_rel_line_to(cr, -6.003906, -6);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    fprintf(stderr, "%s: %s\n", argv[1], cairo_status_to_string(status));
    return 1;
  }
  return 0;
}
