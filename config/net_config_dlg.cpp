/*
 * Connects the dialog's controls to a device engine. Button handlers check that no transfer runs,
 * load the password, find the selected device and then hand the engine a command or a file image.
 * Results come back as queued events: the engine's descriptor wakes the main loop, OnPacketsQueued
 * dispatches the queue, and OnEngineEvent updates the list or the result line. List rows and
 * engine device records share one index, so both must be cleared together. The engine is started
 * in OnInitDialog, and the watch on its descriptor has to be gone before the dialog is destroyed.
 */
#include "config/net_config_dlg.h"

#include <glib-unix.h>

#include <cstdio>
#include <cstring>

#include "base/string_format.h"
#include "base/text_encoding.h"
#include "net/seal.h"

namespace {

constexpr const char* BUSY_TEXT = "正在写入文件，请稍后！";
constexpr const char* NO_SELECTION_TEXT = "请先选中需要保存设置的设备！";

// Wipes a string's bytes before it is released: passwords pass through these temporaries.
void WipeString(std::string& text) {
  // clear() alone would only reset the length and leave the password in the buffer. The empty case
  // is skipped, as there is nothing to wipe.
  if (!text.empty()) SecureWipe(&text[0], text.size());
  text.clear();
}

// Null means the password is acceptable; OnSetPassword relies on that to tell a refusal from
// success.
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
  // A total of 0 counts as finished, which also keeps the division below from dividing by zero.
  if (progress.total == 0 || progress.done == progress.total) return "写入完成";
  // Computed in single precision, then widened for the format.
  const float percent = static_cast<float>(progress.done) / static_cast<float>(progress.total) * 100.0f;
  std::string text;
  // Rounded to whole percent: 1 of 3 shows 33%, and 999 of 1000 already shows 100% although the
  // finished text has not appeared yet.
  StringFormat(text, "已写入 %2.0f%%", static_cast<double>(percent));
  return text;
}

NET_CONFIG_DLG::NET_CONFIG_DLG(const char* title, int width, int height, const char* product_id)
    : ui::CDialog(title, width, height), engine(product_id) {}

// The event source holds a raw pointer to this object, so it must be removed before the object
// goes away.
NET_CONFIG_DLG::~NET_CONFIG_DLG() { StopWorker(); }

// GUI thread.
int NET_CONFIG_DLG::OnInitDialog() {
  // Drops a watch left from an earlier run, so that two sources never serve the same dialog.
  StopWatchingEngine();
  engine.Start();
  // Items are added in the engine's order, because OnInterfaceChanged passes the combo index
  // straight to SelectInterface.
  for (const InterfaceAddress& item : engine.Interfaces()->items) {
    ui::ComboAddString(interface_combo, InterfaceItemText(item).c_str());
  }
  ui::ComboSetCurSel(interface_combo, 0);

  device_list.InsertColumn(0, "别名", 0, 160, -1);
  device_list.InsertColumn(1, "IP", 0, 100, -1);
  device_list.InsertColumn(2, "MAC", 0, 120, -1);
  device_list.InsertColumn(3, "版本", 0, 50, -1);

  // The engine's events arrive through the main loop, on this thread; the source dies with the run.
  engine_watch_ = g_unix_fd_add(engine.event_fd(), G_IO_IN, &NET_CONFIG_DLG::OnEngineReadable, this);

  // One search per second; devices that answer appear in the list through DEVICE_CHANGED events.
  SetTimer(TIMER_SEARCH, 1000);
  return 1;
}

// GUI thread: the search broadcast, also while a transfer runs.
void NET_CONFIG_DLG::OnTimer(std::uint64_t id) {
  if (id != TIMER_SEARCH) return;
  engine.Search();
}

void NET_CONFIG_DLG::OnCancel() {
  // Stopped before the base class closes the dialog, so no engine event arrives during closing.
  StopWorker();
  ui::CDialog::OnCancel();
}

// GUI thread only.
void NET_CONFIG_DLG::StopWorker() {
  // The watch goes first, so the main loop no longer polls the engine's descriptor once the engine
  // stops.
  StopWatchingEngine();
  engine.Stop();
}

void NET_CONFIG_DLG::StopWatchingEngine() {
  // An id of 0 means no watch, which makes repeated calls harmless: OnCancel and the destructor
  // may both get here.
  if (engine_watch_ != 0) {
    g_source_remove(engine_watch_);
    engine_watch_ = 0;
  }
}

// GUI thread, from the main loop.
gboolean NET_CONFIG_DLG::OnEngineReadable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<NET_CONFIG_DLG*>(data);
  if (self->m_closing) {
    // Nothing is shown once the run has ended; the descriptor would stay readable, so the watch goes.
    self->engine_watch_ = 0;
    // Returning this destroys the source. The id is cleared beforehand, or StopWatchingEngine
    // would later hand GLib an id that no longer exists.
    return G_SOURCE_REMOVE;
  }
  self->OnPacketsQueued(0, 0);
  return G_SOURCE_CONTINUE;
}

