// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/net_config_dlg.h"

#include <glib-unix.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "base/secure_wipe.h"
#include "base/string_format.h"
#include "config/page_file.h"
#include "ui/toolkit_language.h"
#include "window/batch_dlg.h"
#include "window/error_words.h"

namespace {

constexpr const char* BUSY_TEXT = "正在写入文件，请稍后！";
constexpr const char* NO_SELECTION_TEXT = "请先选中需要保存设置的设备！";

const char* NewPasswordText(NewPasswordCheck check) {
  switch (check) {
    case NewPasswordCheck::MISMATCH:
      return "两次输入的密码不相同！";
    case NewPasswordCheck::TOO_LONG:
      return "密码长度不能超过15！";
    case NewPasswordCheck::OK:
      break;
  }
  return nullptr;
}

}  // namespace

std::string InterfaceItemText(const InterfaceAddress& item) {
  if (item.any_address) return "无";
  std::string text;
  StringFormat(text, "%d. %s (IP: %s)", item.index, item.name.c_str(), item.address.c_str());
  return text;
}

std::string ProgressText(const BlockProgress& progress) {
  if (progress.total == 0 || progress.done == progress.total) return "写入完成";
  // Computed in single precision, then widened for the format.
  const float percent = static_cast<float>(progress.done) / static_cast<float>(progress.total) * 100.0f;
  std::string text;
  StringFormat(text, "已写入 %2.0f%%", static_cast<double>(percent));
  return text;
}

NET_CONFIG_DLG::NET_CONFIG_DLG(const char* title, int width, int height, const char* product_id)
    : ui::CDialog(title, width, height),
      engine(product_id, DEVICE_ROWS),
      session_(engine.OpenSession(SessionDelivery::DISPATCH)) {}

NET_CONFIG_DLG::~NET_CONFIG_DLG() { StopWorker(); }

int NET_CONFIG_DLG::OnInitDialog() {
  StopWatching();
  engine.Start();
  FillInterfaceBox();

  device_list.InsertColumn(0, "别名", 0, 160, -1);
  device_list.InsertColumn(1, "IP", 0, 100, -1);
  device_list.InsertColumn(2, "MAC", 0, 120, -1);
  device_list.InsertColumn(3, "版本", 0, 50, -1);
  device_list.SetForegroundColumn(DEVICE_COLOR_COLUMN);
  row_looks_.clear();

  // The engine's events arrive through the main loop, on this thread; the sources die with the run.
  engine_watch_ = g_unix_fd_add(engine.event_fd(), G_IO_IN, &NET_CONFIG_DLG::OnEngineReadable, this);
  if (interface_watch_.fd() >= 0) {
    interface_source_ = g_unix_fd_add(interface_watch_.fd(), G_IO_IN, &NET_CONFIG_DLG::OnInterfacesChanged, this);
  }

  if (m_dialog != nullptr) {
    g_signal_connect(m_dialog, "map", G_CALLBACK(&NET_CONFIG_DLG::OnWindowMapped), this);
    g_signal_connect(m_dialog, "key-press-event", G_CALLBACK(&NET_CONFIG_DLG::OnWindowKey), this);
  }
  if (device_list.m_tree != nullptr) {
    g_signal_connect(device_list.m_tree, "button-press-event", G_CALLBACK(&NET_CONFIG_DLG::OnTableButton), this);
    g_signal_connect(device_list.m_tree, "popup-menu", G_CALLBACK(&NET_CONFIG_DLG::OnTableMenuKey), this);
    gtk_widget_set_has_tooltip(device_list.m_tree, TRUE);
    g_signal_connect(device_list.m_tree, "query-tooltip", G_CALLBACK(&NET_CONFIG_DLG::OnTableTooltip), this);
  }

  SetTimer(TIMER_SEARCH, 1000);
  return 1;
}

// The interface box from the engine's list, item 0 chosen.
void NET_CONFIG_DLG::FillInterfaceBox() {
  filling_interfaces_ = true;
  if (GTK_IS_COMBO_BOX_TEXT(interface_combo)) gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(interface_combo));
  for (const InterfaceAddress& item : engine.Interfaces()->items) {
    ui::ComboAddString(interface_combo, InterfaceItemText(item).c_str());
  }
  ui::ComboSetCurSel(interface_combo, engine.current_interface());
  filling_interfaces_ = false;
}

// When the window appears: the first search goes out at once rather than a second later.
void NET_CONFIG_DLG::OnWindowMapped(GtkWidget*, gpointer data) {
  static_cast<NET_CONFIG_DLG*>(data)->engine.Search();
}

