// SPDX-License-Identifier: GPL-3.0-or-later
// Signal closures: a handler runs once per signal, and its closure dies exactly once, with the
// widget it was connected to.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gui_fixture.h"
#include "ui/controls.h"

namespace {

using controls_test::SurfaceTest;

using controls_test::Probe;

// One row per connect function, so that the same lifetime checks run on each. The widget from make
// is new and has no parent; the test places it, and from then on the surface owns it.
struct SignalCase {
  const char* name;
  std::function<GtkWidget*()> make;
  void (*connect)(GtkWidget*, ui::Handler);
  std::function<void(GtkWidget*)> emit;  // makes the widget emit its signal once
};

// The caller owns the reference that comes back and has to drop it.
GtkTreeModel* OneRowModel() {
  GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
  // Position -1 appends the row; the last -1 ends the list of column and value pairs.
  gtk_list_store_insert_with_values(store, nullptr, -1, 0, "row", -1);
  return GTK_TREE_MODEL(store);
}

std::vector<SignalCase> SignalCases() {
  return {
      {"clicked", [] { return gtk_button_new_with_label("b"); }, ui::ConnectClicked,
       [](GtkWidget* w) { gtk_button_clicked(GTK_BUTTON(w)); }},
      {"changed",
       [] {
         GtkWidget* combo = gtk_combo_box_text_new();
         gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "a");
         gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "b");
         return combo;
       },
       ui::ConnectChanged,
       [](GtkWidget* w) {
         GtkComboBox* combo = GTK_COMBO_BOX(w);
         // Setting the item that is already active emits nothing, so each call picks the other
         // one: from none (-1) to 0, then to 1, then back to 0.
         gtk_combo_box_set_active(combo, gtk_combo_box_get_active(combo) == 0 ? 1 : 0);
       }},
      {"row-activated",
       [] {
         GtkTreeModel* model = OneRowModel();
         GtkWidget* tree = gtk_tree_view_new_with_model(model);
         // The tree view holds its own reference, so the model now lives as long as the view.
         g_object_unref(model);
         gtk_tree_view_append_column(
             GTK_TREE_VIEW(tree), gtk_tree_view_column_new_with_attributes(
                                      "c", gtk_cell_renderer_text_new(), "text", 0, nullptr));
         return tree;
       },
       ui::ConnectRowActivated,
       [](GtkWidget* w) {
         GtkTreePath* path = gtk_tree_path_new_from_indices(0, -1);
         gtk_tree_view_row_activated(GTK_TREE_VIEW(w), path,
                                     gtk_tree_view_get_column(GTK_TREE_VIEW(w), 0));
         gtk_tree_path_free(path);
       }},
  };
}

class ClosureTest : public SurfaceTest {
 protected:
  void SetUp() override {
    SurfaceTest::SetUp();
    // The counter is shared by all tests, so one left over would upset the next test's counts.
    Probe::alive = 0;
  }
};

TEST_F(ClosureTest, HandlerRunsOncePerSignalAndDiesOnceWithItsWidget) {
  for (const SignalCase& c : SignalCases()) {
    SCOPED_TRACE(c.name);
    GtkWidget* widget = c.make();
    ui::PlaceControl(surface_, widget, 0, 0, -1, -1);
    int runs = 0;
    // Passing the handler on may copy the probe, but the temporaries are gone when the statement
    // ends. Only the copy inside the closure still counts.
    c.connect(widget, [&runs, probe = Probe()] { ++runs; });
    EXPECT_EQ(Probe::alive, 1) << "the closure holds the one handler";

    c.emit(widget);
    EXPECT_EQ(runs, 1);
    c.emit(widget);
    EXPECT_EQ(runs, 2);

    gtk_widget_destroy(widget);
    EXPECT_EQ(Probe::alive, 0) << "closure not deleted, or deleted twice";
  }
}

TEST_F(ClosureTest, ClosuresDieWithTheWindowThatHoldsTheirWidgets) {
  const std::vector<SignalCase> cases = SignalCases();
  for (const SignalCase& c : cases) {
    GtkWidget* widget = c.make();
    ui::PlaceControl(surface_, widget, 0, 0, -1, -1);
    c.connect(widget, [probe = Probe()] {});
    c.connect(widget, [probe = Probe()] {});  // two connections, two closures
  }
  // Three signals with two connections each make six closures.
  EXPECT_EQ(Probe::alive, 6);
  // The widgets are not destroyed one by one here: the window takes them down with it, and window_
  // is cleared on the way.
  gtk_widget_destroy(window_);
  EXPECT_EQ(window_, nullptr);
  EXPECT_EQ(Probe::alive, 0);
}

TEST_F(ClosureTest, RealClickRunsTheHandlerOnce) {
  GtkWidget* button = ui::CreateButton("点击");
  ui::PlaceControl(surface_, button, 30, 40, 80, 26);
  int runs = 0;
  ui::ConnectClicked(button, [&runs] { ++runs; });
  ShowAndWait({button});
  // The point is the middle of the 80 by 26 button.
  ASSERT_TRUE(controls_test::ClickAt(button, 40, 13));
  EXPECT_TRUE(controls_test::WaitFor([&] { return runs > 0; }));
  // Keeps the main loop running a little longer, so that a second run of the handler would be
  // counted.
  controls_test::Drain(100);
  EXPECT_EQ(runs, 1);
}

TEST_F(ClosureTest, NothingIsConnectedForAnEmptyHandlerOrAMissingSignal) {
  GtkWidget* button = gtk_button_new_with_label("b");
  ui::PlaceControl(surface_, button, 0, 0, -1, -1);
  const guint clicked = g_signal_lookup("clicked", GTK_TYPE_BUTTON);

  ui::ConnectClicked(button, ui::Handler{});
  // Asks GTK itself whether a handler is connected, since an empty one would leave no other trace.
  EXPECT_FALSE(g_signal_has_handler_pending(button, clicked, 0, FALSE));

  // A button has no "row-activated": the handler must not be kept anywhere.
  ui::ConnectRowActivated(button, [probe = Probe()] {});
  // The handler was handed over by value, so a count of zero shows that it was dropped and not
  // stored.
  EXPECT_EQ(Probe::alive, 0);

  ui::ConnectClicked(nullptr, [probe = Probe()] {});
  EXPECT_EQ(Probe::alive, 0);
}

}  // namespace
