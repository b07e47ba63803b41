// SPDX-License-Identifier: GPL-3.0-or-later
// CListView over a GtkListStore: rows by index, text columns 0 ... 7, single selection.
#include "ui/list_view.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace ui {
namespace {

// Eight text columns and the integer of the boxes make nine. The type list that Create hands to
// the store must have as many entries as this, in the same order.
constexpr int STORE_COLUMNS = LIST_TEXT_COLUMNS + 1;
constexpr int DEFAULT_COLUMN_WIDTH = 100;
constexpr int MIN_COLUMN_WIDTH = 24;
// The store column a view column shows, kept on the view column (plus one: zero is none).
constexpr const char* STORE_COLUMN_KEY = "list-store-column";

using ToggleHandler = std::function<void(int row)>;

// One per check column, owned by the signal connection that InsertCheckColumn makes and freed by
// FreeToggleClosure. `list` is a plain pointer: it does not keep the CListView alive.
struct ToggleClosure {
  CListView* list;
  ToggleHandler toggled;
};

// A click on a box: the row's state flips, then the owner hears of it. The path is the view's.
void OnCheckToggled(GtkCellRendererToggle*, gchar* path_text, gpointer data) {
  auto* closure = static_cast<ToggleClosure*>(data);
  GtkTreePath* path = gtk_tree_path_new_from_string(path_text);
  // With a filter or a sort in place the path counts rows as shown, so the first row in sight may
  // be store row 7. Everything after this works on the store's number.
  const int row = path != nullptr ? closure->list->RowOfViewPath(path) : -1;
  if (path != nullptr) gtk_tree_path_free(path);
  if (row < 0) return;
  // The store's row number stays good even if the new tick moves the row in the view or hides it,
  // so the owner still hears of the right row below.
  closure->list->SetItemCheck(row, !closure->list->GetItemCheck(row));
  if (closure->toggled) closure->toggled(row);
}

// The place of a store row.
int StoreRow(GtkTreeModel* store, GtkTreeIter* iter) {
  GtkTreePath* path = gtk_tree_model_get_path(store, iter);
  const int row = path != nullptr ? gtk_tree_path_get_indices(path)[0] : -1;
  if (path != nullptr) gtk_tree_path_free(path);
  return row;
}

// Store column 0 is kept as 1 and the check column 8 as 9. A view column without the mark reads
// back as null, that is 0, and EnableViewOrder turns it into -1 and leaves it alone.
void MarkStoreColumn(GtkTreeViewColumn* view_column, int column) {
  g_object_set_data(G_OBJECT(view_column), STORE_COLUMN_KEY, GINT_TO_POINTER(column + 1));
}

void FreeToggleClosure(gpointer data, GClosure*) { delete static_cast<ToggleClosure*>(data); }

// The box of a row from its integer: the renderer's "active" is a boolean.
void ShowCheck(GtkTreeViewColumn*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* iter, gpointer) {
  gint checked = 0;
  gtk_tree_model_get(model, iter, LIST_CHECK_COLUMN, &checked, -1);
  g_object_set(cell, "active", checked != 0 ? TRUE : FALSE, nullptr);
}

}  // namespace

// Each wrapping model holds a reference of its own to the model under it, so the calls below give
// up just this object's share, and a tree view that is still alive keeps the chain it shows.
CListView::~CListView() {
  // The widgets may outlive this object inside a window; stop GLib from clearing our members then.
  if (m_tree != nullptr) {
    // The address must be the one registered in Create, or GLib would still write null into this
    // object when the widget dies.
    g_object_remove_weak_pointer(G_OBJECT(m_tree), reinterpret_cast<gpointer*>(&m_tree));
  }
  if (m_scrolled != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(m_scrolled), reinterpret_cast<gpointer*>(&m_scrolled));
  }
  if (m_sorted != nullptr) g_object_unref(m_sorted);
  if (m_filter != nullptr) g_object_unref(m_filter);
  if (m_store != nullptr) g_object_unref(m_store);
}