// The search broadcast, also while a transfer runs.
void NET_CONFIG_DLG::OnTimer(std::uint64_t id) {
  if (id != TIMER_SEARCH) return;
  // Before the search: a device that answered none of the last three is drawn as absent.
  UpdateDeviceRows();
  engine.Search();
}

void NET_CONFIG_DLG::OnCancel() {
  StopWorker();
  ui::CDialog::OnCancel();
}

void NET_CONFIG_DLG::StopWorker() {
  StopWatching();
  engine.Stop();
}

void NET_CONFIG_DLG::StopWatching() {
  for (guint* source : {&engine_watch_, &interface_source_, &interface_settle_}) {
    if (*source != 0) {
      g_source_remove(*source);
      *source = 0;
    }
  }
}

// From the main loop.
gboolean NET_CONFIG_DLG::OnEngineReadable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<NET_CONFIG_DLG*>(data);
  if (self->m_closing) {
    // Nothing is shown once the run has ended; the descriptor would stay readable, so the watch goes.
    self->engine_watch_ = 0;
    return G_SOURCE_REMOVE;
  }
  self->DispatchEngineEvents();
  return G_SOURCE_CONTINUE;
}

// From the main loop: the machine's addresses changed. A burst of changes (an interface
// coming up brings its link, its address and its routes) settles before the list is read again.
gboolean NET_CONFIG_DLG::OnInterfacesChanged(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<NET_CONFIG_DLG*>(data);
  if (self->m_closing) {
    self->interface_source_ = 0;
    return G_SOURCE_REMOVE;
  }
  if (self->interface_watch_.TakeChanges() && self->interface_settle_ == 0) {
    self->interface_settle_ = g_timeout_add(200, &NET_CONFIG_DLG::OnInterfaceSettle, self);
  }
  return G_SOURCE_CONTINUE;
}

gboolean NET_CONFIG_DLG::OnInterfaceSettle(gpointer data) {
  auto* self = static_cast<NET_CONFIG_DLG*>(data);
  self->interface_settle_ = 0;
  if (!self->m_closing) self->RefreshInterfaces();
  return G_SOURCE_REMOVE;
}

void NET_CONFIG_DLG::RefreshInterfaces() {
  bool in_use_changed = false;
  if (!engine.RefreshInterfaces(&in_use_changed)) return;
  FillInterfaceBox();
  // The devices were found through the interface in use; if it is not the same any more, neither is
  // the table.
  if (in_use_changed) OnRefresh();
}

// F5 does what "刷新" does; Ctrl+B opens the batch window.
gboolean NET_CONFIG_DLG::OnWindowKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<NET_CONFIG_DLG*>(data);
  if (event->keyval == GDK_KEY_F5) {
    self->OnRefresh();
    return TRUE;
  }
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (modifiers == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_b || event->keyval == GDK_KEY_B)) {
    self->OnBatch();
    return TRUE;
  }
  return FALSE;
}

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
  const int count = engine.device_count();
  const std::vector<RowState> states =
      DeviceRowStates(engine.devices(), count, engine.searches_sent());
  row_looks_.resize(static_cast<size_t>(count), RowLook::NORMAL);
  for (int row = 0; row < count; ++row) {
    const RowLook look = states[static_cast<size_t>(row)].look;
    if (look == row_looks_[static_cast<size_t>(row)]) continue;
    row_looks_[static_cast<size_t>(row)] = look;
    device_list.SetRowForeground(row, look == RowLook::ABSENT ? "#8C8C8C" : look == RowLook::CLASH ? "#C80000" : nullptr);
  }
}

