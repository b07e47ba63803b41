// SPDX-License-Identifier: GPL-3.0-or-later
// CListView over a real tree view: rows by index, single selection, column sizing by the user.
#include "ui/list_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gui_fixture.h"
#include "ui/controls.h"

namespace {

using controls_test::SurfaceTest;

// Reads the store, not the view, so it still works once the window is gone. Create() must have
// run: a null model is a GTK critical, which the fixture makes fatal.
std::vector<std::string> Column0(const ui::CListView& list) {
  return controls_test::ColumnTexts(GTK_TREE_MODEL(list.m_store), 0);
}

// Keeps three outcomes apart: no such row, a cell never set ("<null>") and a cell set to the empty
// string. The model hands out a copy of the text, hence the g_free.
std::string Cell(const ui::CListView& list, int row, int column) {
  GtkTreeIter iter = list.GetRowIter(row);
  // GetRowIter marks a missing row with stamp 0. Handing such an iterator to the model would raise
  // a critical and abort the run.
  if (iter.stamp == 0) return "<no row>";
  gchar* text = nullptr;
  gtk_tree_model_get(GTK_TREE_MODEL(list.m_store), &iter, column, &text, -1);
  std::string result = text != nullptr ? text : "<null>";
  g_free(text);
  return result;
}

// A null parent asks for the top-level rows, which in a list store are all of its rows.
int RowCount(const ui::CListView& list) {
  return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(list.m_store), nullptr);
}

// Counts what the view shows, independent of the nine columns the store has from the start; a
// refused InsertColumn leaves this number unchanged.
int ViewColumns(const ui::CListView& list) {
  return static_cast<int>(gtk_tree_view_get_n_columns(GTK_TREE_VIEW(list.m_tree)));
}

// Selects through the tree's selection object, so it needs neither a shown window nor a pointer.
// The view must exist.
void SelectRow(const ui::CListView& list, int row) {
  GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(list.m_tree)), path);
  gtk_tree_path_free(path);
}

// TearDown destroys the window before the fixture's members go, so list_ normally outlives its
// widgets. The last test covers the opposite order with a list of its own.
class ListViewTest : public SurfaceTest {
 protected:
  // The device table as the form builds it.
  void Build() {
    // Create() has to come first: until then m_scrolled is null and InsertColumn answers -1. The
    // window stays hidden, so a test that needs real sizes or clicks calls ShowAndWait afterwards.
    list_.Create();
    ui::PlaceControl(surface_, list_.m_scrolled, 10, 10, 390, 376);
    ASSERT_EQ(list_.InsertColumn(0, "别名", 0, 160, -1), 0);
    ASSERT_EQ(list_.InsertColumn(1, "IP", 0, 100, -1), 1);
    ASSERT_EQ(list_.InsertColumn(2, "MAC", 0, 120, -1), 2);
    ASSERT_EQ(list_.InsertColumn(3, "版本", 0, 50, -1), 3);
  }

  ui::CListView list_;
};