void CListView::Create() {
  if (m_store != nullptr) {
    // Rows and widgets stay as they are. Only when an earlier window took the view with it does a
    // later run get a new view over the same rows.
    if (m_scrolled != nullptr || m_tree != nullptr) return;
  } else {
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
  gtk_container_add(GTK_CONTAINER(m_scrolled), m_tree);
  gtk_widget_show(m_tree);

  // The widgets die with the window while this object lives on in its dialog; the pointers are
  // cleared then, so later calls find no view instead of a freed one.
  g_object_add_weak_pointer(G_OBJECT(m_tree), reinterpret_cast<gpointer*>(&m_tree));
  g_object_add_weak_pointer(G_OBJECT(m_scrolled), reinterpret_cast<gpointer*>(&m_scrolled));
}

// The number given back is the store column, which is also what SetItemText takes. SetColumnWidth
// counts positions among the view columns instead, and the two differ as soon as a check column
// stands first.
int CListView::InsertColumn(int column, const char* heading, int /*format*/, int width,
                            int /*sub_item*/) {
  if (m_tree == nullptr || column < 0 || column >= LIST_TEXT_COLUMNS) return -1;
  GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
  GtkTreeViewColumn* view_column = gtk_tree_view_column_new_with_attributes(
      heading != nullptr ? heading : "", renderer, "text", column, nullptr);
  gtk_tree_view_column_set_sizing(view_column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(view_column, width > 0 ? width : DEFAULT_COLUMN_WIDTH);
  gtk_tree_view_column_set_min_width(view_column, MIN_COLUMN_WIDTH);
  gtk_tree_view_column_set_resizable(view_column, TRUE);
  BindForeground(view_column);
  MarkStoreColumn(view_column, column);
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
  gtk_tree_view_column_set_cell_data_func(view_column, renderer, &ShowCheck, nullptr, nullptr);
  gtk_tree_view_column_set_sizing(view_column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(view_column, width > 0 ? width : DEFAULT_COLUMN_WIDTH);
  gtk_tree_view_column_set_min_width(view_column, MIN_COLUMN_WIDTH);
  // The closure belongs to the connection: GLib calls FreeToggleClosure once the handler is gone,
  // so nothing here deletes it.
  g_signal_connect_data(renderer, "toggled", G_CALLBACK(&OnCheckToggled),
                        new ToggleClosure{this, std::move(toggled)}, &FreeToggleClosure,
                        static_cast<GConnectFlags>(0));
  MarkStoreColumn(view_column, LIST_CHECK_COLUMN);
  gtk_tree_view_append_column(GTK_TREE_VIEW(m_tree), view_column);
  return LIST_CHECK_COLUMN;
}

// Writes the store and nothing more: the `toggled` callback is not run, so an owner that ticks
// rows itself does its own follow-up, and may call this from inside the callback without starting
// a loop.
void CListView::SetItemCheck(int row, bool checked) {
  if (m_store == nullptr) return;
  GtkTreeIter iter = GetRowIter(row);
  // GetRowIter gives an all-zero iterator for a missing row; its stamp is what tells the two cases
  // apart.
  if (iter.stamp == 0) return;
  gtk_list_store_set(m_store, &iter, LIST_CHECK_COLUMN, checked ? 1 : 0, -1);
}

bool CListView::GetItemCheck(int row) const {
  if (m_store == nullptr) return false;
  GtkTreeIter iter = GetRowIter(row);
  if (iter.stamp == 0) return false;
  gint checked = 0;
  gtk_tree_model_get(GTK_TREE_MODEL(m_store), &iter, LIST_CHECK_COLUMN, &checked, -1);
  return checked != 0;
}

void CListView::BindForeground(GtkTreeViewColumn* view_column) const {
  if (m_foreground_column < 0) return;
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(view_column));
  for (GList* cell = cells; cell != nullptr; cell = cell->next) {
    gtk_tree_view_column_add_attribute(view_column, GTK_CELL_RENDERER(cell->data), "foreground",
                                       m_foreground_column);
  }
  g_list_free(cells);
}

// The colour takes up one of the eight text columns, so that column is not free for a text of its
// own. An out-of-range number turns into -1, and then SetRowForeground does nothing.
void CListView::SetForegroundColumn(int column) {
  m_foreground_column = (column >= 0 && column < LIST_TEXT_COLUMNS) ? column : -1;
  if (m_tree == nullptr) return;
  GList* columns = gtk_tree_view_get_columns(GTK_TREE_VIEW(m_tree));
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
  gtk_tree_model_get(GTK_TREE_MODEL(m_store), &iter, column, &text, -1);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

void CListView::SetColumnWidth(int position, int width) {
  if (m_tree == nullptr || position < 0) return;
  GtkTreeViewColumn* view_column = gtk_tree_view_get_column(GTK_TREE_VIEW(m_tree), position);
  if (view_column == nullptr) return;
  gtk_tree_view_column_set_sizing(view_column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(view_column, width);
}

// Turns a row number into an iterator for the other methods. They look at the stamp alone, so a
// failed lookup returns a fresh zero iterator, whatever GTK left in the local one.
GtkTreeIter CListView::GetRowIter(int row) const {
  GtkTreeIter iter{};
  if (m_store == nullptr || row < 0) return iter;
  if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(m_store), &iter, nullptr, row)) {
    return GtkTreeIter{};
  }
  return iter;
}

// In a list of three rows, row 1 puts the new row before the old row 1 and the later ones move
// down; row 3 or -1 adds it at the end. After an insertion in the middle, numbers a caller has
// kept for later rows are off by one.
int CListView::InsertItem(int row, const char* text) {
  if (m_store == nullptr) return -1;
  GtkTreeIter iter;
  GtkTreeIter sibling = GetRowIter(row);
  const int count = gtk_tree_model_iter_n_children(GTK_TREE_MODEL(m_store), nullptr);
  if (row >= 0 && row < count && sibling.stamp != 0) {
    gtk_list_store_insert_before(m_store, &iter, &sibling);
  } else {
    gtk_list_store_append(m_store, &iter);
  }
  gchar* valid = g_utf8_make_valid(text != nullptr ? text : "", -1);
  // The insertion has already been announced with empty cells by now, so a `visible` callback can
  // be asked about the row before its text is there.
  gtk_list_store_set(m_store, &iter, 0, valid, -1);
  g_free(valid);
  return row;
}

void CListView::SetItemText(int row, int column, const char* text) {
  if (m_store == nullptr || column < 0 || column >= LIST_TEXT_COLUMNS) return;
  GtkTreeIter iter = GetRowIter(row);
  if (iter.stamp == 0) return;
  // Device texts that failed to convert arrive as raw bytes; the cells take UTF-8 only.
  gchar* valid = g_utf8_make_valid(text != nullptr ? text : "", -1);
  // The store copies the text, so ours can go. The change is also announced to the models on top,
  // and a view with an order filters and places the row anew.
  gtk_list_store_set(m_store, &iter, column, valid, -1);
  g_free(valid);
}

void CListView::DeleteAllItems() {
  if (m_store != nullptr) gtk_list_store_clear(m_store);
}

int CListView::GetFirstSelectedItemPosition() const {
  if (m_tree == nullptr) return -1;
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(m_tree));
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  // Asking for the one selected row works because Create put the selection in single mode. The
  // iterator belongs to the view's model, hence the translation by RowOfViewPath.
  if (!gtk_tree_selection_get_selected(selection, &model, &iter)) return -1;
  GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
  int position = -1;
  if (path != nullptr) {
    position = RowOfViewPath(path);
    gtk_tree_path_free(path);
  }
  return position;
}

// Together with GetFirstSelectedItemPosition this makes the usual loop: with row 4 selected the
// first call returns 4 and leaves -1, and the next one returns -1.
int CListView::GetNextSelectedItem(int& position) const {
  if (position < 0) return -1;
  const int row = position;
  position = -1;  // single selection: there is never a next row
  return row;
}

void CListView::EllipsizeCells() {
  if (m_tree == nullptr) return;
  GList* columns = gtk_tree_view_get_columns(GTK_TREE_VIEW(m_tree));
  for (GList* view_column = columns; view_column != nullptr; view_column = view_column->next) {
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(view_column->data));
    for (GList* cell = cells; cell != nullptr; cell = cell->next) {
      // The renderer of a check column has no "ellipsize" property, so it is passed over.
      if (GTK_IS_CELL_RENDERER_TEXT(cell->data)) g_object_set(cell->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    }
    g_list_free(cells);
  }
  g_list_free(columns);
}

// Holds the owner's two callbacks. m_order and the filter and sort closures share it, so the
// callbacks last as long as a model can still ask for them.
struct CListView::ViewOrder {
  CListView* list;
  std::function<bool(int row)> visible;
  CellOrder order;
};

namespace {

// `compare` is a function pointer because CompareRows is private: the lambda that fills it is
// written inside a member function and may call it, SortRows may not.
struct SortClosure {
  std::shared_ptr<void> keep;  // the ViewOrder, alive as long as the sort function
  CListView* list;
  GtkTreeModel* filter;
  int column;
  int (*compare)(CListView* list, int column, int a, int b);
};

// The iterators come from the filter, one layer below the sorted model. If the filter lets through
// store rows 2 and 5, its rows 0 and 1 arrive here and are turned back into 2 and 5 before the
// comparison.
gint SortRows(GtkTreeModel*, GtkTreeIter* a, GtkTreeIter* b, gpointer data) {
  auto* closure = static_cast<SortClosure*>(data);
  GtkTreeModel* store = gtk_tree_model_filter_get_model(GTK_TREE_MODEL_FILTER(closure->filter));
  GtkTreeIter child_a;
  GtkTreeIter child_b;
  gtk_tree_model_filter_convert_iter_to_child_iter(GTK_TREE_MODEL_FILTER(closure->filter), &child_a, a);
  gtk_tree_model_filter_convert_iter_to_child_iter(GTK_TREE_MODEL_FILTER(closure->filter), &child_b, b);
  return closure->compare(closure->list, closure->column, StoreRow(store, &child_a), StoreRow(store, &child_b));
}

void FreeSortClosure(gpointer data) { delete static_cast<SortClosure*>(data); }

struct VisibleClosure {
  std::shared_ptr<void> keep;
  std::function<bool(int row)>* visible;
};

gboolean RowVisible(GtkTreeModel* store, GtkTreeIter* iter, gpointer data) {
  auto* closure = static_cast<VisibleClosure*>(data);
  return (*closure->visible)(StoreRow(store, iter)) ? TRUE : FALSE;
}

void FreeVisibleClosure(gpointer data) { delete static_cast<VisibleClosure*>(data); }

}  // namespace

int CListView::CompareRows(int column, int a, int b) const {
  int order = 0;
  // With a ticked and b not, the difference is 0 - 1 = -1, which puts a first.
  if (column == LIST_CHECK_COLUMN) {
    // Ticked rows first.
    order = static_cast<int>(GetItemCheck(b)) - static_cast<int>(GetItemCheck(a));
  } else if (m_order != nullptr && m_order->order) {
    order = m_order->order(column, GetItemText(a, column).c_str(), GetItemText(b, column).c_str());
  }
  if (order != 0) return order < 0 ? -1 : 1;
  // Equal cells fall back to the store's order, so two different rows do not compare as 0.
  // std::sort does not keep ties in place, and without this RowsInViewOrder could differ from the
  // view.
  return a < b ? -1 : a > b ? 1 : 0;
}

// Stacks the filter on the store and the sorted model on the filter, then gives the view the top
// one. Only the columns present now get a sort function, and a second call returns at once because
// m_order is set.
void CListView::EnableViewOrder(std::function<bool(int row)> visible, CellOrder order) {
  if (m_tree == nullptr || m_store == nullptr || m_order != nullptr) return;
  m_order = std::make_shared<ViewOrder>(ViewOrder{this, std::move(visible), std::move(order)});
  m_filter = gtk_tree_model_filter_new(GTK_TREE_MODEL(m_store), nullptr);
  gtk_tree_model_filter_set_visible_func(GTK_TREE_MODEL_FILTER(m_filter), &RowVisible,
                                         new VisibleClosure{m_order, &m_order->visible}, &FreeVisibleClosure);
  m_sorted = gtk_tree_model_sort_new_with_model(m_filter);
  GList* columns = gtk_tree_view_get_columns(GTK_TREE_VIEW(m_tree));
  for (GList* item = columns; item != nullptr; item = item->next) {
    GtkTreeViewColumn* view_column = GTK_TREE_VIEW_COLUMN(item->data);
    const int column = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view_column), STORE_COLUMN_KEY)) - 1;
    if (column < 0) continue;
    // The sort id is the store column's number, so the heading, SortBy and SortColumn all speak of
    // the same column without a table between them.
    gtk_tree_sortable_set_sort_func(
        GTK_TREE_SORTABLE(m_sorted), column, &SortRows,
        new SortClosure{m_order, this, m_filter, column,
                        [](CListView* list, int c, int a, int b) { return list->CompareRows(c, a, b); }},
        &FreeSortClosure);
    gtk_tree_view_column_set_sort_column_id(view_column, column);
    gtk_tree_view_column_set_clickable(view_column, TRUE);
  }
  g_list_free(columns);
  // Last, when the sort functions are in place. The view takes its own reference; ours on both
  // models stay until the destructor.
  gtk_tree_view_set_model(GTK_TREE_VIEW(m_tree), m_sorted);
}

