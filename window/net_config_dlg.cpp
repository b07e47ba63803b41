// SPDX-License-Identifier: GPL-3.0-or-later
// The window side of the engine: its start and stop, the search timer, the interfaces and their box.
#include "window/net_config_dlg.h"

#include <glib-unix.h>

#include "base/string_format.h"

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
      engine(product_id, DEVICE_TABLE_CAPACITY),
      session_(engine.OpenSession(SessionDelivery::DISPATCH)) {}

NET_CONFIG_DLG::~NET_CONFIG_DLG() { StopWorker(); }

int NET_CONFIG_DLG::OnInitDialog() {
  StopWatching();
  engine.Start();
  FillInterfaceBox();
  if (!store_path_.empty() && store_ == nullptr) {
    store_ = std::make_unique<WindowStore>(store_path_);
    store_->RecordRounds(engine);
  }

  device_list.InsertColumn(0, "别名", 0, 160, -1);
  device_list.InsertColumn(1, "IP", 0, 100, -1);
  device_list.InsertColumn(2, "MAC", 0, 120, -1);
  device_list.InsertColumn(3, "版本", 0, 50, -1);
  device_list.SetForegroundColumn(DEVICE_COLOR_COLUMN);
  row_presence_.clear();
  not_listed_shown_ = 0;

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
  // Devices left out of a full engine table come without an event.
  ShowListedNotice();
  // The round of the last search ends as the next one leaves.
  if (store_ != nullptr) store_->EndRound();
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

void NET_CONFIG_DLG::OnRefresh() {
  engine.ClearDevices();
  device_list.DeleteAllItems();
  row_presence_.clear();
  ShowListedNotice();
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

void NET_CONFIG_DLG::OnConfigReply(EngineEvent&) {}

int NET_CONFIG_DLG::FillConfigBlock(std::uint8_t*) { return -1; }

int NET_CONFIG_DLG::BuildFileImage(std::uint32_t&) { return 0; }

bool NET_CONFIG_DLG::ConfirmConfigWrite(int, const std::uint8_t*) { return true; }

bool NET_CONFIG_DLG::ConfirmFileWrite() { return true; }

bool NET_CONFIG_DLG::PageIsEmpty() { return false; }