TEST_F(ListViewTest, CreateBuildsTheViewOnceInAStyledScrolledWindow) {
  list_.Create();
  ASSERT_NE(list_.m_store, nullptr);
  ASSERT_TRUE(GTK_IS_TREE_VIEW(list_.m_tree));
  ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(list_.m_scrolled));
  EXPECT_EQ(gtk_widget_get_parent(list_.m_tree), list_.m_scrolled);
  EXPECT_EQ(gtk_tree_view_get_model(GTK_TREE_VIEW(list_.m_tree)), GTK_TREE_MODEL(list_.m_store));
  EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(list_.m_scrolled),
                                          "data-table"));
  EXPECT_EQ(gtk_tree_selection_get_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(list_.m_tree))),
            GTK_SELECTION_SINGLE);
  EXPECT_FALSE(gtk_tree_view_get_enable_search(GTK_TREE_VIEW(list_.m_tree)));
  GtkTreeModel* model = GTK_TREE_MODEL(list_.m_store);
  // The text columns come first and one integer column follows at index 8; the check column test
  // relies on that integer.
  ASSERT_EQ(gtk_tree_model_get_n_columns(model), 9);
  for (int c = 0; c < ui::LIST_TEXT_COLUMNS; ++c) {
    EXPECT_EQ(gtk_tree_model_get_column_type(model, c), G_TYPE_STRING);
  }
  EXPECT_EQ(gtk_tree_model_get_column_type(model, 8), G_TYPE_INT);

  ASSERT_EQ(list_.InsertColumn(0, "别名", 0, 0, -1), 0);
  list_.InsertItem(0, "a");
  // The pointers are noted after a column and a row were added. If the second Create() built
  // anything anew, an address would differ, or the column count or the row would.
  GtkWidget* scrolled = list_.m_scrolled;
  GtkWidget* tree = list_.m_tree;
  GtkListStore* store = list_.m_store;
  list_.Create();
  EXPECT_EQ(list_.m_scrolled, scrolled);
  EXPECT_EQ(list_.m_tree, tree);
  EXPECT_EQ(list_.m_store, store);
  EXPECT_EQ(ViewColumns(list_), 1);
  EXPECT_EQ(Column0(list_), (std::vector<std::string>{"a"}));
  // Puts the view into the window at last, so that TearDown destroys it together with the window.
  ui::PlaceControl(surface_, list_.m_scrolled, 0, 0, 100, 100);
}

TEST_F(ListViewTest, InsertColumnAcceptsOnlyTextColumns) {
  list_.Create();
  ui::PlaceControl(surface_, list_.m_scrolled, 10, 10, 390, 376);
  // Store column 8 holds an integer and -1 is no column, so both are refused and no view column
  // appears.
  EXPECT_EQ(list_.InsertColumn(8, "x", 0, 50, -1), -1);
  EXPECT_EQ(list_.InsertColumn(-1, "x", 0, 50, -1), -1);
  EXPECT_EQ(ViewColumns(list_), 0);
  // The number picks the store column; the view column goes to the end.
  EXPECT_EQ(list_.InsertColumn(7, "seven", 0, 50, -1), 7);
  EXPECT_EQ(list_.InsertColumn(0, nullptr, 0, 0, -1), 0);
  ASSERT_EQ(ViewColumns(list_), 2);
  EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(GTK_TREE_VIEW(list_.m_tree), 0)),
               "seven");
  EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(GTK_TREE_VIEW(list_.m_tree), 1)),
               "");
  list_.InsertItem(0, "zero");
  // The 7 is the store column, although the view shows it at position 0, because it was inserted
  // first.
  list_.SetItemText(0, 7, "seventh");
  EXPECT_EQ(Cell(list_, 0, 7), "seventh");
}

