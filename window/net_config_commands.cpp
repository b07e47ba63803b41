// SPDX-License-Identifier: GPL-3.0-or-later
// The commands on the selected device: password, read, write, reboot, erase, new password, the file
// write and its image; and the batch window over the table.
#include "window/net_config_dlg.h"

#include "base/secure_wipe.h"
#include "base/string_format.h"
#include "config/page_file.h"
#include "window/batch_dlg.h"
#include "window/history_dlg.h"
#include "window/question_words.h"
#include "window/replace_dlg.h"

namespace {

constexpr const char* BUSY_TEXT = "正在写入文件，请稍后！";
constexpr const char* NO_SELECTION_TEXT = "请先选中需要保存设置的设备！";

}  // namespace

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

void NET_CONFIG_DLG::WhenRecorded(int index, const JournalRequest& change, DeviceCommand command,
                                  std::function<void(int index)> send) {
  if (index < 0 || index >= engine.device_count()) return;
  const DeviceRecord& record = engine.device(index);
  if (store_ == nullptr) {
    send(index);
    return;
  }
  const MacAddress mac = record.mac;
  // The GUI thread hands the entry over and goes on; the request leaves once the entry is in the file.
  store_->SessionRun().BeginThen(mac, record.ip, change,
                                 [this, mac, command, send = std::move(send)](EntryId entry, const StoreStatus& status) {
                                   if (m_closing) return;
                                   if (!status.ok()) {
                                     std::string text;
                                     StringFormat(text, "无法记录到设备历史：%s。未发送。",
                                                  StoreTroubleWords(status, store_->path()).c_str());
                                     MessageBox(text.c_str(), nullptr, ui::MB_OK);
                                     return;
                                   }
                                   // The table may have been refilled meanwhile: the device by its MAC.
                                   const int now = engine.FindDevice(mac);
                                   if (now < 0) {
                                     store_->SessionRun().Complete(entry, ReplyOutcome(CommandOutcome::NOT_SENT));
                                     return;
                                   }
                                   pending_ = PendingChange{entry, mac, command};
                                   send(now);
                                 });
}

void NET_CONFIG_DLG::SendRecorded(int index, const DeviceRequest& request, const JournalRequest& change) {
  WhenRecorded(index, change, request.command, [this, request](int now) {
    if (!SendToDevice(now, request) && store_ != nullptr) {
      store_->SessionRun().Complete(pending_.entry, ReplyOutcome(CommandOutcome::NOT_SENT));
      pending_ = PendingChange{};
    }
  });
}

void NET_CONFIG_DLG::CompleteChange(const EngineEvent& event) {
  if (store_ == nullptr || pending_.entry == 0 || event.mac != pending_.mac) return;
  JournalOutcome outcome;
  if (pending_.command == DeviceCommand::WRITE_FILES) {
    if (event.kind != EngineEventKind::TRANSFER_FINISHED && event.kind != EngineEventKind::TRANSFER_FAILED) return;
    TransferResult files;
    files.finished = event.kind == EngineEventKind::TRANSFER_FINISHED;
    files.done = event.done;
    files.total = event.total;
    outcome = FilesOutcome(files);
  } else {
    if (event.kind != EngineEventKind::COMMAND_DONE || event.command != pending_.command) return;
    outcome = ReplyOutcome(event.outcome);
  }
  store_->SessionRun().Complete(pending_.entry, outcome);
  pending_ = PendingChange{};
}

void NET_CONFIG_DLG::KeepConfigRead(const EngineEvent& event) {
  ConfigBlock block;
  std::memcpy(&block, event.config, sizeof block);
  read_blocks_[event.mac] = block;
  const int index = engine.FindDevice(event.mac);
  if (store_ != nullptr && index >= 0) KeepSnapshot(&store_->worker(), event.mac, engine.device(index).ip, block);
}

std::string NET_CONFIG_DLG::PageText() { return std::string(); }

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
  // The box runs a nested loop, as the erase's does: index still names the same device afterwards.
  if (!ConfirmConfigWrite(index, block)) return;
  ConfigBlock after;
  std::memcpy(&after, block, sizeof after);
  // Its "before" is the configuration last read from it, when this session read one.
  const auto read = read_blocks_.find(engine.device(index).mac);
  SendRecorded(index, DeviceRequest::WriteConfig(block),
               read != read_blocks_.end() ? ConfigRequest(read->second, after) : ConfigRequestUnread(after));
}

void NET_CONFIG_DLG::OnReboot() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  SendRecorded(index, DeviceRequest::Reboot(), RebootRequest());
}