// Needed when something outside the store that `visible` looks at has changed, such as a search
// text; the filter hears of changed cells by itself.
void CListView::Refilter() {
  if (m_filter != nullptr) gtk_tree_model_filter_refilter(GTK_TREE_MODEL_FILTER(m_filter));
}

// Undoes the sort first and then the filter. With store rows 0 to 3, row 1 hidden and the order
// reversed, view path 0 is filter row 2 and so store row 3.
int CListView::RowOfViewPath(GtkTreePath* path) const {
  if (path == nullptr) return -1;
  if (m_sorted == nullptr) {
    const int depth = gtk_tree_path_get_depth(path);
    return depth > 0 ? gtk_tree_path_get_indices(path)[0] : -1;
  }
  GtkTreePath* filtered = gtk_tree_model_sort_convert_path_to_child_path(GTK_TREE_MODEL_SORT(m_sorted), path);
  if (filtered == nullptr) return -1;
  GtkTreePath* stored = gtk_tree_model_filter_convert_path_to_child_path(GTK_TREE_MODEL_FILTER(m_filter), filtered);
  gtk_tree_path_free(filtered);
  if (stored == nullptr) return -1;
  const int row = gtk_tree_path_get_indices(stored)[0];
  gtk_tree_path_free(stored);
  return row;
}

