// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for tests that drive real GTK widgets on the test's own X server.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <functional>

namespace test_support {

// Opens the display once per process; a GUI test without a display has to fail, not skip.
inline void RequireGtk() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  ASSERT_TRUE(ok) << "no X display: GUI tests run under tests/harness/with-xvfb";
}

// Iterates the default main loop until done() holds or the deadline passes; returns done().
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms = 5000) {
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (!done()) {
    if (g_get_monotonic_time() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Runs the main loop for a while with nothing to wait for: gives stray callbacks the chance to run.
inline void Drain(int ms) {
  WaitFor([] { return false; }, ms);
}

// Puts a key press for keyval into the event queue of widget's window, as the X server would.
inline void PutKeyPress(GtkWidget* widget, guint keyval) {
  GdkWindow* window = gtk_widget_get_window(widget);
  ASSERT_NE(window, nullptr);
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint n_keys = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n_keys) &&
      n_keys > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gdk_event_put(event);
  gdk_event_free(event);
}

// The message box currently on screen, or null.
inline GtkDialog* FindOpenMessageBox() {
  GtkDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) found = GTK_DIALOG(it->data);
  }
  g_list_free(toplevels);
  return found;
}

// Answers the open message box, if there is one.
inline void AnswerMessageBox(int response) {
  if (GtkDialog* box = FindOpenMessageBox()) gtk_dialog_response(box, response);
}

}  // namespace test_support
