// SPDX-License-Identifier: GPL-3.0-or-later
// The device table of the window: its rows as search answers come, how absent and clashing devices
// are drawn, the tooltips, the row menu and what its items do (the device's page, the clipboard, the
// list exported).
#include "window/net_config_dlg.h"

#include <time.h>

#include <algorithm>

#include "base/string_format.h"
#include "ui/toolkit_language.h"
#include "window/error_words.h"

// The right button opens the row menu on the row under the pointer; below the rows, the menu of the
// table as a whole (no row selected) while it lists devices.
gboolean NET_CONFIG_DLG::OnTableButton(GtkWidget* tree, GdkEventButton* event, gpointer data) {
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_SECONDARY) return FALSE;
  auto* self = static_cast<NET_CONFIG_DLG*>(data);
  GtkTreePath* path = nullptr;
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree));
  if (gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(tree), static_cast<gint>(event->x), static_cast<gint>(event->y),
                                    &path, nullptr, nullptr, nullptr)) {
    gtk_tree_selection_select_path(selection, path);
    gtk_tree_path_free(path);
  } else if (self->engine.device_count() > 0) {
    gtk_tree_selection_unselect_all(selection);
  } else {
    return FALSE;
  }
  self->ShowDeviceMenu(reinterpret_cast<const GdkEvent*>(event));
  return TRUE;
}

// The Menu key or Shift+F10 opens the row menu of the selected row, or of the table while it lists
// devices.
gboolean NET_CONFIG_DLG::OnTableMenuKey(GtkWidget*, gpointer data) {
  auto* self = static_cast<NET_CONFIG_DLG*>(data);
  if (self->GetSelectedDevice() < 0 && self->engine.device_count() == 0) return FALSE;
  self->ShowDeviceMenu(nullptr);
  return TRUE;
}

namespace {

struct MenuAction {
  NET_CONFIG_DLG* dialog;
  void (*run)(NET_CONFIG_DLG& dialog, int device);
};

void RunMenuAction(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<MenuAction*>(data);
  const int device = action->dialog->GetSelectedDevice();
  action->run(*action->dialog, device);
}

void FreeMenuAction(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }

// sensitive: false for an item of a row when no row is selected.
void AddMenuItem(GtkWidget* menu, const char* label, NET_CONFIG_DLG* dialog, void (*run)(NET_CONFIG_DLG&, int),
                 bool sensitive = true) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_widget_set_sensitive(item, sensitive ? TRUE : FALSE);
  g_signal_connect_data(item, "activate", G_CALLBACK(&RunMenuAction), new MenuAction{dialog, run}, &FreeMenuAction,
                        static_cast<GConnectFlags>(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

}  // namespace

void NET_CONFIG_DLG::ShowDeviceMenu(const GdkEvent* event) {
  const bool row = GetSelectedDevice() >= 0;
  if (device_list.m_tree == nullptr || (!row && engine.device_count() == 0)) return;
  GtkWidget* menu = gtk_menu_new();
  AddMenuItem(menu, "读取配置", this, [](NET_CONFIG_DLG& d, int) { d.OnReadConfig(); }, row);
  AddMenuItem(menu, "打开设备网页", this, [](NET_CONFIG_DLG& d, int device) { d.OpenDevicePage(device); }, row);
  AddMenuItem(menu, "复制 IP 地址", this, [](NET_CONFIG_DLG& d, int device) { d.CopyDeviceText(device, 1); }, row);
  AddMenuItem(menu, "复制 MAC 地址", this, [](NET_CONFIG_DLG& d, int device) { d.CopyDeviceText(device, 2); }, row);
  // What the store remembers of the device: only with a store.
  const bool remembers = row && store_ != nullptr;
  AddMenuItem(menu, "设备历史…", this, [](NET_CONFIG_DLG& d, int device) { d.OnDeviceHistory(device); }, remembers);
  AddMenuItem(menu, "替换设备…", this, [](NET_CONFIG_DLG& d, int device) { d.OnReplaceDevice(device); }, remembers);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  AddMenuItem(menu, "批量操作…", this, [](NET_CONFIG_DLG& d, int) { d.OnBatch(); });
  AddMenuItem(menu, "导出设备列表…", this, [](NET_CONFIG_DLG& d, int) { d.ExportDeviceList(); });
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), device_list.m_tree, nullptr);
  // Destroyed once closed, after the activated item has run; held until then, since the window may
  // take the menu with it first.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(
                         [](gpointer widget) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(widget));
                           g_object_unref(widget);
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(shell));
                   }),
                   nullptr);
  if (event != nullptr) {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), event);
    return;
  }
  // From the keyboard: below the selected row, or the first.
  GdkRectangle cell{};
  GtkTreePath* path = gtk_tree_path_new_from_indices(row ? GetSelectedDevice() : 0, -1);
  gtk_tree_view_get_cell_area(GTK_TREE_VIEW(device_list.m_tree), path, nullptr, &cell);
  gtk_tree_path_free(path);
  gint x = 0;
  gint y = 0;
  gtk_tree_view_convert_bin_window_to_widget_coords(GTK_TREE_VIEW(device_list.m_tree), cell.x, cell.y, &x, &y);
  GdkRectangle anchor{x, y, cell.width > 0 ? cell.width : 1, cell.height > 0 ? cell.height : 1};
  // The key press that asked for the menu, so that the menu can take the keyboard.
  GdkEvent* trigger = gtk_get_current_event();
  gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(device_list.m_tree), &anchor, GDK_GRAVITY_SOUTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  if (trigger != nullptr) gdk_event_free(trigger);
}

