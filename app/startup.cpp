// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/startup.h"

#include "app/resources.h"

// Generated C header without C++ guards.
extern "C" {
#include "torvexa_look.h"
}

namespace {

// The classic Windows dialog look; style classes are put on widgets by the window layer.
const char STYLE_SHEET[] = R"css(
window, dialog, .dialog-surface {
  background-color: #f0f0f0;
  color: #111111;
  font-family: "Noto Sans CJK SC", "Microsoft YaHei UI", sans-serif;
  font-size: 10pt;
}
label {
  color: #111111;
}
label:disabled {
  color: #8a8a8a;
}
.group-box {
  border: 1px solid #a6a6a6;
  border-radius: 0;
  background-color: transparent;
}
.group-title {
  background-color: #f0f0f0;
  color: #111111;
  padding: 0 4px;
}
entry {
  min-height: 20px;
  padding: 1px 4px;
  border: 1px solid #949494;
  border-radius: 0;
  background-image: none;
  background-color: #ffffff;
  color: #111111;
  box-shadow: none;
  text-shadow: none;
}
entry:focus {
  border-color: #0078d7;
  box-shadow: none;
}
entry:disabled {
  background-color: #f4f4f4;
  color: #777777;
}
combobox button {
  min-height: 22px;
  padding: 1px 4px;
  border: 1px solid #949494;
  border-radius: 0;
  background-image: none;
  background-color: #ffffff;
  color: #111111;
  box-shadow: none;
  text-shadow: none;
}
combobox button:hover {
  background-color: #eef7ff;
  border-color: #6fa8dc;
}
combobox arrow {
  min-width: 14px;
  min-height: 14px;
  color: #222222;
}
combobox menu {
  background-color: #ffffff;
  border: 1px solid #999999;
}
.win-button {
  min-height: 24px;
  padding: 1px 10px;
  border: 1px solid #adadad;
  border-radius: 0;
  background-image: none;
  background-color: #f2f2f2;
  color: #111111;
  box-shadow: none;
  text-shadow: none;
}
.win-button:hover {
  background-color: #e5f1fb;
  border-color: #0078d7;
}
.win-button:active {
  background-color: #cce4f7;
  border-color: #005499;
}
.win-button:disabled {
  color: #9b9b9b;
  background-color: #f0f0f0;
  border-color: #cccccc;
}
.small-button {
  padding: 1px 6px;
  min-height: 22px;
}
.data-table {
  border: 1px solid #8e8e8e;
  background-color: #ffffff;
}
.data-table treeview.view {
  background-color: #ffffff;
  color: #111111;
}
treeview.view header button {
  min-height: 22px;
  padding: 2px 4px;
  border: none;
  border-right: 1px solid #b3b3b3;
  border-bottom: 1px solid #999999;
  border-radius: 0;
  background-image: none;
  background-color: #f3f3f3;
  box-shadow: none;
  font-weight: normal;
  color: #111111;
}
treeview.view:selected {
  background-color: #0078d7;
  color: #ffffff;
}
treeview.view:selected:focus {
  background-color: #0078d7;
  color: #ffffff;
}
scrollbar {
  background-color: #f0f0f0;
  border: none;
}
scrollbar slider {
  min-width: 13px;
  min-height: 24px;
  border: 1px solid #aaaaaa;
  border-radius: 0;
  background-color: #cdcdcd;
}
scrollbar slider:hover {
  background-color: #b8b8b8;
}
scrollbar button {
  padding: 0;
  min-width: 13px;
  min-height: 13px;
}
dialog {
  padding: 0;
}
dialog > box {
  padding: 0;
}
tooltip {
  background-color: #fffde7;
  color: #111111;
  border: 1px solid #999999;
}
)css";

// The combo boxes' arrow as the theme draws it, but from PNGs in the look's bundle: the theme's SVG
// icon would load the icon theme and an SVG renderer for this one image, about 10 MB of memory. The
// images carry the arrow's colour of the style sheet, #222222; the larger one serves a screen scaled
// by 2. An image from a file is stretched to the arrow's box, so the box is centred at the image's
// size (CentreComboArrows), where the theme's icon was centred in a box as tall as the button.
const char COMBO_ARROW_STYLE[] = R"css(
combobox button.combo arrow {
  -gtk-icon-source: -gtk-scaled(url("resource:///torvexa_look/combo-arrow.png"),
                                url("resource:///torvexa_look/combo-arrow@2.png"));
}
)css";

void CentreArrowIn(GtkWidget* widget, gpointer) {
  const GtkWidgetPath* path = gtk_widget_get_path(widget);
  if (g_strcmp0(gtk_widget_path_iter_get_object_name(path, -1), "arrow") == 0) {
    gtk_widget_set_valign(widget, GTK_ALIGN_CENTER);
  } else if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), CentreArrowIn, nullptr);
  }
}

// Emission hook of "parent-set": a combo box gets its place before its first size allocation.
gboolean CentreComboArrows(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (GTK_IS_COMBO_BOX(widget)) gtk_container_forall(GTK_CONTAINER(widget), CentreArrowIn, nullptr);
  return TRUE;  // stays installed
}

// Parses css and adds it to the default screen at application priority.
void AddScreenStyle(const char* css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(provider, css, -1, &error) && error) {
    // What parsed stays in effect.
    g_log(G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Unable to load UI CSS: %s", error->message);
    g_error_free(error);
  }
  GdkScreen* screen = gdk_screen_get_default();
  if (screen) {
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(provider);
}

}  // namespace

void InitApplication() {
  // Fontconfig reads its configuration on a thread of Pango's font map. Asked for now, the map does
  // that while GTK parses its theme below, instead of holding up the first text the window measures.
  pango_cairo_font_map_get_default();

  g_set_prgname("torvexa-id_reader");
  g_set_application_name("TORVEXA 配置工具");

  GtkSettings* settings = gtk_settings_get_default();
  if (settings) {
    // Deprecated, but unlike g_object_set it records the program as the origin of the value.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_settings_set_string_property(settings, "gtk-font-name", "Noto Sans CJK SC 10",
                                     "torvexa-id_reader");
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_set(settings, "gtk-overlay-scrolling", FALSE, nullptr);
    g_object_set(settings, "gtk-enable-animations", FALSE, nullptr);
  }

  ApplyStyleSheet();
  ApplyComboArrow();
  SetWindowIcon(nullptr, APP_ICON_NAME);
}

void ApplyStyleSheet() { AddScreenStyle(STYLE_SHEET); }

void ApplyComboArrow() {
  // Once per process, however often this runs.
  static const bool applied = [] {
    torvexa_look_register_resource();
    AddScreenStyle(COMBO_ARROW_STYLE);
    g_signal_add_emission_hook(g_signal_lookup("parent-set", GTK_TYPE_WIDGET), 0, CentreComboArrows, nullptr,
                               nullptr);
    return true;
  }();
  (void)applied;
}

void SetWindowIcon(GtkWindow* window, const char* name) {
  if (!name) name = APP_ICON_NAME;
  GdkPixbuf* image = LoadBundlePixbuf(name, 0, 0, true);
  if (!image) image = LoadFilePixbuf(name, 0, 0, true);
  if (!image) return;
  if (window) {
    gtk_window_set_icon(window, image);
  } else {
    gtk_window_set_default_icon(image);
  }
  g_object_unref(image);
}
