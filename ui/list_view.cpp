// SPDX-License-Identifier: GPL-3.0-or-later
// CListView over a GtkListStore: rows by index, text columns 0 ... 7, single selection.
#include "ui/list_view.h"

#include <utility>

namespace ui {
namespace {

// Keeps table rows in a GtkListStore and shows them through a tree view in a scrolled window. The
// store belongs to the CListView object and the widgets to their window, so rows survive a closed
// window and Create can put a new view over them. Each row has the text columns plus one integer
// for its check box, and one text column may be set aside for colours. Create must come before any
// column or row call; without a store or view the methods return early. Row access goes through
// GetRowIter, whose zero stamp means "no such row".
constexpr int STORE_COLUMNS = LIST_TEXT_COLUMNS + 1;
constexpr int DEFAULT_COLUMN_WIDTH = 100;
// Lower limit when the user drags a column border, so a column cannot shrink out of reach.
constexpr int MIN_COLUMN_WIDTH = 24;

using ToggleHandler = std::function<void(int row)>;

// Heap data of one "toggled" connection. The store pointer holds no reference; the tree view that
// owns the renderer keeps its model alive.
struct ToggleClosure {
  GtkListStore* store;
  ToggleHandler toggled;
};

// A click on a box: the row's state flips, then the owner hears of it.
void OnCheckToggled(GtkCellRendererToggle*, gchar* path_text, gpointer data) {
  auto* closure = static_cast<ToggleClosure*>(data);
  GtkTreePath* path = gtk_tree_path_new_from_string(path_text);
  GtkTreeIter iter;
  // Stays -1 when the path matches no row, and then the handler is not called.
  int row = -1;
  if (path != nullptr && gtk_tree_model_get_iter(GTK_TREE_MODEL(closure->store), &iter, path)) {
    gint checked = 0;
    gtk_tree_model_get(GTK_TREE_MODEL(closure->store), &iter, LIST_CHECK_COLUMN, &checked, -1);
    // The renderer only reports the click and changes nothing itself; without this write the box
    // would keep its old look.
    gtk_list_store_set(closure->store, &iter, LIST_CHECK_COLUMN, checked != 0 ? 0 : 1, -1);
    // The index array belongs to the path, so it is read before the path is freed.
    row = gtk_tree_path_get_indices(path)[0];
  }
  if (path != nullptr) gtk_tree_path_free(path);
  // Called last, so GetItemCheck(row) inside the handler already gives the new state.
  if (row >= 0 && closure->toggled) closure->toggled(row);
}

void FreeToggleClosure(gpointer data, GClosure*) { delete static_cast<ToggleClosure*>(data); }

// The box of a row from its integer: the renderer's "active" is a boolean.
void ShowCheck(GtkTreeViewColumn*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* iter, gpointer) {
  gint checked = 0;
  gtk_tree_model_get(model, iter, LIST_CHECK_COLUMN, &checked, -1);
  g_object_set(cell, "active", checked != 0 ? TRUE : FALSE, nullptr);
}

}  // namespace

CListView::~CListView() {
  // The widgets may outlive this object inside a window; stop GLib from clearing our members then.
  if (m_tree != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(m_tree), reinterpret_cast<gpointer*>(&m_tree));
  }
  if (m_scrolled != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(m_scrolled), reinterpret_cast<gpointer*>(&m_scrolled));
  }
  // Drops this object's reference only; a tree view still alive in a window holds its own.
  if (m_store != nullptr) g_object_unref(m_store);
}

// The columns belong to the tree view, not to the store. After a new view has been made over old
// rows they have to be inserted again, while texts and check states are still there.
void CListView::Create() {
  if (m_store != nullptr) {
    // Rows and widgets stay as they are. Only when an earlier window took the view with it does a
    // later run get a new view over the same rows.
    if (m_scrolled != nullptr || m_tree != nullptr) return;
  } else {
    // The type list must match STORE_COLUMNS and the order of the column constants: eight strings,
    // then the integer for the check box.
    m_store = gtk_list_store_new(STORE_COLUMNS, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                 G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                 G_TYPE_STRING, G_TYPE_INT);
  }

  m_tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(m_store));
  GtkTreeView* tree = GTK_TREE_VIEW(m_tree);
  gtk_tree_view_set_headers_visible(tree, TRUE);
  gtk_tree_view_set_enable_search(tree, FALSE);
  gtk_tree_view_set_grid_lines(tree, GTK_TREE_VIEW_GRID_LINES_NONE);
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(tree), GTK_SELECTION_SINGLE);

  m_scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(m_scrolled), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(m_scrolled), GTK_SHADOW_NONE);
  gtk_style_context_add_class(gtk_widget_get_style_context(m_scrolled), "data-table");
  // The scrolled window now owns the tree view, so both go when their window is destroyed.
  gtk_container_add(GTK_CONTAINER(m_scrolled), m_tree);
  gtk_widget_show(m_tree);

  // The widgets die with the window while this object lives on in its dialog; the pointers are
  // cleared then, so later calls find no view instead of a freed one.
  g_object_add_weak_pointer(G_OBJECT(m_tree), reinterpret_cast<gpointer*>(&m_tree));
  g_object_add_weak_pointer(G_OBJECT(m_scrolled), reinterpret_cast<gpointer*>(&m_scrolled));
}