TEST_F(ListViewTest, ColumnWidthsOnTheRealisedTable) {
  list_.Create();
  ui::PlaceControl(surface_, list_.m_scrolled, 10, 10, 390, 376);
  ASSERT_EQ(list_.InsertColumn(0, "别名", 0, 0, -1), 0);  // width 0: 100 pixels
  ASSERT_EQ(list_.InsertColumn(1, "IP", 0, 160, -1), 1);
  // A negative width is treated like 0: the column comes out 100 pixels wide below.
  ASSERT_EQ(list_.InsertColumn(2, "MAC", 0, -7, -1), 2);
  ASSERT_EQ(list_.InsertColumn(3, "版本", 0, 50, -1), 3);
  list_.InsertItem(0, "row");
  // Column widths are given out when the tree is laid out; before that there is nothing to
  // measure.
  ShowAndWait({list_.m_tree});
  GtkTreeView* tree = GTK_TREE_VIEW(list_.m_tree);
  // The last column takes whatever room is left, so only the others are measured.
  EXPECT_EQ(gtk_tree_view_column_get_width(gtk_tree_view_get_column(tree, 0)), 100);
  EXPECT_EQ(gtk_tree_view_column_get_width(gtk_tree_view_get_column(tree, 1)), 160);
  EXPECT_EQ(gtk_tree_view_column_get_width(gtk_tree_view_get_column(tree, 2)), 100);
  EXPECT_EQ(Measured(list_.m_scrolled), (controls_test::Rect{10, 10, 390, 376}));

  // The widths the form gives after the engine named the columns.
  list_.SetColumnWidth(0, 125);
  list_.SetColumnWidth(1, 85);
  list_.SetColumnWidth(2, 120);
  list_.SetColumnWidth(3, 45);
  // The store does have a column 4, but the view holds positions 0 to 3, so neither this call nor
  // the next may change or add anything.
  list_.SetColumnWidth(4, 300);   // no such position
  list_.SetColumnWidth(-1, 300);
  // A new width takes effect at the next layout, so the loop has to run first. The other columns
  // were changed before it ran, so they are checked without a wait of their own.
  EXPECT_TRUE(controls_test::WaitFor(
      [&] { return gtk_tree_view_column_get_width(gtk_tree_view_get_column(tree, 0)) == 125; }));
  EXPECT_EQ(gtk_tree_view_column_get_width(gtk_tree_view_get_column(tree, 1)), 85);
  EXPECT_EQ(gtk_tree_view_column_get_width(gtk_tree_view_get_column(tree, 2)), 120);
  // The first three columns now take 125 + 85 + 120 = 330 of the 390 pixels, so the last may be
  // stretched beyond 45. The fixed width still holds the value asked for.
  EXPECT_EQ(gtk_tree_view_column_get_fixed_width(gtk_tree_view_get_column(tree, 3)), 45);
  EXPECT_EQ(ViewColumns(list_), 4);
}

TEST_F(ListViewTest, InsertItemPositionsAndReturnValues) {
  Build();
  struct Case {
    int row;  // argument
    const char* text;
    int result;
    std::vector<std::string> rows_after;
  };
  // The cases share one list and build on each other: the 7 is count + 5 because two rows exist by
  // then. Adding or moving a case changes rows_after in those that follow.
  const std::vector<Case> cases = {
      {0, "a", 0, {"a"}},                            // empty list: appended
      {-1, "b", -1, {"a", "b"}},                     // negative: appended, returned as passed
      {7, "c", 7, {"a", "b", "c"}},                  // count + 5: appended, returned as passed
      {0, "first", 0, {"first", "a", "b", "c"}},     // 0 on a non-empty list: first
      {2, nullptr, 2, {"first", "a", "", "b", "c"}},  // inside: before that row, null = empty
      {5, "end", 5, {"first", "a", "", "b", "c", "end"}},  // count: appended
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_.InsertItem(c.row, c.text), c.result) << "InsertItem(" << c.row << ")";
    EXPECT_EQ(Column0(list_), c.rows_after) << "after InsertItem(" << c.row << ")";
  }
  // Other cells of a new row start empty (unset).
  EXPECT_EQ(Cell(list_, 0, 1), "<null>");
}

TEST_F(ListViewTest, SetItemTextTouchesOnlyExistingTextCells) {
  Build();
  list_.InsertItem(0, "");
  list_.InsertItem(1, "");
  list_.SetItemText(1, 2, "00:11:22:33:44:55");
  list_.SetItemText(0, 3, "1.5");
  // Null text is stored as an empty string, so the cell reads "" below and not "<null>".
  list_.SetItemText(0, 0, nullptr);
  EXPECT_EQ(Cell(list_, 1, 2), "00:11:22:33:44:55");
  EXPECT_EQ(Cell(list_, 0, 3), "1.5");
  EXPECT_EQ(Cell(list_, 0, 0), "");

  // Out of range: nothing happens (and GTK sees no bad call: criticals abort this test).
  list_.SetItemText(0, 8, "x");
  list_.SetItemText(0, -1, "x");
  list_.SetItemText(2, 0, "x");
  list_.SetItemText(-1, 0, "x");
  // Starts at -1 so that the 0 read back must come from the store, which shows that the text sent
  // to column 8 left the integer alone.
  int spare = -1;
  GtkTreeIter iter = list_.GetRowIter(0);
  gtk_tree_model_get(GTK_TREE_MODEL(list_.m_store), &iter, 8, &spare, -1);
  EXPECT_EQ(spare, 0);
  EXPECT_EQ(RowCount(list_), 2);

  EXPECT_EQ(list_.GetRowIter(2).stamp, 0);
  EXPECT_EQ(list_.GetRowIter(-1).stamp, 0);
  EXPECT_NE(list_.GetRowIter(1).stamp, 0);
}