GtkTreePath* CListView::ViewPathOfRow(int row) const {
  if (m_store == nullptr || GetRowIter(row).stamp == 0) return nullptr;
  GtkTreePath* stored = gtk_tree_path_new_from_indices(row, -1);
  if (m_sorted == nullptr) return stored;
  GtkTreePath* filtered = gtk_tree_model_filter_convert_child_path_to_path(GTK_TREE_MODEL_FILTER(m_filter), stored);
  gtk_tree_path_free(stored);
  if (filtered == nullptr) return nullptr;
  GtkTreePath* shown = gtk_tree_model_sort_convert_child_path_to_path(GTK_TREE_MODEL_SORT(m_sorted), filtered);
  gtk_tree_path_free(filtered);
  return shown;
}

void CListView::ScrollToRow(int row) {
  if (m_tree == nullptr || !gtk_widget_get_realized(m_tree)) return;
  GtkTreePath* path = ViewPathOfRow(row);
  if (path == nullptr) return;
  // The adjustment itself, at once: the toolkit's scroll to a cell waits for rows that changed to be
  // measured again, and while statuses change every moment it never comes.
  GdkRectangle area{};
  gtk_tree_view_get_background_area(GTK_TREE_VIEW(m_tree), path, nullptr, &area);
  gtk_tree_path_free(path);
  GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(m_tree));
  if (adjustment == nullptr || area.height <= 0) return;
  const double value = gtk_adjustment_get_value(adjustment);
  const double page = gtk_adjustment_get_page_size(adjustment);
  // Area is in the rows' window: 0 is the top row in sight.
  if (area.y < 0) {
    // Scrolled to 200, a row at -30 gives 170, which puts it at the top.
    gtk_adjustment_set_value(adjustment, value + area.y);
  } else if (area.y + area.height > page) {
    // Scrolled to 200 with a page of 300, a row at 290 of height 24 ends at 314, 14 too far; the
    // new value 214 puts its end at the bottom edge.
    gtk_adjustment_set_value(adjustment, value + (area.y + area.height - page));
  }
}