std::string NET_CONFIG_DLG::DevicePageUrl(int index) { return ::DevicePageUrl(engine.device(index).ip, -1); }

// The device's page in the default browser.
void NET_CONFIG_DLG::OpenDevicePage(int index) {
  if (index < 0 || index >= engine.device_count()) return;
  const std::string url = DevicePageUrl(index);
  GError* error = nullptr;
  // The browser in the user's own language, not the one the window gave its toolkit.
  GAppLaunchContext* context = NewUsersLaunchContext();
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  g_object_unref(context);
  if (!launched) {
    std::string text;
    StringFormat(text, "无法打开 %s：%s", url.c_str(), ErrorWords(error, ErrorContext::START_PROGRAM).c_str());
    g_clear_error(&error);
    MessageBox(text.c_str(), nullptr, ui::MB_OK);
  }
}

void NET_CONFIG_DLG::CopyDeviceText(int index, int column) {
  if (index < 0 || index >= engine.device_count()) return;
  const DeviceRecord& record = engine.device(index);
  const std::string text = column == 1 ? record.ip : DeviceMacText(record);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.c_str(), -1);
  gtk_clipboard_store(clipboard);
}

// The table as a CSV file the user chooses.
void NET_CONFIG_DLG::ExportDeviceList() {
  GtkWidget* chooser = gtk_file_chooser_dialog_new("导出设备列表", m_dialog != nullptr ? GTK_WINDOW(m_dialog) : nullptr,
                                                   GTK_FILE_CHOOSER_ACTION_SAVE, "取消", GTK_RESPONSE_CANCEL, "保存",
                                                   GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "devices.csv");
  if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    const std::string csv = DeviceListCsv(engine.devices(), engine.device_count());
    GError* error = nullptr;
    if (path != nullptr && !g_file_set_contents(path, csv.data(), static_cast<gssize>(csv.size()), &error)) {
      const std::string text = FileProblemText("导出失败", path, error, ErrorContext::WRITE_FILE);
      g_clear_error(&error);
      gtk_widget_destroy(chooser);
      chooser = nullptr;
      MessageBox(text.c_str(), nullptr, ui::MB_OK);
    }
    g_free(path);
  }
  if (chooser != nullptr) gtk_widget_destroy(chooser);
}

void NET_CONFIG_DLG::UpdateDeviceRows() {
  // Devices without a row still count: a listed device that shares its address with one is red.
  const std::vector<DevicePresence> states =
      DevicePresences(engine.devices(), engine.device_count(), engine.searches_sent());
  const int rows = ListedRows();
  row_presence_.resize(static_cast<size_t>(rows), Presence::PRESENT);
  for (int row = 0; row < rows; ++row) {
    const Presence look = states[static_cast<size_t>(row)].presence;
    if (look == row_presence_[static_cast<size_t>(row)]) continue;
    row_presence_[static_cast<size_t>(row)] = look;
    device_list.SetRowForeground(row, look == Presence::ABSENT ? "#8C8C8C" : look == Presence::CLASH ? "#C80000" : nullptr);
  }
}