TEST_F(ListViewTest, SelectionPatternGivesTheRowThenMinusOne) {
  Build();
  for (int i = 0; i < 4; ++i) list_.InsertItem(i, ("dev" + std::to_string(i)).c_str());

  // The position is the selected row itself, or -1. GetNextSelectedItem returns it and sets the
  // caller's variable to -1, so a loop over the selection ends after one turn.
  int position = list_.GetFirstSelectedItemPosition();
  EXPECT_EQ(position, -1);
  EXPECT_EQ(list_.GetNextSelectedItem(position), -1);
  EXPECT_EQ(position, -1);

  SelectRow(list_, 2);
  position = list_.GetFirstSelectedItemPosition();
  EXPECT_EQ(position, 2);
  EXPECT_EQ(list_.GetNextSelectedItem(position), 2);
  EXPECT_EQ(position, -1);
  EXPECT_EQ(list_.GetNextSelectedItem(position), -1);

  // Removing the rows must take the selection along, or a caller would get the index of a row that
  // is gone.
  list_.DeleteAllItems();
  EXPECT_EQ(RowCount(list_), 0);
  EXPECT_EQ(list_.GetFirstSelectedItemPosition(), -1);
}

TEST_F(ListViewTest, UserClickSelectsARow) {
  Build();
  for (int i = 0; i < 4; ++i) list_.InsertItem(i, ("dev" + std::to_string(i)).c_str());
  ShowAndWait({list_.m_tree});

  GdkRectangle cell;
  GtkTreePath* path = gtk_tree_path_new_from_indices(3, -1);
  // The cell area is in the coordinates of the tree's bin window, which begins below the headers.
  // ClickAt counts from the widget's corner, so the point is converted first; unconverted, the
  // click would land too high.
  gtk_tree_view_get_cell_area(GTK_TREE_VIEW(list_.m_tree), path,
                              gtk_tree_view_get_column(GTK_TREE_VIEW(list_.m_tree), 0), &cell);
  gtk_tree_path_free(path);
  int wx = 0, wy = 0;
  gtk_tree_view_convert_bin_window_to_widget_coords(GTK_TREE_VIEW(list_.m_tree), cell.x + 5,
                                                    cell.y + cell.height / 2, &wx, &wy);
  ASSERT_TRUE(controls_test::ClickAt(list_.m_tree, wx, wy));
  // The end of the xdotool process does not prove that GTK has handled the click, so the selection
  // is waited for.
  EXPECT_TRUE(controls_test::WaitFor([&] { return list_.GetFirstSelectedItemPosition() >= 0; }));
  int position = list_.GetFirstSelectedItemPosition();
  EXPECT_EQ(list_.GetNextSelectedItem(position), 3);
}