// The tooltip of the row under the pointer, made when it is asked for.
gboolean NET_CONFIG_DLG::OnTableTooltip(GtkWidget* tree, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip,
                                        gpointer data) {
  auto* self = static_cast<NET_CONFIG_DLG*>(data);
  GtkTreeModel* model = nullptr;
  GtkTreePath* path = nullptr;
  if (!gtk_tree_view_get_tooltip_context(GTK_TREE_VIEW(tree), &x, &y, keyboard, &model, &path, nullptr)) return FALSE;
  const int row = gtk_tree_path_get_indices(path)[0];
  const int count = self->engine.device_count();
  gboolean shown = FALSE;
  if (row >= 0 && row < count) {
    const std::vector<RowState> states = DeviceRowStates(self->engine.devices(), count, self->engine.searches_sent());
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

void NET_CONFIG_DLG::OnConfigReply(EngineEvent&) {}

int NET_CONFIG_DLG::FillConfigBlock(std::uint8_t*) { return -1; }

int NET_CONFIG_DLG::BuildFileImage(std::uint32_t&) { return 0; }

// In arrival order.
void NET_CONFIG_DLG::DispatchEngineEvents() {
  engine.Dispatch([this](EngineEvent& event) { OnEngineEvent(event); });
}

void NET_CONFIG_DLG::OnEngineEvent(EngineEvent& event) {
  switch (event.kind) {
    case EngineEventKind::DEVICE_CHANGED:
      ShowDevice(event);
      if (batch_window_ != nullptr) batch_window_->OnDeviceChanged(event);
      break;
    case EngineEventKind::COMMAND_DONE:
      // The block goes to the form first, then the outcome to the result field.
      if (event.outcome == CommandOutcome::CONFIG_RECEIVED) OnConfigReply(event);
      OnCommandOutcome(event.outcome);
      break;
    case EngineEventKind::TRANSFER_REPLY:
      OnCommandOutcome(event.outcome);
      break;
    case EngineEventKind::TRANSFER_PROGRESS:
    case EngineEventKind::TRANSFER_FINISHED:
    case EngineEventKind::TRANSFER_FAILED:
      OnWriteProgress(event);
      break;
  }
}

// Only cells whose text changed are written: an unchanged device answers every second.
void NET_CONFIG_DLG::ShowDevice(const EngineEvent& event) {
  const int row = event.device;
  const DeviceRecord& record = engine.device(row);
  if (event.added) device_list.InsertItem(row, "");
  if (event.changed & CELL_MAC) device_list.SetItemText(row, 2, DeviceMacText(record).c_str());
  if (event.changed & CELL_IP) device_list.SetItemText(row, 1, record.ip.c_str());
  if (event.changed & CELL_ALIAS) device_list.SetItemText(row, 0, record.alias.c_str());
  if (event.changed & CELL_VERSION) device_list.SetItemText(row, 3, DeviceVersionText(record).c_str());
  // A device back from silence, new, or at another address may change how rows are drawn.
  const bool was_absent = static_cast<size_t>(row) < row_looks_.size() && row_looks_[static_cast<size_t>(row)] == RowLook::ABSENT;
  if (event.added || was_absent || (event.changed & CELL_IP)) UpdateDeviceRows();
}

void NET_CONFIG_DLG::OnCommandOutcome(CommandOutcome outcome) {
  switch (outcome) {
    case CommandOutcome::ACCEPTED:
    case CommandOutcome::CONFIG_RECEIVED:
      ui::SetWindowText(result_entry, "操作成功");
      break;
    case CommandOutcome::PASSWORD_CHANGED:
      ui::SetWindowText(result_entry, "密码修改成功!");
      break;
    case CommandOutcome::REFUSED:
      ui::SetWindowText(result_entry, "操作失败，可能密码错误");
      break;
    case CommandOutcome::BAD_REPLY:
      ui::SetWindowText(result_entry, "接收数据失败!");
      break;
    case CommandOutcome::NO_REPLY:
    case CommandOutcome::NOT_SENT:
      // The window's commands wait as long as it takes; nothing to show.
      break;
  }
}

void NET_CONFIG_DLG::OnWriteProgress(const EngineEvent& event) {
  if (event.kind == EngineEventKind::TRANSFER_FAILED) {
    ui::SetWindowText(result_entry, "写入失败");
    return;
  }
  ui::SetWindowText(result_entry, ProgressText(BlockProgress{event.done, event.total}).c_str());
}

void NET_CONFIG_DLG::OnRefresh() {
  engine.ClearDevices();
  device_list.DeleteAllItems();
  row_looks_.clear();
}

void NET_CONFIG_DLG::OnInterfaceChanged() {
  if (filling_interfaces_) return;
  const int previous = engine.current_interface();
  const int index = ui::ComboGetCurSel(interface_combo);
  if (!engine.SelectInterface(index)) {
    // Re-enters through the combo's "changed" signal; the nested run settles on item 0 as well.
    ui::ComboSetCurSel(interface_combo, 0);
    engine.SelectInterface(0);
  }
  if (engine.current_interface() != previous) OnRefresh();
}

int NET_CONFIG_DLG::GetSelectedDevice() {
  int position = device_list.GetFirstSelectedItemPosition();
  const int row = device_list.GetNextSelectedItem(position);
  return (row >= 0 && row < engine.device_count()) ? row : -1;
}

void NET_CONFIG_DLG::LoadPassword() {
  std::string text;
  ui::GetWindowText(password_entry, text);
  session_->SetPassword(text);
  WipeString(text);
}

bool NET_CONFIG_DLG::SendToDevice(int index, const DeviceRequest& request) {
  if (index < 0 || index >= engine.device_count()) return false;
  // The device's latest token: its replies count from now on, an earlier target's no longer.
  return session_->SetDevice(engine.device(index)) && session_->Send(request);
}

int NET_CONFIG_DLG::BeginDeviceCommand(const char* busy_text) {
  if (session_->TransferRunning()) {
    MessageBox(busy_text != nullptr ? busy_text : BUSY_TEXT, nullptr, ui::MB_OK);
    return -1;
  }
  LoadPassword();
  const int index = GetSelectedDevice();
  if (index < 0) {
    MessageBox(NO_SELECTION_TEXT, nullptr, ui::MB_OK);
    return -1;
  }
  ui::SetWindowText(result_entry, "");
  return index;
}

void NET_CONFIG_DLG::OnReadConfig() {
  if (session_->TransferRunning()) {
    MessageBox(BUSY_TEXT, nullptr, ui::MB_OK);
    return;
  }
  ui::SetWindowText(result_entry, "");
  LoadPassword();
  const int index = GetSelectedDevice();
  if (index < 0) return;
  SendToDevice(index, DeviceRequest::ReadConfig());
}

void NET_CONFIG_DLG::OnWriteConfig() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  std::uint8_t block[CONFIG_BLOCK_SIZE] = {};
  FillConfigBlock(block);
  SendToDevice(index, DeviceRequest::WriteConfig(block));
}

void NET_CONFIG_DLG::OnReboot() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  SendToDevice(index, DeviceRequest::Reboot());
}

