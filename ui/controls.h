// SPDX-License-Identifier: GPL-3.0-or-later
// Windows-like controls on a dialog's fixed surface: factories, placement, value helpers, the
// four-part IP-address control and signal closures.
//
// Threads: everything here runs on the GUI thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace ui {

// What a button or a signal runs: no arguments, no result. Usually a lambda holding the dialog.
using Handler = std::function<void()>;

// Factories. Each returns a new widget that is not placed yet.

// Left-aligned, vertically centred single-line label; null text = empty.
GtkWidget* CreateLabel(const char* text);
// Entry one character wide, so that its size request alone sets the width. A read-only entry is
// neither editable nor focusable.
GtkWidget* CreateEntry(bool read_only);
// Entry one character wide that shows "*" for every character.
GtkWidget* CreatePasswordEntry();
// Focusable push button with the style class "win-button".
GtkWidget* CreateButton(const char* label);
// Focusable check box with its label beside it, unticked.
GtkWidget* CreateCheckBox(const char* label);

// Placement. surface is the dialog's GtkFixed (m_surface).

// Puts widget on surface at (x, y) and shows it. width/height > 0 fix that direction, -1 leaves
// it at its natural size; with both <= 0 no size request is made.
void PlaceControl(GtkWidget* surface, GtkWidget* widget, int x, int y, int width, int height);

// Push button given in layout units: x, y and width are multiplied by 3 and halved (floor); the
// height is always 26 pixels. A non-empty handler runs on "clicked". out receives the button.
void AddButton(GtkWidget* surface, const char* label, int x, int y, int width, Handler handler,
               GtkWidget** out = nullptr);

// Framed group box (style class "group-box") at the rectangle; a non-empty title becomes a label
// (style class "group-title") over the frame's top edge at (x + 10, y - 8). out receives the title
// label, or null when there is none. Returns the frame.
GtkWidget* AddGroupBox(GtkWidget* surface, int x, int y, int width, int height, const char* title,
                       GtkWidget** out = nullptr);

// Value helpers. They take the control's handle as stored in the dialog: a null handle, or a
// widget of another kind, is tolerated (nothing happens, or an empty / negative result).

// out = the entry's text; empty when control is not an entry.
void GetWindowText(GtkWidget* control, std::string& out);
// Sets the entry's text (null = empty); nothing for other widgets.
void SetWindowText(GtkWidget* control, const char* text);
// Appends an item to a text combo box, without its trailing carriage returns and line feeds.
void ComboAddString(GtkWidget* control, const char* text);
// Makes item index active (-1 = none) on a combo box.
void ComboSetCurSel(GtkWidget* control, int index);
// Active item of a combo box; -1 when none, or when control is not a combo box.
int ComboGetCurSel(GtkWidget* control);
// Whether a check box is ticked; false for any other kind of handle.
bool ButtonGetCheck(GtkWidget* control);
// Ticks or unticks a check box (its "clicked" handler runs when the state changes); nothing for
// other kinds of handle.
void ButtonSetCheck(GtkWidget* control, bool checked);

// Four entries separated by dots, one per octet of an IPv4 address. The widgets belong to the
// window they are placed on; this object never destroys them.
class CIpAddressCtrl {
 public:
  CIpAddressCtrl() = default;
  ~CIpAddressCtrl() = default;

  CIpAddressCtrl(const CIpAddressCtrl&) = delete;
  CIpAddressCtrl& operator=(const CIpAddressCtrl&) = delete;

  // Builds the widgets once; later calls do nothing.
  void Create();
  // Creates the control if needed, then shows each value clamped to 0 ... 255.
  void SetAddress(int a, int b, int c, int d);
  // Reads each octet as strtol does, clamped to 0 ... 255; a missing entry gives 0. Null out
  // pointers are skipped.
  void GetAddress(unsigned char* a, unsigned char* b, unsigned char* c, unsigned char* d) const;

  GtkWidget* m_box = nullptr;                      // horizontal box; the widget to place
  GtkWidget* m_octet[4] = {nullptr, nullptr, nullptr, nullptr};  // first octet first
};

// Signal closures. The handler is moved into a closure owned by the signal connection; the
// closure (and the handler) is deleted when the widget is destroyed. Signal arguments are ignored.
// An empty handler, or a null widget, connects nothing.

// "clicked" of a button.
void ConnectClicked(GtkWidget* widget, Handler handler);
// "changed" of a combo box (or any widget with that signal).
void ConnectChanged(GtkWidget* widget, Handler handler);
// "row-activated" of a tree view.
void ConnectRowActivated(GtkWidget* widget, Handler handler);

}  // namespace ui