// Ticks live in the spare integer column: the code sets and reads them, a real click on a box flips
// its row and tells the owner which row.
TEST_F(ListViewTest, ACheckColumnTicksRowsFromCodeAndClicks) {
  list_.Create();
  ui::PlaceControl(surface_, list_.m_scrolled, 10, 10, 390, 376);
  std::vector<int> toggled;
  // Inserted first, the check column stands at view position 0 and the alias, store column 0, at
  // position 1. The clicks below therefore aim at view column 0.
  ASSERT_EQ(list_.InsertCheckColumn("", 30, [&toggled](int row) { toggled.push_back(row); }), ui::LIST_CHECK_COLUMN);
  ASSERT_EQ(list_.InsertColumn(0, "别名", 0, 100, -1), 0);
  for (int i = 0; i < 3; ++i) list_.InsertItem(i, ("dev" + std::to_string(i)).c_str());
  EXPECT_FALSE(list_.GetItemCheck(0));
  list_.SetItemCheck(0, true);
  list_.SetItemCheck(5, true);  // no such row
  EXPECT_TRUE(list_.GetItemCheck(0));
  EXPECT_FALSE(list_.GetItemCheck(1));
  EXPECT_FALSE(list_.GetItemCheck(5));
  EXPECT_FALSE(list_.GetItemCheck(-1));
  EXPECT_TRUE(toggled.empty()) << "only a person's click is reported";

  ShowAndWait({list_.m_tree});
  GtkTreeView* tree = GTK_TREE_VIEW(list_.m_tree);
  // Row 2 starts clear and row 0 was ticked from code, so the two clicks cover both directions.
  // Going from 2 to 0 also shows that the callback gets the row and not a running count.
  for (int row : {2, 0}) {
    GdkRectangle cell;
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_get_cell_area(tree, path, gtk_tree_view_get_column(tree, 0), &cell);
    gtk_tree_path_free(path);
    int wx = 0, wy = 0;
    gtk_tree_view_convert_bin_window_to_widget_coords(tree, cell.x + cell.width / 2, cell.y + cell.height / 2, &wx, &wy);
    // Taken before the click, because ClickAt runs the main loop and the callback may already have
    // come by the time it returns.
    const std::size_t before = toggled.size();
    ASSERT_TRUE(controls_test::ClickAt(list_.m_tree, wx, wy));
    ASSERT_TRUE(controls_test::WaitFor([&] { return toggled.size() > before; })) << "row " << row;
    EXPECT_EQ(toggled.back(), row);
  }
  EXPECT_TRUE(list_.GetItemCheck(2));
  EXPECT_FALSE(list_.GetItemCheck(0));
  EXPECT_FALSE(list_.GetItemCheck(1));

  // A list without Create() refuses the check column, ignores a tick and reports every row as
  // unticked.
  ui::CListView never;
  EXPECT_EQ(never.InsertCheckColumn("", 30, nullptr), -1);
  never.SetItemCheck(0, true);
  EXPECT_FALSE(never.GetItemCheck(0));
}

// Drags the right edge of a column header by dx pixels with the real pointer.
void DragColumnEdge(GtkTreeViewColumn* column, int dx) {
  // The header has a size and a place on the screen only once the window is shown, so callers run
  // ShowAndWait first.
  GtkWidget* header = gtk_tree_view_column_get_button(column);
  const int width = gtk_widget_get_allocated_width(header);
  const int height = gtk_widget_get_allocated_height(header);
  int x = 0, y = 0;
  controls_test::RootPoint(header, width - 1, height / 2, &x, &y);
  // Press, moves and release go into one xdotool command, so they arrive in order and the button
  // is not left down between processes.
  std::vector<std::string> args = {"xdotool", "mousemove", std::to_string(x),
                                   std::to_string(y), "mousedown", "1"};
  // Several steps, as a hand would move; the pointer cannot leave the screen. No "--sync": it
  // waits for ever when the pointer is already there, and the server keeps the order anyway.
  int previous = x;
  // Multiplying before dividing makes the last step exactly dx: 40 gives +8, +16, +24, +32, +40.
  // An edge at x = 209 pulled by -300 goes to 149, 89, 29 and 0; the fifth step is 0 again and is
  // skipped.
  for (int step = 1; step <= 5; ++step) {
    const int next = std::max(0, x + dx * step / 5);
    if (next == previous) continue;
    args.insert(args.end(), {"mousemove", std::to_string(next), std::to_string(y)});
    previous = next;
  }
  args.insert(args.end(), {"mouseup", "1"});
  ASSERT_TRUE(controls_test::RunWhileIterating(args));
  // Gives the resize and the layout that follows it time to finish before the caller reads the
  // width.
  controls_test::Drain(100);
}