void NET_CONFIG_DLG::OnEraseFirmware() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  if (MessageBox("擦除固件后设备将不可用！是否确定擦除？", "擦除固件", ui::MB_OKCANCEL) != ui::IDOK) return;
  // The box ran a nested loop: a transfer cannot have started (the window was blocked), and records
  // are only added or updated meanwhile, so index still names the same device.
  SendRecorded(index, DeviceRequest::EraseFirmware(), EraseRequest());
}

void NET_CONFIG_DLG::OnSetPassword() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  std::string password;
  std::string confirmation;
  ui::GetWindowText(new_password_entry, password);
  ui::GetWindowText(confirm_entry, confirmation);
  const char* problem = NewPasswordWords(CheckNewPassword(password, confirmation));
  WipeString(confirmation);
  if (problem != nullptr) {
    WipeString(password);
    MessageBox(problem, nullptr, ui::MB_OK);
    return;
  }
  // No password at all lets anyone in: only when the user says so.
  if (password.empty() && MessageBox(EmptyPasswordQuestion(1).c_str(), nullptr, ui::MB_OKCANCEL) != ui::IDOK) return;
  SendRecorded(index, DeviceRequest::WritePassword(password), PasswordRequest());
  WipeString(password);
}

bool WindowBatchOwner::SelectedMac(MacAddress* mac) {
  const int index = window_.GetSelectedDevice();
  if (index < 0) return false;
  *mac = window_.engine.device(index).mac;
  return true;
}

std::string WindowBatchOwner::PasswordText() {
  std::string text;
  ui::GetWindowText(window_.password_entry, text);
  return text;
}

void NET_CONFIG_DLG::OnBatch() {
  if (engine.device_count() == 0 || batch_open_) return;
  if (session_->TransferRunning()) {
    MessageBox(BUSY_TEXT, nullptr, ui::MB_OK);
    return;
  }
  // The batch talks to each device through a session of its own: the window's lets its device go.
  session_->ReleaseDevice();
  WindowBatchOwner owner(*this);
  BatchDlg batch(owner);
  batch_open_ = true;
  batch.DoModal(m_dialog != nullptr ? GTK_WINDOW(m_dialog) : nullptr);
  batch_open_ = false;
}

// The store's two dialogs over the device of a row: each opens only while nothing else holds the
// window's devices (a file write, a batch), and only with a store that can be used.
namespace {

bool StoreDialogMayOpen(NET_CONFIG_DLG& window, int index, bool transfer_running) {
  if (index < 0 || index >= window.engine.device_count() || window.store() == nullptr) return false;
  if (transfer_running) {
    window.MessageBox(BUSY_TEXT, nullptr, ui::MB_OK);
    return false;
  }
  if (const std::string trouble = window.store()->Trouble(); !trouble.empty()) {
    window.MessageBox(trouble.c_str(), nullptr, ui::MB_OK);
    return false;
  }
  return true;
}

}  // namespace

void NET_CONFIG_DLG::OnDeviceHistory(int index) {
  if (!StoreDialogMayOpen(*this, index, session_->TransferRunning())) return;
  // A restore talks to the device through a session of its own.
  session_->ReleaseDevice();
  WindowBatchOwner owner(*this);
  HistoryDlg history(owner, engine.device(index));
  history.DoModal(m_dialog != nullptr ? GTK_WINDOW(m_dialog) : nullptr);
}

void NET_CONFIG_DLG::OnReplaceDevice(int index) {
  if (!StoreDialogMayOpen(*this, index, session_->TransferRunning())) return;
  session_->ReleaseDevice();
  WindowBatchOwner owner(*this);
  ReplaceDlg replace(owner, engine.device(index));
  replace.DoModal(m_dialog != nullptr ? GTK_WINDOW(m_dialog) : nullptr);
}

std::shared_ptr<const FlashImage> NET_CONFIG_DLG::PageImage(PageImageResult* result) {
  NewFileImage();
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  *result = BuildFileImage(cursor) < 0 ? PAGE_IMAGE_NO_PAGE : PAGE_IMAGE_READY;
  return *result == PAGE_IMAGE_READY ? file_image_ : nullptr;
}

void NET_CONFIG_DLG::OnWriteFile() {
  const int index = BeginDeviceCommand("已经处于写入文件当中，请稍后！");
  if (index < 0) return;

  NewFileImage();
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  if (BuildFileImage(cursor) < 0) return;
  if (!ConfirmFileWrite()) return;
  WhenRecorded(index, FilesRequest(PageText()), DeviceCommand::WRITE_FILES, [this, image = file_image_](int now) {
    // Another write may have begun while the entry was written.
    const bool started =
        !session_->TransferRunning() && session_->SetDevice(engine.device(now)) && session_->StartTransfer(image);
    if (!started && store_ != nullptr) {
      store_->SessionRun().Complete(pending_.entry, ReplyOutcome(CommandOutcome::NOT_SENT));
      pending_ = PendingChange{};
    }
  });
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
