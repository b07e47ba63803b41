// SPDX-License-Identifier: GPL-3.0-or-later
// The commands on the selected device: password, read, write, reboot, erase, new password, the file
// write and its image; and the batch window over the table.
#include "window/net_config_dlg.h"

#include "base/secure_wipe.h"
#include "config/page_file.h"
#include "window/batch_dlg.h"
#include "window/question_words.h"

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
  const char* problem = NewPasswordWords(CheckNewPassword(password, confirmation));
  WipeString(confirmation);
  if (problem != nullptr) {
    WipeString(password);
    MessageBox(problem, nullptr, ui::MB_OK);
    return;
  }
  // No password at all lets anyone in: only when the user says so.
  if (password.empty() && MessageBox(EmptyPasswordQuestion(1).c_str(), nullptr, ui::MB_OKCANCEL) != ui::IDOK) return;
  SendToDevice(index, DeviceRequest::WritePassword(password));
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
