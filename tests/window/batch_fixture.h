// SPDX-License-Identifier: GPL-3.0-or-later
// The batch window with a body run inside its modal loop, over a window of the engine: for the batch
// window's tests and its benchmark.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/engine_harness.h"
#include "tests/ui/gui_support.h"
#include "tests/window/form_fixture.h"
#include "window/batch_dlg.h"
#include "window/net_config_dlg.h"

namespace window_test {

// A button of this label inside `widget`, however deep.
inline GtkWidget* FindButtonIn(GtkWidget* widget, const char* label) {
  if (GTK_IS_BUTTON(widget) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(widget)), label) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) found = FindButtonIn(GTK_WIDGET(l->data), label);
  g_list_free(children);
  return found;
}

// The batch window with a test body run inside its modal loop once it is mapped. A body that leaves a
// batch running has it stopped, and the window closed without the question, when it returns.
class TestBatch : public BatchDlg {
 public:
  // Over the window as the window itself opens it.
  explicit TestBatch(NET_CONFIG_DLG& window) : TestBatch(std::make_unique<WindowBatchOwner>(window)) {}
  ~TestBatch() override {
    if (start_ != 0) g_source_remove(start_);
  }

  int Run(GtkWidget* parent, std::function<void(TestBatch&)> body) {
    body_ = std::move(body);
    start_ = g_timeout_add(5, &TestBatch::StartBody, this);
    return DoModal(parent != nullptr ? GTK_WINDOW(parent) : nullptr);
  }

  bool leave_open = false;

  GtkWidget* surface() const { return m_surface; }
  bool closing() const { return m_closing; }
  // A button anywhere in the window: the list's buttons have a row of their own.
  GtkWidget* Button(const char* label) const { return FindButtonIn(m_dialog, label); }
  // A device's row's status and plan, the device named by its place in the emulator.
  std::string StatusOf(int device) const {
    return Cell(RowOfText(testsupport::DefaultMac(device)), BATCH_STATUS_COLUMN);
  }
  std::string PlanOf(int device) const { return Cell(RowOfText(testsupport::DefaultMac(device)), BATCH_PLAN_COLUMN); }
  int RowOfText(const std::string& mac) const {
    for (int row = 0; row < Rows(); ++row) {
      if (Cell(row, BATCH_MAC_COLUMN) == mac) return row;
    }
    return -1;
  }
  // Ticks or unticks a row as a click on its box does: at its place in the view.
  void Tick(int row, bool ticked) {
    if (Ticked(row) == ticked) return;
    GtkTreePath* shown = device_list.ViewPathOfRow(row);
    ASSERT_NE(shown, nullptr) << "row " << row << " is not shown";
    gchar* path = gtk_tree_path_to_string(shown);
    gtk_tree_path_free(shown);
    GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(device_list.m_tree), 0);
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
    g_signal_emit_by_name(cells->data, "toggled", path);
    g_list_free(cells);
    g_free(path);
  }
  void TickDevice(int device) { Tick(RowOfText(testsupport::DefaultMac(device)), true); }
  // The rows the list's window shows now, top to bottom.
  std::vector<int> VisibleRows() const {
    std::vector<int> rows;
    GtkTreePath* first = nullptr;
    GtkTreePath* last = nullptr;
    if (!gtk_tree_view_get_visible_range(GTK_TREE_VIEW(device_list.m_tree), &first, &last)) return rows;
    for (int at = gtk_tree_path_get_indices(first)[0]; at <= gtk_tree_path_get_indices(last)[0]; ++at) {
      GtkTreePath* path = gtk_tree_path_new_from_indices(at, -1);
      rows.push_back(device_list.RowOfViewPath(path));
      gtk_tree_path_free(path);
    }
    gtk_tree_path_free(first);
    gtk_tree_path_free(last);
    return rows;
  }
  std::string Text(GtkWidget* label) const { return GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : ""; }
  // Waits until the batch under way has ended (a deadlock guard of a minute).
  bool WaitEnded(int timeout_ms = 60000) { return test_support::WaitFor([this] { return !Running(); }, timeout_ms); }

 private:
  static gboolean StartBody(gpointer data) {
    auto* self = static_cast<TestBatch*>(data);
    if (self->window() == nullptr || !gtk_widget_get_mapped(self->window())) return TRUE;
    self->start_ = 0;
    auto body = std::move(self->body_);
    if (body) body(*self);
    if (self->Running()) {
      self->OnStop();
      EXPECT_TRUE(self->WaitEnded());
    }
    if (self->window() != nullptr && !self->leave_open) self->ui::CDialog::OnCancel();
    return FALSE;
  }

  explicit TestBatch(std::unique_ptr<WindowBatchOwner> owner) : BatchDlg(*owner), owner_(std::move(owner)) {}

  std::unique_ptr<WindowBatchOwner> owner_;
  std::function<void(TestBatch&)> body_;
  guint start_ = 0;
};

}  // namespace window_test