TEST_F(ListViewTest, UserCanResizeAColumnButNotBelowTwentyFourPixels) {
  Build();
  list_.InsertItem(0, "row");
  ShowAndWait({list_.m_tree});
  GtkTreeViewColumn* first = gtk_tree_view_get_column(GTK_TREE_VIEW(list_.m_tree), 0);
  ASSERT_EQ(gtk_tree_view_column_get_width(first), 160);

  // Shows that the simulated drag works at all; without it, a failure of the next check could not
  // be told from a missed grip.
  DragColumnEdge(first, 40);
  EXPECT_GT(gtk_tree_view_column_get_width(first), 160) << "the drag did not resize the column";

  // 300 pixels is more than the column is wide, so the minimum decides the result and not the
  // length of the drag.
  DragColumnEdge(first, -300);
  EXPECT_EQ(gtk_tree_view_column_get_width(first), 24);
}

TEST_F(ListViewTest, NeverCreatedListToleratesEveryOperation) {
  ui::CListView list;
  EXPECT_EQ(list.InsertColumn(0, "x", 0, 10, 0), -1);
  list.SetColumnWidth(0, 10);
  EXPECT_EQ(list.InsertItem(0, "x"), -1);
  list.SetItemText(0, 0, "x");
  list.DeleteAllItems();
  EXPECT_EQ(list.GetFirstSelectedItemPosition(), -1);
  EXPECT_EQ(list.GetRowIter(0).stamp, 0);
  // None of the calls above may create the store on the side; that is left to Create().
  EXPECT_EQ(list.m_store, nullptr);
}

TEST_F(ListViewTest, RowsOutliveTheWindowAndALaterRunGetsANewView) {
  Build();
  list_.InsertItem(0, "kept");
  SelectRow(list_, 0);
  // The widgets die with the window and the list's pointers to them become null, but the store
  // stays. Hence InsertColumn, which needs the view, fails below while InsertItem still adds a
  // row.
  gtk_widget_destroy(window_);
  EXPECT_EQ(list_.m_tree, nullptr);
  EXPECT_EQ(list_.m_scrolled, nullptr);
  EXPECT_EQ(list_.GetFirstSelectedItemPosition(), -1);
  EXPECT_EQ(list_.InsertColumn(1, "IP", 0, 100, -1), -1);
  EXPECT_EQ(list_.InsertItem(1, "added"), 1);

  // The weak pointer has already set window_ to null, so SetUp can fill it again and TearDown
  // destroys just the second window.
  SetUp();  // a second window, as a second modal run would build
  // Builds a new view over the old store, so the row added while there was no view shows up too.
  list_.Create();
  ASSERT_NE(list_.m_scrolled, nullptr);
  ui::PlaceControl(surface_, list_.m_scrolled, 10, 10, 390, 376);
  EXPECT_EQ(Column0(list_), (std::vector<std::string>{"kept", "added"}));
  EXPECT_EQ(gtk_tree_view_get_model(GTK_TREE_VIEW(list_.m_tree)), GTK_TREE_MODEL(list_.m_store));
}

TEST_F(ListViewTest, DestroyingTheListBeforeItsWindowIsSafe) {
  // On the heap, so that the test can end the list's life while its widgets still stand in the
  // window.
  auto* list = new ui::CListView;
  list->Create();
  ui::PlaceControl(surface_, list->m_scrolled, 10, 10, 390, 376);
  list->InsertItem(0, "x");
  delete list;
  gtk_widget_destroy(window_);  // must not write into the deleted list
  // Cleared by the fixture's weak pointer, so TearDown does not destroy the window a second time.
  EXPECT_EQ(window_, nullptr);
}

}  // namespace
