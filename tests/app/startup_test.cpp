// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up on a real X server: names, GTK settings, the style sheet and the default icon, in a
// current directory that holds no resource file, so the icon can only come from the bundle.
#include <gtk/gtk.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/resources.h"
#include "app/startup.h"

namespace {

// Runs the program's start-up once against a real display and then inspects what it left behind:
// names, settings, default icon, widget colours and the look of the combo box arrow. The suite
// set-up first removes every source of an icon on disk and installs a log handler, and only then
// initialises GTK, so warnings from that point on collect in one list that several tests expect to
// be empty. GTK's state and the libraries loaded are shared by the whole process, so the arrow
// test depends on nothing before it having loaded the icon theme or the SVG renderer.
std::vector<std::string>& LoggedWarnings() {
  static std::vector<std::string> warnings;
  return warnings;
}

void CaptureLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  // The level is a bit mask that can carry further flags, so it is tested with & and not compared.
  // Messages of lower levels are dropped.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    LoggedWarnings().push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
  }
}

// Start-up runs once per process, as in the program; every test looks at its outcome.
class Startup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gchar* empty = g_dir_make_tmp("torvexa-start-XXXXXX", nullptr);
    ASSERT_NE(empty, nullptr);
    empty_dir_ = empty;
    g_free(empty);
    // Must come before start-up, because the current directory is one of the places searched for
    // the icon.
    ASSERT_EQ(chdir(empty_dir_.c_str()), 0);
    g_unsetenv("TORVEXA_RESOURCE_DIR");
    // The system's resource folders are the empty folder too: an installed package's icon does not count.
    SetSystemResourceDirs({empty_dir_});
    // Nothing on disk to fall back on: whatever icon appears came from the bundle.
    GdkPixbuf* from_disk = LoadFilePixbuf(APP_ICON_NAME, 0, 0, true);
    // Only remembered here; the icon test asserts it, so a stray file fails that test and not the
    // whole suite.
    no_icon_on_disk_ = from_disk == nullptr;
    if (from_disk) g_object_unref(from_disk);

    // Installed before GTK is initialised, so that warnings from the initialisation are caught
    // too.
    g_log_set_default_handler(CaptureLog, nullptr);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display: run under tests/harness/with-xvfb";
    InitApplication();
  }
  static void TearDownTestSuite() {
    ResetSystemResourceDirs();
    // Succeeds only while the folder is still empty.
    g_rmdir(empty_dir_.c_str());
  }

  // Static because the suite set-up runs without a fixture object, and each test gets an object of
  // its own.
  static std::string empty_dir_;
  static bool no_icon_on_disk_;
};

std::string Startup::empty_dir_;
bool Startup::no_icon_on_disk_ = false;

TEST_F(Startup, LogsNoWarningAtAll) {
  // GoogleTest evaluates the streamed message only when the check fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(LoggedWarnings().empty()) << LoggedWarnings().front();
}

TEST_F(Startup, NamesTheProgramAndTheApplication) {
  EXPECT_STREQ(g_get_prgname(), "torvexa-id_reader");
  EXPECT_STREQ(g_get_application_name(), "TORVEXA 配置工具");
}

TEST_F(Startup, SetsFontAndTurnsOffOverlayScrollingAndAnimations) {
  GtkSettings* settings = gtk_settings_get_default();
  ASSERT_NE(settings, nullptr);
  gchar* font = nullptr;
  // Both start as TRUE, the opposite of what is expected, so a value that was not filled in would
  // fail the test.
  gboolean overlay = TRUE;
  gboolean animations = TRUE;
  g_object_get(settings, "gtk-font-name", &font, "gtk-overlay-scrolling", &overlay, "gtk-enable-animations",
               &animations, nullptr);
  EXPECT_STREQ(font, "Noto Sans CJK SC 10");
  EXPECT_FALSE(overlay);
  EXPECT_FALSE(animations);
  g_free(font);
}

TEST_F(Startup, DefaultIconComesFromTheBundle) {
  ASSERT_TRUE(no_icon_on_disk_) << "an icon file lies in a resource directory; the test proves nothing";
  // The caller owns the list but not the icons in it, hence g_list_free without unreferencing
  // them.
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_NE(icons, nullptr);
  GdkPixbuf* icon = GDK_PIXBUF(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 256);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  g_list_free(icons);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  SetWindowIcon(GTK_WINDOW(window), nullptr);
  // Returns the icon set on this window, not the default list, so a non-null result shows that
  // SetWindowIcon did its work. The pointer is borrowed from the window.
  GdkPixbuf* own = gtk_window_get_icon(GTK_WINDOW(window));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(own), 256);
  // An icon found nowhere leaves the window's icon as it was.
  SetWindowIcon(GTK_WINDOW(window), "missing-icon.png");
  // Compares pointers: the very same image must still be set, not merely an equal one.
  EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(window)), own);
  gtk_widget_destroy(window);
}

