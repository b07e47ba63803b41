// SPDX-License-Identifier: GPL-3.0-or-later
// Control factories, placement on the fixed surface and the value helpers of the window layer.
#include "ui/controls.h"

#include <cstdint>
#include <utility>

namespace ui {
namespace {

// Button coordinates come in layout units 1.5 times smaller than pixels: floor(3 * v / 2).
int ScaleLayoutUnits(int value) {
  // The value is widened before multiplying, so three times a large int cannot overflow. The shift
  // rounds towards minus infinity where a division by 2 would round towards zero: 75 gives 225 >>
  // 1 = 112, and -3 gives -9 >> 1 = -5, not -4.
  return static_cast<int>((static_cast<int64_t>(value) * 3) >> 1);
}

// GTK refuses size requests below -1; anything negative means "natural size".
int SizeRequestOf(int value) {
  // -7 becomes -1, while -1, 0 and 120 pass unchanged.
  return value < -1 ? -1 : value;
}

}  // namespace

GtkWidget* CreateLabel(const char* text) {
  GtkWidget* label = gtk_label_new(text != nullptr ? text : "");
  // GtkLabel centres its text by default, which would show as soon as placement makes the label
  // wider than its text.
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.5f);
  // The height then comes from the font and not from the letters shown, so it stays the same when
  // the text changes.
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  return label;
}

GtkWidget* CreateEntry(bool read_only) {
  GtkWidget* entry = gtk_entry_new();
  // One character wide, so the size request given at placement decides the width.
  gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
  if (read_only) {
    // This stops typing only; SetWindowText can still change what the entry shows.
    gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
    gtk_widget_set_can_focus(entry, FALSE);
  }
  return entry;
}

GtkWidget* CreatePasswordEntry() {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
  // Only the display is masked: GetWindowText still returns the real characters.
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_invisible_char(GTK_ENTRY(entry), '*');
  return entry;
}

GtkWidget* CreateButton(const char* label) {
  GtkWidget* button = gtk_button_new_with_label(label != nullptr ? label : "");
  gtk_style_context_add_class(gtk_widget_get_style_context(button), "win-button");
  gtk_widget_set_can_focus(button, TRUE);
  return button;
}

GtkWidget* CreateCheckBox(const char* label) {
  GtkWidget* box = gtk_check_button_new_with_label(label != nullptr ? label : "");
  gtk_widget_set_can_focus(box, TRUE);
  return box;
}

void PlaceControl(GtkWidget* surface, GtkWidget* widget, int x, int y, int width, int height) {
  if (!GTK_IS_FIXED(surface) || !GTK_IS_WIDGET(widget)) return;
  // One positive dimension is enough to make a request, and a negative one beside it stays
  // natural: 200 by -5 asks for (200, -1).
  if (width > 0 || height > 0) {
    gtk_widget_set_size_request(widget, SizeRequestOf(width), SizeRequestOf(height));
  }
  // The surface takes over the floating reference of a new widget here and owns it from then on.
  gtk_fixed_put(GTK_FIXED(surface), widget, x, y);
  gtk_widget_show(widget);
}

void AddButton(GtkWidget* surface, const char* label, int x, int y, int width, Handler handler,
               GtkWidget** out) {
  GtkWidget* button = CreateButton(label);
  // Stored before the handler is connected, so a handler that uses the caller's pointer finds it
  // filled in when a click comes.
  if (out != nullptr) *out = button;
  if (handler) ConnectClicked(button, std::move(handler));
  // For example x = 10, y = 7 and width = 50 become 15, 10 and 75 pixels.
  PlaceControl(surface, button, ScaleLayoutUnits(x), ScaleLayoutUnits(y), ScaleLayoutUnits(width),
               26);
}

GtkWidget* AddGroupBox(GtkWidget* surface, int x, int y, int width, int height, const char* title,
                       GtkWidget** out) {
  // An empty box is enough, since the border comes from the style class; the title is a separate
  // widget on the surface.
  GtkWidget* frame = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(frame), "group-box");
  PlaceControl(surface, frame, x, y, width, height);

  GtkWidget* title_label = nullptr;
  // The label goes on the surface without PlaceControl and its checks, so the surface is tested
  // here.
  if (title != nullptr && title[0] != '\0' && GTK_IS_FIXED(surface)) {
    title_label = CreateLabel(title);
    gtk_style_context_add_class(gtk_widget_get_style_context(title_label), "group-title");
    // Together with the offset of -8 this makes the label straddle the frame's top edge: at y = 20
    // it starts at 12 and reaches 29.
    gtk_widget_set_size_request(title_label, -1, 17);
    // Put after the frame so it is drawn over the frame's top edge and hides the line behind it.
    gtk_fixed_put(GTK_FIXED(surface), title_label, x + 10, y - 8);
    gtk_widget_show(title_label);
  }
  if (out != nullptr) *out = title_label;
  return frame;
}

void GetWindowText(GtkWidget* control, std::string& out) {
  if (!GTK_IS_ENTRY(control)) {
    out.clear();
    return;
  }
  const char* text = gtk_entry_get_text(GTK_ENTRY(control));
  // Copied because the text belongs to the entry and is valid only until its content changes.
  out.assign(text != nullptr ? text : "");
}

void SetWindowText(GtkWidget* control, const char* text) {
  if (!GTK_IS_ENTRY(control)) return;
  // Device texts that failed to convert arrive as raw bytes; GTK takes UTF-8 only.
  gchar* valid = g_utf8_make_valid(text != nullptr ? text : "", -1);
  // The entry keeps its own copy, so the converted string is freed right after.
  gtk_entry_set_text(GTK_ENTRY(control), valid);
  g_free(valid);
}

void ComboAddString(GtkWidget* control, const char* text) {
  if (!GTK_IS_COMBO_BOX_TEXT(control)) return;
  // Works on a copy, as the caller's text is const. "Port 1\r\n" becomes "Port 1"; line breaks
  // inside the text stay.
  std::string item(text != nullptr ? text : "");
  while (!item.empty() && (item.back() == '\r' || item.back() == '\n')) item.pop_back();
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(control), item.c_str());
}

void ComboSetCurSel(GtkWidget* control, int index) {
  if (!GTK_IS_COMBO_BOX(control)) return;
  // GTK rejects an index below -1. Moving to another item emits "changed", so a handler set
  // through ConnectChanged runs for this call too.
  gtk_combo_box_set_active(GTK_COMBO_BOX(control), index < -1 ? -1 : index);
}

int ComboGetCurSel(GtkWidget* control) {
  if (!GTK_IS_COMBO_BOX(control)) return -1;
  return gtk_combo_box_get_active(GTK_COMBO_BOX(control));
}

bool ButtonGetCheck(GtkWidget* control) {
  // The type test comes first, so a null or foreign handle never reaches the toggle button call.
  return GTK_IS_CHECK_BUTTON(control) && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(control));
}

void ButtonSetCheck(GtkWidget* control, bool checked) {
  if (!GTK_IS_CHECK_BUTTON(control)) return;
  // Setting the state the box already has emits nothing, so a handler that writes the same value
  // back does not run itself again.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control), checked ? TRUE : FALSE);
}

}  // namespace ui
