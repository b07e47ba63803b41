// SPDX-License-Identifier: GPL-3.0-or-later
// Controls with closures on a real modal ui::CDialog: alive while the dialog runs, and after the window
// has gone with the end of the run, every closure gone with it while the list keeps its rows. (Where
// each kind of control lands is measured on a plain surface in controls_test.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_fixture.h"
#include "ui/controls.h"
#include "ui/dialog.h"
#include "ui/list_view.h"

namespace {

using controls_test::Rect;

using controls_test::Probe;

class LayoutDialog : public ui::CDialog {
 public:
  LayoutDialog() : ui::CDialog("控件", 680, 510) {}

  struct Placed {
    std::string what;
    GtkWidget* widget;
    Rect rect;  // width/height -1: the widget's minimum size
  };

  int OnInitDialog() override {
    GtkWidget* frame = ui::AddGroupBox(m_surface, 405, 10, 264, 288, "基本配置", &title);
    placed.push_back({"group box", frame, {405, 10, 264, 288}});

    list.Create();
    list.InsertColumn(0, "别名", 0, 160, -1);
    list.InsertColumn(1, "IP", 0, 100, -1);
    list.InsertItem(0, "dev");
    Place("list view", list.m_scrolled, {10, 10, 390, 376});
    ui::ConnectRowActivated(list.m_tree, [probe = Probe()] {});

    Place("label", ui::CreateLabel("搜索网卡："), {10, 402, -1, -1});
    combo = gtk_combo_box_text_new();
    Place("text combo box", combo, {82, 402, 300, 28});
    ui::ComboAddString(combo, "1. lo (IP: 127.0.0.1)\n");
    ui::ComboSetCurSel(combo, 0);
    ui::ConnectChanged(combo, [probe = Probe()] {});

    Place("password entry", ui::CreatePasswordEntry(), {286, 471, 118, 24});
    Place("read-only entry", ui::CreateEntry(true), {492, 469, 156, 24});
    Place("entry", ui::CreateEntry(false), {492, 30, 156, 24});
    ip.SetAddress(192, 168, 1, 10);
    Place("IP-address control", ip.m_box, {492, 58, 156, 26});

    GtkWidget* button = nullptr;
    ui::AddButton(m_surface, "", 281, 178, 42, [probe = Probe()] {}, &button);
    placed.push_back({"button", button, {421, 267, 63, 26}});

    SetTimer(1, 20);
    return 1;
  }

  // Looks once everything is on screen, then ends the run.
  void OnTimer(uint64_t) override {
    ++ticks;
    bool ready = gtk_widget_get_mapped(title);
    for (const Placed& p : placed) ready = ready && gtk_widget_get_mapped(p.widget);
    if (!ready && ticks < 3000) return;
    KillTimer(1);
    alive_during_run = Probe::alive;
    ui::GetWindowText(ip.m_octet[0], first_octet);
    chosen_interface = ui::ComboGetCurSel(combo);
    shown = ready;
    OnOK();
  }

  void Place(const char* what, GtkWidget* widget, Rect r) {
    ui::PlaceControl(m_surface, widget, r.x, r.y, r.width, r.height);
    placed.push_back({what, widget, r});
  }

  std::vector<Placed> placed;
  GtkWidget* title = nullptr;
  GtkWidget* combo = nullptr;
  ui::CListView list;
  ui::CIpAddressCtrl ip;
  int ticks = 0;
  bool shown = false;
  int alive_during_run = 0;
  int chosen_interface = -1;
  std::string first_octet;
};

class DialogLayoutTest : public controls_test::SurfaceTest {};

TEST_F(DialogLayoutTest, ClosuresLiveWithTheRunAndTheListKeepsItsRowsAfterIt) {
  Probe::alive = 0;
  LayoutDialog dialog;
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDOK);
  ASSERT_TRUE(dialog.shown) << "the dialog never showed all its controls";
  EXPECT_EQ(dialog.alive_during_run, 3) << "one closure per connected handler while the window lives";
  EXPECT_EQ(dialog.first_octet, "192");
  EXPECT_EQ(dialog.chosen_interface, 0);

  // The window is gone: every closure with it, the rows stay with the list.
  EXPECT_EQ(Probe::alive, 0);
  EXPECT_EQ(dialog.list.m_tree, nullptr);
  EXPECT_EQ(dialog.list.GetFirstSelectedItemPosition(), -1);
  ASSERT_NE(dialog.list.m_store, nullptr);
  EXPECT_EQ(gtk_tree_model_iter_n_children(GTK_TREE_MODEL(dialog.list.m_store), nullptr), 1);
}

}  // namespace