std::string ColourOf(GtkWidget* widget, const char* property, GtkStateFlags state = GTK_STATE_FLAG_NORMAL) {
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  // The state is changed on a saved copy of the context and restored afterwards, so one widget can
  // be asked about several states without really being hovered, pressed or disabled.
  gtk_style_context_save(context);
  gtk_style_context_set_state(context, state);
  GdkRGBA* rgba = nullptr;
  gtk_style_context_get(context, state, property, &rgba, nullptr);
  gtk_style_context_restore(context);
  if (!rgba) return "none";
  char text[16];
  // Channels run from 0 to 1; adding 0.5 rounds to the nearest step. 240/255 gives 240.5, cut to
  // 240 and written as f0, where a tiny error below 240 would otherwise give ef.
  g_snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(rgba->red * 255 + 0.5),
             static_cast<int>(rgba->green * 255 + 0.5), static_cast<int>(rgba->blue * 255 + 0.5));
  gdk_rgba_free(rgba);
  return text;
}

GtkWidget* WithClass(GtkWidget* widget, const char* style_class) {
  gtk_style_context_add_class(gtk_widget_get_style_context(widget), style_class);
  // Handing the widget back lets the call wrap the constructor in one expression.
  return widget;
}

// The property must be one that holds a colour, since ColourOf reads it into a GdkRGBA. The
// expected text is in lower case, as ColourOf writes it.
struct StyleCase {
  const char* what;
  GtkWidget* widget;
  const char* property;
  GtkStateFlags state;
  const char* expected;
};

TEST_F(Startup, StyleSheetReachesTheWidgets) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* surface = WithClass(gtk_fixed_new(), "dialog-surface");
  // The widgets are put inside one another as in a real window, because style rules can depend on
  // the ancestors of a widget.
  gtk_container_add(GTK_CONTAINER(window), surface);
  GtkWidget* entry = gtk_entry_new();
  GtkWidget* button = WithClass(gtk_button_new_with_label("写入配置"), "win-button");
  GtkWidget* title = WithClass(gtk_label_new("基本配置"), "group-title");
  GtkWidget* frame = WithClass(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), "group-box");
  GtkWidget* table = WithClass(gtk_scrolled_window_new(nullptr, nullptr), "data-table");
  GtkWidget* tree = gtk_tree_view_new();
  gtk_container_add(GTK_CONTAINER(table), tree);
  for (GtkWidget* w : {entry, button, title, frame, table}) gtk_fixed_put(GTK_FIXED(surface), w, 0, 0);
  gtk_widget_show_all(window);

  const StyleCase cases[] = {
      {"window", window, "background-color", GTK_STATE_FLAG_NORMAL, "#f0f0f0"},
      {"window text", window, "color", GTK_STATE_FLAG_NORMAL, "#111111"},
      {"surface", surface, "background-color", GTK_STATE_FLAG_NORMAL, "#f0f0f0"},
      {"entry", entry, "background-color", GTK_STATE_FLAG_NORMAL, "#ffffff"},
      {"focused entry", entry, "border-top-color", GTK_STATE_FLAG_FOCUSED, "#0078d7"},
      {"disabled entry", entry, "background-color", GTK_STATE_FLAG_INSENSITIVE, "#f4f4f4"},
      {"button", button, "background-color", GTK_STATE_FLAG_NORMAL, "#f2f2f2"},
      {"hovered button", button, "background-color", GTK_STATE_FLAG_PRELIGHT, "#e5f1fb"},
      {"pressed button", button, "border-top-color", GTK_STATE_FLAG_ACTIVE, "#005499"},
      {"group title", title, "background-color", GTK_STATE_FLAG_NORMAL, "#f0f0f0"},
      {"disabled label", title, "color", GTK_STATE_FLAG_INSENSITIVE, "#8a8a8a"},
      {"group frame", frame, "border-left-color", GTK_STATE_FLAG_NORMAL, "#a6a6a6"},
      {"table", table, "border-bottom-color", GTK_STATE_FLAG_NORMAL, "#8e8e8e"},
      {"table rows", tree, "background-color", GTK_STATE_FLAG_NORMAL, "#ffffff"},
      {"selected row", tree, "background-color", GTK_STATE_FLAG_SELECTED, "#0078d7"},
  };
  for (const StyleCase& c : cases) {
    EXPECT_EQ(ColourOf(c.widget, c.property, c.state), c.expected) << c.what << " " << c.property;
  }

  PangoFontDescription* font = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(window), GTK_STATE_FLAG_NORMAL, "font", &font, nullptr);
  ASSERT_NE(font, nullptr);
  // rfind with position 0 tests for a prefix, so fallback families may follow the first one.
  EXPECT_EQ(std::string(pango_font_description_get_family(font)).rfind("Noto Sans CJK SC", 0), 0u)
      << pango_font_description_get_family(font);
  // Pango counts sizes in units of 1/PANGO_SCALE point, so 10 points are stored as 10240.
  EXPECT_EQ(pango_font_description_get_size(font), 10 * PANGO_SCALE);
  pango_font_description_free(font);

  // Takes the nested widgets with it, so they need no clean-up of their own.
  gtk_widget_destroy(window);
  EXPECT_TRUE(LoggedWarnings().empty()) << LoggedWarnings().front();
}