void CListView::SortBy(int column, bool descending) {
  if (m_sorted == nullptr) return;
  // The store's order is the default one, which has no function of its own: the toolkit's "unsorted"
  // is not a state its sorted model can hold rows in.
  gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(m_sorted),
                                       column < 0 ? GTK_TREE_SORTABLE_DEFAULT_SORT_COLUMN_ID : column,
                                       descending ? GTK_SORT_DESCENDING : GTK_SORT_ASCENDING);
}

int CListView::SortColumn(bool* descending) const {
  *descending = false;
  if (m_sorted == nullptr) return -1;
  gint column = 0;
  GtkSortType type = GTK_SORT_ASCENDING;
  if (!gtk_tree_sortable_get_sort_column_id(GTK_TREE_SORTABLE(m_sorted), &column, &type) || column < 0) return -1;
  *descending = type == GTK_SORT_DESCENDING;
  return column;
}

// Sorts the store's row numbers itself instead of walking the view, whose model lacks the hidden
// rows. The result is a copy, so a caller may change cells while going through it.
std::vector<int> CListView::RowsInViewOrder() const {
  const int count = m_store != nullptr ? gtk_tree_model_iter_n_children(GTK_TREE_MODEL(m_store), nullptr) : 0;
  std::vector<int> rows(static_cast<std::size_t>(count));
  std::iota(rows.begin(), rows.end(), 0);
  bool descending = false;
  const int column = SortColumn(&descending);
  if (column < 0) return rows;
  // As the view orders them: its descending order is the ascending one turned round, ties included.
  std::sort(rows.begin(), rows.end(), [&](int a, int b) {
    const int order = CompareRows(column, a, b);
    return descending ? order > 0 : order < 0;
  });
  return rows;
}

// Without a view order the view shows the store as it is, so the store is counted. Before Create
// both are null and the count is 0.
int CListView::ShownRows() const {
  GtkTreeModel* model = m_sorted != nullptr ? m_sorted : GTK_TREE_MODEL(m_store);
  return model != nullptr ? gtk_tree_model_iter_n_children(model, nullptr) : 0;
}

}  // namespace ui
