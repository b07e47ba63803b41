// SPDX-License-Identifier: GPL-3.0-or-later
// CListView: a report-style list in the manner of a Windows list-view control, over a GtkTreeView
// and a GtkListStore inside a scrolled window. Rows are addressed by index; one row can be selected.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

// Store columns 0 ... 7 hold UTF-8 texts; column 8 is a spare 32-bit integer, which a column of
// check boxes shows (0 unticked, anything else ticked).
constexpr int LIST_TEXT_COLUMNS = 8;
constexpr int LIST_CHECK_COLUMN = LIST_TEXT_COLUMNS;

// Orders two cells of one column for a sorted view: <0, 0, >0. Texts of columns 0 ... 7.
using CellOrder = std::function<int(int column, const char* a, const char* b)>;

// GUI thread only. Every operation tolerates a list that was never created, a column out of range
// and a missing row.
class CListView {
 public:
  CListView() = default;
  // Releases the list's own reference to the store. The widgets belong to the window.
  ~CListView();

  CListView(const CListView&) = delete;
  CListView& operator=(const CListView&) = delete;

  // Builds the store, the tree view and the scrolled window once; later calls do nothing.
  void Create();
  // Appends a view column showing store column `column` (0 ... 7), width pixels wide (100 when
  // width <= 0), resizable down to 24 pixels. format and sub_item are ignored. Returns column or -1.
  int InsertColumn(int column, const char* heading, int format, int width, int sub_item);
  // Appends a view column of check boxes over LIST_CHECK_COLUMN, width pixels wide. A click on a box
  // ticks or unticks its row, then `toggled` (when given) runs with the row. Returns
  // LIST_CHECK_COLUMN, or -1 when the list was never created.
  int InsertCheckColumn(const char* heading, int width, std::function<void(int row)> toggled);
  // Ticks or unticks one row's box; nothing for a missing row.
  void SetItemCheck(int row, bool checked);
  // Whether the row is ticked; false for a missing row.
  bool GetItemCheck(int row) const;
  // Fixes the width of the view column at that position; nothing when there is none.
  void SetColumnWidth(int position, int width);
  // Inserts a row before row `row`, or appends when there is no such row, with its column-0 text.
  // Returns row as passed (also when appended), or -1 when the list was never created.
  int InsertItem(int row, const char* text);
  // Sets one text cell; nothing for a missing row or a column outside 0 ... 7.
  void SetItemText(int row, int column, const char* text);
  void DeleteAllItems();
  // Index of the selected row, or -1.
  int GetFirstSelectedItemPosition() const;
  // Returns position and sets it to -1 (single selection has no next row); -1 when position < 0.
  int GetNextSelectedItem(int& position) const;
  // Store iterator of the row; all-zero when there is no such row.
  GtkTreeIter GetRowIter(int row) const;
  // Text of one cell ("" for a missing row or column).
  std::string GetItemText(int row, int column) const;
  // Text cells too narrow for their text end with an ellipsis; for the columns inserted so far.
  void EllipsizeCells();

  // A view in an order and a selection of the owner's choosing over the same rows: a click on a
  // column's heading shows the rows in that column's order (`order` for text columns, ticked before
  // unticked for the check column; equal cells in the store's order), a second click the other way;
  // `visible` picks the rows shown, asked again by Refilter. Row numbers in every call stay the
  // store's. Once, after the columns are inserted.
  void EnableViewOrder(std::function<bool(int row)> visible, CellOrder order);
  void Refilter();
  // The store row that a path of the view names, or -1.
  int RowOfViewPath(GtkTreePath* path) const;
  // The view's path of a store row (the caller frees it), or null when the row is not shown.
  GtkTreePath* ViewPathOfRow(int row) const;
  // Scrolls no more than needed to show the row; nothing when it is not shown.
  void ScrollToRow(int row);
  // Sorts the view by store column `column` (LIST_CHECK_COLUMN for the ticks; -1: the store's order).
  void SortBy(int column, bool descending);
  // The column the view is sorted by, -1 for none; *descending its direction.
  int SortColumn(bool* descending) const;
  // Every row, shown or not, in the order the view sorts them.
  std::vector<int> RowsInViewOrder() const;
  // Rows the view shows.
  int ShownRows() const;

  // Rows take their text colour from store column `column` (-1: none); applies to the columns
  // inserted before and after the call.
  void SetForegroundColumn(int column);
  // One row's text colour (a colour name or "#rrggbb"; null or empty: the theme's), in the column
  // named by SetForegroundColumn.
  void SetRowForeground(int row, const char* color);

  GtkWidget* m_scrolled = nullptr;  // the widget placed on the dialog surface
  GtkWidget* m_tree = nullptr;      // the GtkTreeView inside m_scrolled
  GtkListStore* m_store = nullptr;  // the rows; this object holds its own reference

 private:
  struct ViewOrder;
  void BindForeground(GtkTreeViewColumn* view_column) const;
  // -1, 0 or 1: rows a and b of the store by `column`, equal cells by their place.
  int CompareRows(int column, int a, int b) const;
  int m_foreground_column = -1;
  GtkTreeModel* m_filter = nullptr;  // over m_store, when the view has an order of its own
  GtkTreeModel* m_sorted = nullptr;  // over m_filter: the view's model
  std::shared_ptr<ViewOrder> m_order;
};

}  // namespace ui