// Message route to the same handlers that OnEngineEvent calls directly; other messages return 0.
std::int64_t NET_CONFIG_DLG::WindowProc(std::int32_t message, std::uint64_t wParam, std::uint64_t lParam) {
  switch (message) {
    case WM_NET_PROGRESS:
      return OnWriteProgress(wParam, lParam);
    case WM_NET_BADREPLY:
      return OnBadReply(wParam, lParam);
    case WM_NET_PACKET:
      return OnPacketsQueued(wParam, lParam);
    default:
      return 0;
  }
}

void NET_CONFIG_DLG::OnConfigReply(NetPacket&) {}

int NET_CONFIG_DLG::FillConfigBlock(std::uint8_t*) { return -1; }

int NET_CONFIG_DLG::BuildFileImage(std::uint32_t&) { return 0; }

// GUI thread: drains everything the engine has queued, in arrival order.
int NET_CONFIG_DLG::OnPacketsQueued(std::uint64_t, std::uint64_t) {
  // Dispatch calls back into OnEngineEvent on this object for the queued events.
  engine.Dispatch(*this);
  return 0;
}

// GUI thread.
void NET_CONFIG_DLG::OnEngineEvent(EngineEvent& event) {
  switch (event.kind) {
    case EngineEventKind::DEVICE_CHANGED:
      ShowDevice(event);
      break;
    case EngineEventKind::CONFIG_RECEIVED:
      OnConfigReply(event.packet);
      break;
    case EngineEventKind::COMMAND_REPLY:
      // Only REFUSED is shown as a failure; every other outcome reads as success.
      ui::SetWindowText(result_entry,
                        event.outcome == CommandOutcome::REFUSED ? "操作失败，可能密码错误" : "操作成功");
      break;
    case EngineEventKind::BAD_REPLY:
      OnBadReply(event.cmd, event.param);
      break;
    case EngineEventKind::TRANSFER_PROGRESS:
    case EngineEventKind::TRANSFER_FINISHED:
      OnWriteProgress(0, 0);
      break;
    case EngineEventKind::TRANSFER_FAILED:
      // Any nonzero second argument makes OnWriteProgress show the failure text instead of asking
      // the engine for its progress.
      OnWriteProgress(0, static_cast<std::uint64_t>(-1));
      break;
  }
}

// GUI thread. Only cells whose text changed are written: an unchanged device answers every second.
void NET_CONFIG_DLG::ShowDevice(const EngineEvent& event) {
  const int row = event.device;
  const DeviceRecord& record = engine.device(row);
  // The row must exist before its cells are written, and it is inserted at the record's own index
  // to keep list and engine aligned.
  if (event.added) device_list.InsertItem(row, "");
  if (event.changed & CELL_MAC) device_list.SetItemText(row, 2, DeviceMacText(record).c_str());
  if (event.changed & CELL_IP) device_list.SetItemText(row, 1, record.ip.c_str());
  if (event.changed & CELL_ALIAS) device_list.SetItemText(row, 0, record.alias.c_str());
  if (event.changed & CELL_VERSION) device_list.SetItemText(row, 3, DeviceVersionText(record).c_str());
}

// GUI thread.
int NET_CONFIG_DLG::OnBadReply(std::uint64_t wParam, std::uint64_t lParam) {
  // The acknowledgement of a new password is sealed under that password, which we do not hold yet.
  if (wParam == REPLY_WRITE_BLOCK && lParam == BLOCK_PASSWORD) {
    ui::SetWindowText(result_entry, "密码修改成功!");
  } else {
    ui::SetWindowText(result_entry, "接收数据失败!");
  }
  return 0;
}

// GUI thread.
int NET_CONFIG_DLG::OnWriteProgress(std::uint64_t, std::uint64_t lParam) {
  if (lParam != 0) {
    ui::SetWindowText(result_entry, "写入失败");
    return 0;
  }
  // The figures are read from the engine at this moment, not taken from the event, so a late event
  // shows the current state.
  ui::SetWindowText(result_entry, ProgressText(engine.transfer().Progress()).c_str());
  return 0;
}

void NET_CONFIG_DLG::OnRefresh() {
  // Records and rows go together: clearing only one would make a selected row name the wrong
  // device.
  engine.ClearDevices();
  device_list.DeleteAllItems();
}

void NET_CONFIG_DLG::OnInterfaceChanged() {
  // Taken before any selection, so the comparison at the end sees the net change, including a
  // fallback to item 0.
  const int previous = engine.current_interface();
  const int index = ui::ComboGetCurSel(interface_combo);
  if (!engine.SelectInterface(index)) {
    // Re-enters through the combo's "changed" signal; the nested run settles on item 0 as well.
    ui::ComboSetCurSel(interface_combo, 0);
    engine.SelectInterface(0);
  }
  // Devices found through the former interface are dropped; choosing the same one again keeps the
  // list.
  if (engine.current_interface() != previous) OnRefresh();
}