// Whether a file whose path contains name is mapped into this process.
bool Mapped(const char* name) {
  // The kernel lists here each file mapped into the process, which covers shared libraries loaded
  // at run time as well as cache files read through mmap.
  gchar* maps = nullptr;
  if (!g_file_get_contents("/proc/self/maps", &maps, nullptr, nullptr)) return false;
  const bool mapped = std::strstr(maps, name) != nullptr;
  g_free(maps);
  return mapped;
}

// Calls visit on widget and every widget inside it, internal children included.
void ForEachInside(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
  visit(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = nullptr;
  // forall, unlike foreach, also reaches internal children such as the button and arrow inside a
  // combo box. They are collected first, so visit does not run in the middle of GTK's own walk.
  // Prepending means siblings are visited last to first.
  gtk_container_forall(
      GTK_CONTAINER(widget), [](GtkWidget* child, gpointer list) {
        *static_cast<GList**>(list) = g_list_prepend(*static_cast<GList**>(list), child);
      },
      &children);
  for (GList* l = children; l != nullptr; l = l->next) ForEachInside(GTK_WIDGET(l->data), visit);
  g_list_free(children);
}

bool IsArrow(GtkWidget* widget) {
  // Index -1 stands for the last element of the path, which is the widget itself. Its style node
  // name is compared because the class of the arrow widget is not public.
  return g_strcmp0(gtk_widget_path_iter_get_object_name(gtk_widget_get_path(widget), -1), "arrow") == 0;
}

struct ComboCase {
  const char* what;
  int height;
  GtkStateFlags button_state;  // put on the combo box's button
  bool sensitive;
};

// A combo box drawn off screen, in device pixels.
struct DrawnCombo {
  int width = 0, height = 0;
  // Rows follow one another without padding, so the size is width times height and two drawings
  // can be compared directly.
  std::vector<guint32> pixels;
  int arrow_pixels = 0;  // in the arrow's colour, #222222, right of the cell's text
};

// with_theme_arrow: the arrow as the theme draws it, in the box the theme gives it.
DrawnCombo DrawCombo(const ComboCase& c, bool with_theme_arrow) {
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* combo = gtk_combo_box_text_new();
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "TCP 客户端");
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
  gtk_widget_set_size_request(combo, 96, c.height);
  gtk_widget_set_sensitive(combo, c.sensitive);
  gtk_container_add(GTK_CONTAINER(window), combo);
  // The class has an effect only once the test has added its extra style provider, which selects
  // on it.
  if (with_theme_arrow) gtk_style_context_add_class(gtk_widget_get_style_context(combo), "theme-arrow");
  ForEachInside(combo, [&](GtkWidget* w) {
    // FALSE adds the flags to those already set instead of replacing them.
    if (GTK_IS_TOGGLE_BUTTON(w)) gtk_widget_set_state_flags(w, c.button_state, FALSE);
    if (with_theme_arrow && IsArrow(w)) gtk_widget_set_valign(w, GTK_ALIGN_FILL);
  });
  gtk_widget_show_all(window);

  const int scale = gtk_widget_get_scale_factor(window);
  DrawnCombo drawn;
  // Allocations are in logical pixels: a window of 96 by 28 on a screen scaled by 2 needs a
  // surface of 192 by 56.
  drawn.width = gtk_widget_get_allocated_width(window) * scale;
  drawn.height = gtk_widget_get_allocated_height(window) * scale;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, drawn.width, drawn.height);
  // Lets GTK go on drawing in logical coordinates while cairo fills the device pixels.
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);
  // Cairo requires a flush before the pixel memory is read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < drawn.height; ++y) {
    // The stride counts bytes, so it is added before the cast. ARGB32 pixels are 32-bit values in
    // the machine's byte order and can be read as whole numbers.
    const guint32* row = reinterpret_cast<const guint32*>(data + y * stride);
    drawn.pixels.insert(drawn.pixels.end(), row, row + drawn.width);
    // Only the last 22 logical pixels are searched, which keeps the text out of the count: at
    // width 96 and scale 1 these are columns 74 to 95.
    for (int x = drawn.width - 22 * scale; x < drawn.width; ++x) {
      // The mask drops the alpha byte. Edge pixels blended with the background have another colour
      // and are not counted.
      if ((row[x] & 0xffffff) == 0x222222) ++drawn.arrow_pixels;
    }
  }
  cairo_surface_destroy(surface);
  gtk_widget_destroy(window);
  return drawn;
}

