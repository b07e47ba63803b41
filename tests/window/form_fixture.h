// SPDX-License-Identifier: GPL-3.0-or-later
// The real configuration window, run modally with a test body that runs once the window is up.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "app/startup.h"
#include "window/config_dlg.h"
#include "tests/ui/gui_support.h"

namespace form_test {

class TestDlg : public ConfigDlg {
 public:
  // Runs inside the modal loop once the window is mapped; the dialog is cancelled afterwards
  // unless the body ended it itself.
  std::function<void(TestDlg&)> body;
  // Cleared by a body that ends the run some other way (the window manager's close button).
  bool cancel_after_body = true;
  int cancel_calls = 0;
  bool body_ran = false;

  int OnInitDialog() override {
    int result = ConfigDlg::OnInitDialog();
    g_idle_add(&TestDlg::RunBody, this);
    return result;
  }
  void OnCancel() override {
    ++cancel_calls;
    ConfigDlg::OnCancel();
  }

  GtkWidget* window() const { return m_dialog; }
  GtkWidget* surface() const { return m_surface; }
  bool closing() const { return m_closing; }

 private:
  static gboolean RunBody(gpointer self) {
    auto* dlg = static_cast<TestDlg*>(self);
    dlg->body_ran = true;
    bool mapped = test_support::WaitFor([dlg] {
      return dlg->m_dialog != nullptr && gtk_widget_get_mapped(dlg->m_dialog) &&
             gtk_widget_get_allocated_width(dlg->m_surface) >= 683;
    });
    EXPECT_TRUE(mapped) << "the window never came up";
    // Let the first size allocation settle.
    test_support::Drain(100);
    if (mapped && dlg->body) dlg->body(*dlg);
    if (dlg->cancel_after_body && !dlg->m_closing) dlg->OnCancel();
    return G_SOURCE_REMOVE;
  }
};

// Display, settings and style sheet exactly as the program sets them up.
inline void InitGui() {
  test_support::RequireGtk();
  static bool initialised = false;
  if (!initialised) {
    InitApplication();
    initialised = true;
  }
}

// Runs one dialog with body; returns DoModal's result.
inline int RunDialog(TestDlg& dlg, std::function<void(TestDlg&)> body) {
  dlg.body = std::move(body);
  int result = dlg.DoModal(nullptr);
  EXPECT_TRUE(dlg.body_ran);
  return result;
}

struct Rect {
  int x, y, w, h;
};

// Allocation of widget in surface coordinates.
inline Rect RectOn(GtkWidget* widget, GtkWidget* surface) {
  int x = -1, y = -1;
  gtk_widget_translate_coordinates(widget, surface, 0, 0, &x, &y);
  return {x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
}

// Direct child of the surface for which matches() holds, or null.
inline GtkWidget* FindChild(GtkWidget* surface, const std::function<bool(GtkWidget*)>& matches) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(surface));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) {
    if (matches(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(children);
  return found;
}

inline GtkWidget* FindButton(GtkWidget* surface, const char* label) {
  return FindChild(surface, [label](GtkWidget* w) {
    return GTK_IS_BUTTON(w) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(w)), label) == 0;
  });
}

inline GtkWidget* FindLabel(GtkWidget* surface, const char* text) {
  return FindChild(surface, [text](GtkWidget* w) {
    return GTK_IS_LABEL(w) && g_strcmp0(gtk_label_get_text(GTK_LABEL(w)), text) == 0;
  });
}

// A fresh working directory for one test: the window reads and writes "index.html" there.
class ScratchDir {
 public:
  ScratchDir() {
    char old_dir[4096];
    if (getcwd(old_dir, sizeof old_dir) != nullptr) old_dir_ = old_dir;
    char pattern[] = "/tmp/form-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
    entered_ = !old_dir_.empty() && !dir_.empty() && chdir(dir_.c_str()) == 0;
  }
  ~ScratchDir() {
    if (!old_dir_.empty() && chdir(old_dir_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << old_dir_;
    if (!dir_.empty()) {
      std::string command = "rm -rf '" + dir_ + "'";
      EXPECT_EQ(std::system(command.c_str()), 0);
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool entered() const { return entered_; }

 private:
  std::string old_dir_;
  std::string dir_;
  bool entered_ = false;
};

inline std::string Text(GtkWidget* entry) {
  std::string text;
  ui::GetWindowText(entry, text);
  return text;
}

inline std::string Address(const ui::CIpAddressCtrl& ctrl) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += gtk_entry_get_text(GTK_ENTRY(ctrl.m_octet[i]));
  }
  return out;
}

}  // namespace form_test