int NET_CONFIG_DLG::GetSelectedDevice() {
  int position = device_list.GetFirstSelectedItemPosition();
  const int row = device_list.GetNextSelectedItem(position);
  // The row is also the engine's device index; anything outside the current records becomes -1,
  // which callers treat as no selection.
  return (row >= 0 && row < engine.device_count()) ? row : -1;
}

// Reads the entry afresh before a command, so the engine holds what is typed now. Both the UTF-8
// text and its GB18030 form are wiped once they have been used.
void NET_CONFIG_DLG::LoadPassword() {
  std::string text;
  ui::GetWindowText(password_entry, text);
  std::string device_text = ToGb18030(text.c_str());
  WipeString(text);
  engine.SetPassword(device_text.data(), std::strlen(device_text.c_str()));
  WipeString(device_text);
}

int NET_CONFIG_DLG::SendCommand(NetPacket& packet, int index) {
  return static_cast<int>(engine.SendCommand(packet, index));
}

// Common start of the device commands: refuses during a transfer, loads the password, requires a
// selection and clears the old result. Returns the device index, or -1 after telling the user why,
// so callers just return.
int NET_CONFIG_DLG::BeginDeviceCommand() {
  if (engine.TransferRunning()) {
    MessageBox(BUSY_TEXT, nullptr, ui::MB_OK);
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
  if (engine.TransferRunning()) {
    MessageBox(BUSY_TEXT, nullptr, ui::MB_OK);
    return;
  }
  ui::SetWindowText(result_entry, "");
  LoadPassword();
  const int index = GetSelectedDevice();
  // Unlike BeginDeviceCommand, a missing selection ends quietly here, with the result line already
  // cleared.
  if (index < 0) return;
  engine.ReadConfig(index);
}

void NET_CONFIG_DLG::OnWriteConfig() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  NetPacket packet;
  BuildCommand(&packet, CMD_WRITE_CONFIG, 0);
  // A derived dialog supplies the payload by overriding FillConfigBlock; it writes directly into
  // the packet's data.
  FillConfigBlock(packet.data);
  SendCommand(packet, index);
}

void NET_CONFIG_DLG::OnReboot() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  engine.Reboot(index);
}

void NET_CONFIG_DLG::OnEraseFirmware() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  // Asked after the checks, so the question appears only when a device is selected. Any answer but
  // IDOK sends nothing.
  if (MessageBox("擦除固件后设备将不可用！是否确定擦除？", "擦除固件", ui::MB_OKCANCEL) != ui::IDOK) return;
  // The box ran a nested loop: a transfer cannot have started (the window was blocked), and records
  // are only added or updated meanwhile, so index still names the same device.
  engine.EraseFirmware(index);
}

void NET_CONFIG_DLG::OnSetPassword() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  std::string password;
  std::string confirmation;
  ui::GetWindowText(new_password_entry, password);
  ui::GetWindowText(confirm_entry, confirmation);
  const char* problem = NewPasswordText(CheckNewPassword(password, confirmation));
  // The confirmation is needed only for the check, so it is wiped on every path.
  WipeString(confirmation);
  if (problem != nullptr) {
    // Wiped before the box opens, because the password would otherwise stay in memory for as long
    // as the user leaves the box up.
    WipeString(password);
    MessageBox(problem, nullptr, ui::MB_OK);
    return;
  }
  std::string device_text = ToGb18030(password.c_str());
  WipeString(password);
  // The acknowledgement may arrive as BAD_REPLY, which OnBadReply turns into the success text for
  // this command.
  engine.WriteDevicePassword(index, device_text);
  WipeString(device_text);
}

// GUI thread.
void NET_CONFIG_DLG::OnWriteFile() {
  if (engine.TransferRunning()) {
    MessageBox("已经处于写入文件当中，请稍后！", nullptr, ui::MB_OK);
    return;
  }
  LoadPassword();
  const int index = GetSelectedDevice();
  if (index < 0) {
    MessageBox(NO_SELECTION_TEXT, nullptr, ui::MB_OK);
    return;
  }
  ui::SetWindowText(result_entry, "");

  // The image is rebuilt for each transfer; clearing it first keeps files of the previous one out.
  engine.transfer().ClearImage();
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  // The override places its files through PlaceFile, which moves the cursor by reference; a
  // negative result ends here, before anything is sent.
  if (BuildFileImage(cursor) < 0) return;
  engine.StartTransfer(index);
}

// GUI thread, from BuildFileImage overrides.
int NET_CONFIG_DLG::PlaceFile(int file_index, std::uint32_t& cursor, const std::uint8_t* bytes,
                              std::uint32_t length, bool add_terminator) {
  return engine.transfer().PlaceFile(file_index, cursor, bytes, length, add_terminator);
}
