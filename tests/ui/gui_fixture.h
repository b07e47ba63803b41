// SPDX-License-Identifier: GPL-3.0-or-later
// A top-level window holding one GtkFixed surface, on the test's own X server, plus helpers to wait
// for the realised layout and to drive the real pointer.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/ui/gui_support.h"

namespace controls_test {

using test_support::Drain;
using test_support::WaitFor;

// Runs a command (searched in PATH) to its end while the main loop keeps running, so that GTK
// sees the input the command produces as it arrives.
inline bool RunWhileIterating(const std::vector<std::string>& args, int timeout_ms = 10000) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &error)) {
    ADD_FAILURE() << "cannot run " << args[0] << ": " << error->message;
    g_error_free(error);
    return false;
  }
  bool finished = false;
  g_child_watch_add(
      pid,
      [](GPid child, gint, gpointer flag) {
        *static_cast<bool*>(flag) = true;
        g_spawn_close_pid(child);
      },
      &finished);
  return WaitFor([&] { return finished; }, timeout_ms);
}

// Root-window coordinates of point (x, y) of widget.
inline void RootPoint(GtkWidget* widget, int x, int y, int* root_x, int* root_y) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  int tx = 0, ty = 0;
  gtk_widget_translate_coordinates(widget, toplevel, x, y, &tx, &ty);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(toplevel), &ox, &oy);
  *root_x = ox + tx;
  *root_y = oy + ty;
}

// A real button-1 click at point (x, y) of widget, through the X server's test extension. No
// "--sync": it waits for ever when the pointer is already there, and the server keeps the order.
inline bool ClickAt(GtkWidget* widget, int x, int y) {
  int rx = 0, ry = 0;
  RootPoint(widget, x, y, &rx, &ry);
  return RunWhileIterating({"xdotool", "mousemove", std::to_string(rx), std::to_string(ry),
                            "click", "1"});
}

// Counts live copies of itself: a handler capturing one shows when its closure is deleted (a
// closure deleted twice drives the count below zero).
struct Probe {
  static inline int alive = 0;
  Probe() { ++alive; }
  Probe(const Probe&) { ++alive; }
  Probe(Probe&&) noexcept { ++alive; }
  Probe& operator=(const Probe&) = default;
  ~Probe() { --alive; }
};

// The texts of one string column of a model, row by row; "<null>" for an unset cell.
inline std::vector<std::string> ColumnTexts(GtkTreeModel* model, int column) {
  std::vector<std::string> texts;
  GtkTreeIter iter;
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok;
       ok = gtk_tree_model_iter_next(model, &iter)) {
    gchar* text = nullptr;
    gtk_tree_model_get(model, &iter, column, &text, -1);
    texts.emplace_back(text != nullptr ? text : "<null>");
    g_free(text);
  }
  return texts;
}

struct Rect {
  int x, y, width, height;
  bool operator==(const Rect& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << r.x << "," << r.y << " " << r.width << "x" << r.height;
}

class SurfaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GUI tests run under tests/harness/with-xvfb";
    // A GTK critical in these tests is a misuse of the toolkit by the code under test.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    // Theme minimums (padding, borders, min-height) would enlarge small size requests; the tests
    // check where our code puts widgets and what it asks for, so the theme is made neutral.
    static GtkCssProvider* neutral = nullptr;
    if (neutral == nullptr) {
      neutral = gtk_css_provider_new();
      gtk_css_provider_load_from_data(
          neutral, "* { min-width: 0; min-height: 0; padding: 0; margin: 0; border-width: 0; }", -1,
          nullptr);
      gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                                GTK_STYLE_PROVIDER(neutral),
                                                GTK_STYLE_PROVIDER_PRIORITY_USER);
    }
  }

  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    surface_ = gtk_fixed_new();
    gtk_widget_set_size_request(surface_, 700, 520);
    gtk_container_add(GTK_CONTAINER(window_), surface_);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
  }

  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    Drain(20);
  }

  // Shows the window and waits until every widget given is mapped and laid out.
  void ShowAndWait(const std::vector<GtkWidget*>& widgets) {
    gtk_widget_show(surface_);
    gtk_widget_show(window_);
    const bool ready = WaitFor([&] {
      if (gtk_widget_get_window(window_) == nullptr ||
          !gdk_window_is_viewable(gtk_widget_get_window(window_))) {
        return false;
      }
      for (GtkWidget* w : widgets) {
        if (!gtk_widget_get_mapped(w)) return false;
      }
      return true;
    });
    ASSERT_TRUE(ready) << "window never mapped";
    // Let any pending resize and the frame clock settle.
    Drain(50);
  }

  // Where the widget really is on the surface, and its allocated size.
  Rect Measured(GtkWidget* widget) const {
    Rect r{0, 0, 0, 0};
    gtk_widget_translate_coordinates(widget, surface_, 0, 0, &r.x, &r.y);
    r.width = gtk_widget_get_allocated_width(widget);
    r.height = gtk_widget_get_allocated_height(widget);
    return r;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* surface_ = nullptr;
};

}  // namespace controls_test