int CListView::InsertColumn(int column, const char* heading, int /*format*/, int width,
                            int /*sub_item*/) {
  // The column number is also the return value, so -1 is free to mean failure. The format and
  // sub-item arguments have no effect.
  if (m_tree == nullptr || column < 0 || column >= LIST_TEXT_COLUMNS) return -1;
  GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
  GtkTreeViewColumn* view_column = gtk_tree_view_column_new_with_attributes(
      heading != nullptr ? heading : "", renderer, "text", column, nullptr);
  gtk_tree_view_column_set_sizing(view_column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(view_column, width > 0 ? width : DEFAULT_COLUMN_WIDTH);
  gtk_tree_view_column_set_min_width(view_column, MIN_COLUMN_WIDTH);
  gtk_tree_view_column_set_resizable(view_column, TRUE);
  // Does nothing until a foreground column is chosen; columns inserted after that choice get their
  // colour binding here.
  BindForeground(view_column);
  // Appended: the column number picks the store column, not the position.
  gtk_tree_view_append_column(GTK_TREE_VIEW(m_tree), view_column);
  return column;
}

int CListView::InsertCheckColumn(const char* heading, int width, std::function<void(int row)> toggled) {
  if (m_tree == nullptr || m_store == nullptr) return -1;
  GtkCellRenderer* renderer = gtk_cell_renderer_toggle_new();
  GtkTreeViewColumn* view_column = gtk_tree_view_column_new();
  gtk_tree_view_column_set_title(view_column, heading != nullptr ? heading : "");
  gtk_tree_view_column_pack_start(view_column, renderer, TRUE);
  // A data function stands in for the usual attribute binding because the store holds an integer;
  // it runs whenever a cell is about to be drawn.
  gtk_tree_view_column_set_cell_data_func(view_column, renderer, &ShowCheck, nullptr, nullptr);
  gtk_tree_view_column_set_sizing(view_column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(view_column, width > 0 ? width : DEFAULT_COLUMN_WIDTH);
  gtk_tree_view_column_set_min_width(view_column, MIN_COLUMN_WIDTH);
  // The connection owns the closure: FreeToggleClosure deletes it, and the handler in it, when the
  // renderer goes away.
  g_signal_connect_data(renderer, "toggled", G_CALLBACK(&OnCheckToggled),
                        new ToggleClosure{m_store, std::move(toggled)}, &FreeToggleClosure,
                        static_cast<GConnectFlags>(0));
  gtk_tree_view_append_column(GTK_TREE_VIEW(m_tree), view_column);
  return LIST_CHECK_COLUMN;
}

void CListView::SetItemCheck(int row, bool checked) {
  if (m_store == nullptr) return;
  GtkTreeIter iter = GetRowIter(row);
  // Rows are not created on demand; an index past the end is ignored. The toggled handler does not
  // run for this change, as it answers clicks only.
  if (iter.stamp == 0) return;
  gtk_list_store_set(m_store, &iter, LIST_CHECK_COLUMN, checked ? 1 : 0, -1);
}

bool CListView::GetItemCheck(int row) const {
  if (m_store == nullptr) return false;
  GtkTreeIter iter = GetRowIter(row);
  // A missing row and an unticked one give the same answer.
  if (iter.stamp == 0) return false;
  gint checked = 0;
  gtk_tree_model_get(GTK_TREE_MODEL(m_store), &iter, LIST_CHECK_COLUMN, &checked, -1);
  return checked != 0;
}

// Ties the text colour of the column's cells to the foreground column of the same row. A null
// value there leaves the theme's colour.
void CListView::BindForeground(GtkTreeViewColumn* view_column) const {
  if (m_foreground_column < 0) return;
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(view_column));
  for (GList* cell = cells; cell != nullptr; cell = cell->next) {
    gtk_tree_view_column_add_attribute(view_column, GTK_CELL_RENDERER(cell->data), "foreground",
                                       m_foreground_column);
  }
  // Only the list itself is ours to free; the renderers belong to the column.
  g_list_free(cells);
}

void CListView::SetForegroundColumn(int column) {
  // The chosen text column then holds colour names instead of display text. An index out of range
  // gives -1, which turns SetRowForeground off.
  m_foreground_column = (column >= 0 && column < LIST_TEXT_COLUMNS) ? column : -1;
  // The choice is already stored, so columns inserted later pick it up through InsertColumn.
  if (m_tree == nullptr) return;
  GList* columns = gtk_tree_view_get_columns(GTK_TREE_VIEW(m_tree));
  // Columns that were inserted before the choice are bound here.
  for (GList* view_column = columns; view_column != nullptr; view_column = view_column->next) {
    BindForeground(GTK_TREE_VIEW_COLUMN(view_column->data));
  }
  g_list_free(columns);
}

void CListView::SetRowForeground(int row, const char* color) {
  if (m_store == nullptr || m_foreground_column < 0) return;
  GtkTreeIter iter = GetRowIter(row);
  if (iter.stamp == 0) return;
  // Null, not "", for the theme's colour: an empty colour name is not a colour.
  gtk_list_store_set(m_store, &iter, m_foreground_column, (color != nullptr && *color != '\0') ? color : nullptr, -1);
}

std::string CListView::GetItemText(int row, int column) const {
  if (m_store == nullptr || column < 0 || column >= LIST_TEXT_COLUMNS) return "";
  GtkTreeIter iter = GetRowIter(row);
  if (iter.stamp == 0) return "";
  gchar* text = nullptr;
  // For a string column GTK hands out a newly allocated copy, or null for a cell never set; hence
  // the g_free after copying.
  gtk_tree_model_get(GTK_TREE_MODEL(m_store), &iter, column, &text, -1);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

void CListView::SetColumnWidth(int position, int width) {
  if (m_tree == nullptr || position < 0) return;
  // Counts columns as they stand in the view, which can differ from the store column number given
  // to InsertColumn.
  GtkTreeViewColumn* view_column = gtk_tree_view_get_column(GTK_TREE_VIEW(m_tree), position);
  if (view_column == nullptr) return;
  gtk_tree_view_column_set_sizing(view_column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(view_column, width);
}

// Finds the row by its index. Callers test the stamp, which is 0 for a missing store, a negative
// index or one past the end.
GtkTreeIter CListView::GetRowIter(int row) const {
  GtkTreeIter iter{};
  if (m_store == nullptr || row < 0) return iter;
  if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(m_store), &iter, nullptr, row)) {
    // A fresh iterator, so the result does not depend on what the failed call left behind.
    return GtkTreeIter{};
  }
  return iter;
}

int CListView::InsertItem(int row, const char* text) {
  if (m_store == nullptr) return -1;
  GtkTreeIter iter;
  GtkTreeIter sibling = GetRowIter(row);
  const int count = gtk_tree_model_iter_n_children(GTK_TREE_MODEL(m_store), nullptr);
  // With three rows, row = 1 goes in before the present row 1 and pushes it down; row = 3 or -1
  // appends.
  if (row >= 0 && row < count && sibling.stamp != 0) {
    gtk_list_store_insert_before(m_store, &iter, &sibling);
  } else {
    gtk_list_store_append(m_store, &iter);
  }
  gchar* valid = g_utf8_make_valid(text != nullptr ? text : "", -1);
  // Only column 0 is filled. The other texts stay null, which GetItemText reports as empty, and
  // the box starts unticked.
  gtk_list_store_set(m_store, &iter, 0, valid, -1);
  g_free(valid);
  return row;
}

void CListView::SetItemText(int row, int column, const char* text) {
  if (m_store == nullptr || column < 0 || column >= LIST_TEXT_COLUMNS) return;
  GtkTreeIter iter = GetRowIter(row);
  // The row must exist already, so InsertItem comes before the texts of the further columns.
  if (iter.stamp == 0) return;
  // Device texts that failed to convert arrive as raw bytes; the cells take UTF-8 only.
  gchar* valid = g_utf8_make_valid(text != nullptr ? text : "", -1);
  gtk_list_store_set(m_store, &iter, column, valid, -1);
  g_free(valid);
}

void CListView::DeleteAllItems() {
  // Check states and row colours go with the rows, as they live in the same store; the view's
  // columns stay.
  if (m_store != nullptr) gtk_list_store_clear(m_store);
}

int CListView::GetFirstSelectedItemPosition() const {
  if (m_tree == nullptr) return -1;
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(m_tree));
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  // Fails when no row is selected, which gives the same -1 as a missing view.
  if (!gtk_tree_selection_get_selected(selection, &model, &iter)) return -1;
  GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
  int position = -1;
  if (path != nullptr) {
    int depth = 0;
    const int* indices = gtk_tree_path_get_indices_with_depth(path, &depth);
    // In a flat list the path has one level, and its first index is the row number.
    if (indices != nullptr && depth > 0) position = indices[0];
    gtk_tree_path_free(path);
  }
  return position;
}

// Steps through the selection, starting from the result of GetFirstSelectedItemPosition. With row
// 2 selected, the first call returns 2 and sets position to -1; the next returns -1, so a loop on
// position ends after one pass.
int CListView::GetNextSelectedItem(int& position) const {
  if (position < 0) return -1;
  const int row = position;
  position = -1;  // single selection: there is never a next row
  return row;
}

}  // namespace ui