int NET_CONFIG_DLG::ListedRows() const { return std::min(engine.device_count(), DEVICE_ROWS); }

std::size_t NET_CONFIG_DLG::DevicesNotListed() const {
  return static_cast<std::size_t>(engine.device_count() - ListedRows()) + engine.devices_left_out();
}

void NET_CONFIG_DLG::ShowListedNotice() {
  const std::size_t not_listed = DevicesNotListed();
  if (not_listed == not_listed_shown_ || m_dialog == nullptr) return;
  not_listed_shown_ = not_listed;
  gtk_window_set_title(GTK_WINDOW(m_dialog), WindowTitle(m_title, not_listed, DEVICE_ROWS).c_str());
}

// The tooltip of the row under the pointer, made when it is asked for.
gboolean NET_CONFIG_DLG::OnTableTooltip(GtkWidget* tree, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip,
                                        gpointer data) {
  auto* self = static_cast<NET_CONFIG_DLG*>(data);
  GtkTreeModel* model = nullptr;
  GtkTreePath* path = nullptr;
  if (!gtk_tree_view_get_tooltip_context(GTK_TREE_VIEW(tree), &x, &y, keyboard, &model, &path, nullptr)) return FALSE;
  const int row = gtk_tree_path_get_indices(path)[0];
  gboolean shown = FALSE;
  if (row >= 0 && row < self->ListedRows()) {
    const std::vector<DevicePresence> states =
        DevicePresences(self->engine.devices(), self->engine.device_count(), self->engine.searches_sent());
    const std::string markup =
        DeviceTooltip(self->engine.devices(), row, states[static_cast<size_t>(row)], self->engine.Interfaces()->items,
                      MonotonicMicroseconds(), time(nullptr));
    if (!markup.empty()) {
      gtk_tooltip_set_markup(tooltip, markup.c_str());
      gtk_tree_view_set_tooltip_row(GTK_TREE_VIEW(tree), tooltip, path);
      shown = TRUE;
    }
  }
  gtk_tree_path_free(path);
  return shown;
}

// Only cells whose text changed are written: an unchanged device answers every second. A device
// beyond the table's rows has none; it is counted in the title.
void NET_CONFIG_DLG::ShowDevice(const EngineEvent& event) {
  const int row = event.device;
  if (row >= DEVICE_ROWS) {
    if (event.added) ShowListedNotice();
    // A clash it starts with a listed row is drawn at once; one it ends, with the next search.
    if ((event.changed & CELL_IP) && ListedRowAt(engine.device(row).ip)) rows_to_draw_ = true;
    return;
  }
  const DeviceRecord& record = engine.device(row);
  if (event.added) device_list.InsertItem(row, "");
  if (event.changed & CELL_MAC) device_list.SetItemText(row, 2, DeviceMacText(record).c_str());
  if (event.changed & CELL_IP) device_list.SetItemText(row, 1, record.ip.c_str());
  if (event.changed & CELL_ALIAS) device_list.SetItemText(row, 0, record.alias.c_str());
  if (event.changed & CELL_VERSION) device_list.SetItemText(row, 3, DeviceVersionText(record).c_str());
  // A device back from silence, new, or at another address may change how rows are drawn.
  const bool was_absent = static_cast<size_t>(row) < row_presence_.size() && row_presence_[static_cast<size_t>(row)] == Presence::ABSENT;
  if (event.added || was_absent || (event.changed & CELL_IP)) rows_to_draw_ = true;
}

bool NET_CONFIG_DLG::ListedRowAt(const std::string& ip) const {
  for (int row = 0; row < ListedRows(); ++row) {
    if (engine.device(row).ip == ip) return true;
  }
  return false;
}

int NET_CONFIG_DLG::GetSelectedDevice() {
  int position = device_list.GetFirstSelectedItemPosition();
  const int row = device_list.GetNextSelectedItem(position);
  return (row >= 0 && row < ListedRows()) ? row : -1;
}