void NET_CONFIG_DLG::OnEraseFirmware() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  if (MessageBox("擦除固件后设备将不可用！是否确定擦除？", "擦除固件", ui::MB_OKCANCEL) != ui::IDOK) return;
  // The box ran a nested loop: a transfer cannot have started (the window was blocked), and records
  // are only added or updated meanwhile, so index still names the same device.
  SendToDevice(index, DeviceRequest::EraseFirmware());
}

void NET_CONFIG_DLG::OnSetPassword() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  std::string password;
  std::string confirmation;
  ui::GetWindowText(new_password_entry, password);
  ui::GetWindowText(confirm_entry, confirmation);
  const char* problem = NewPasswordText(CheckNewPassword(password, confirmation));
  WipeString(confirmation);
  if (problem != nullptr) {
    WipeString(password);
    MessageBox(problem, nullptr, ui::MB_OK);
    return;
  }
  SendToDevice(index, DeviceRequest::WritePassword(password));
  WipeString(password);
}

void NET_CONFIG_DLG::OnBatch() {
  if (engine.device_count() == 0 || batch_window_ != nullptr) return;
  if (session_->TransferRunning()) {
    MessageBox(BUSY_TEXT, nullptr, ui::MB_OK);
    return;
  }
  // The batch talks to each device through a session of its own: the window's lets its device go.
  session_->ReleaseDevice();
  BatchDlg batch(*this);
  batch.DoModal(m_dialog != nullptr ? GTK_WINDOW(m_dialog) : nullptr);
}

std::shared_ptr<const FlashImage> NET_CONFIG_DLG::BatchImage(int* result) {
  NewFileImage();
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  *result = PlaceBatchFiles(cursor);
  return file_image_;
}

int NET_CONFIG_DLG::PlaceBatchFiles(std::uint32_t& cursor) {
  return BuildFileImage(cursor) < 0 ? PAGE_IMAGE_NO_PAGE : PAGE_IMAGE_READY;
}

void NET_CONFIG_DLG::OnWriteFile() {
  const int index = BeginDeviceCommand("已经处于写入文件当中，请稍后！");
  if (index < 0) return;

  NewFileImage();
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  if (BuildFileImage(cursor) < 0) return;
  if (!session_->SetDevice(engine.device(index))) return;
  session_->StartTransfer(file_image_);
}

// The image is made for a file write only: 352 KiB that a window which never writes files never touches.
FlashImage& NET_CONFIG_DLG::NewFileImage() {
  file_image_ = std::make_shared<FlashImage>();
  return *file_image_;
}

// From BuildFileImage overrides.
int NET_CONFIG_DLG::PlaceFile(int file_index, std::uint32_t& cursor, const std::uint8_t* bytes,
                              std::uint32_t length, bool add_terminator) {
  if (file_image_ == nullptr) NewFileImage();
  return file_image_->PlaceFile(file_index, cursor, bytes, length, add_terminator);
}