// Also run on a screen scaled by 2 (GDK_SCALE=2), where the larger image is drawn.
TEST_F(Startup, ComboArrowLooksAsTheThemeDrawsItWithoutIconThemeOrSvgRenderer) {
  // A precondition, not a result: if either was loaded earlier, the checks after drawing could not
  // tell who loaded it.
  ASSERT_FALSE(Mapped("librsvg") || Mapped("icon-theme.cache"))
      << "the icon theme or the SVG renderer was loaded before: the test proves nothing";
  const ComboCase cases[] = {
      {"the form's height", 28, GTK_STATE_FLAG_NORMAL, true},
      {"hovered (the theme's icon shadow shows)", 28, GTK_STATE_FLAG_PRELIGHT, true},
      {"pressed", 28, GtkStateFlags(GTK_STATE_FLAG_PRELIGHT | GTK_STATE_FLAG_ACTIVE), true},
      {"popup open", 28, GTK_STATE_FLAG_CHECKED, true},
      {"window in the background", 28, GTK_STATE_FLAG_BACKDROP, true},
      {"insensitive", 28, GTK_STATE_FLAG_NORMAL, false},
      {"lower than the form's", 24, GTK_STATE_FLAG_NORMAL, true},
      {"higher than the form's", 34, GTK_STATE_FLAG_NORMAL, true},
  };
  std::vector<DrawnCombo> ours;
  // All of our drawings are made before the theme's arrow is used for the first time, because
  // drawing that one may load the very files whose absence is checked next.
  for (const ComboCase& c : cases) ours.push_back(DrawCombo(c, false));
  EXPECT_FALSE(Mapped("librsvg")) << "drawing the combo box loaded the SVG renderer";
  EXPECT_FALSE(Mapped("icon-theme.cache")) << "drawing the combo box loaded the icon theme";

  // The theme's own arrow, for comparison, on combo boxes of the class "theme-arrow".
  GtkCssProvider* theme_arrow = gtk_css_provider_new();
  ASSERT_TRUE(gtk_css_provider_load_from_data(
      theme_arrow, "combobox.theme-arrow button.combo arrow { -gtk-icon-source: -gtk-icontheme('pan-down-symbolic'); }",
      -1, nullptr));
  // One step above the application priority, so this rule wins over style sheets added at that
  // level.
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(theme_arrow),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  for (std::size_t i = 0; i < G_N_ELEMENTS(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const DrawnCombo theirs = DrawCombo(cases[i], true);
    // Differing sizes end the test here, since comparing the pixels would then say nothing about
    // the arrow.
    ASSERT_EQ(ours[i].width, theirs.width);
    ASSERT_EQ(ours[i].height, theirs.height);
    // The arrow is there, and pixel for pixel the theme's.
    EXPECT_GT(theirs.arrow_pixels, 0);
    // Together with the check above, this rules out a match between two boxes that both show no
    // arrow.
    EXPECT_EQ(ours[i].arrow_pixels, theirs.arrow_pixels);
    // A plain truth check, so a failure does not print the pixel lists.
    EXPECT_TRUE(ours[i].pixels == theirs.pixels);
  }
  // The screen holds its own reference, so the provider is taken off the screen and then released
  // here as well.
  gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(theme_arrow));
  g_object_unref(theme_arrow);
  EXPECT_TRUE(LoggedWarnings().empty()) << LoggedWarnings().front();
}

}  // namespace
