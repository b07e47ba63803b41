// Single commands to the selected device. GUI thread only; the outcome arrives later through the
// receiver thread (OnPacketsQueued, OnBadReply).
#include <cstring>

#include "config/text_encoding.h"
#include "device/net_config_dlg.h"

namespace {

constexpr const char* BUSY_TEXT = "正在写入文件，请稍后！";
constexpr const char* NO_SELECTION_TEXT = "请先选中需要保存设置的设备！";

// Wipes a string's bytes before it is released: passwords pass through these temporaries.
void WipeString(std::string& text) {
  if (!text.empty()) SecureWipe(&text[0], text.size());
  text.clear();
}

}  // namespace

const char* NewPasswordProblem(const std::string& password, const std::string& confirmation) {
  if (password.size() != confirmation.size()) return "两次输入的密码不相同！";
  if (password.empty()) return nullptr;
  if (password != confirmation) return "两次输入的密码不相同！";
  // Counted in UTF-8 bytes, not characters.
  if (password.size() > 15) return "密码长度不能超过15！";
  return nullptr;
}

void NET_CONFIG_DLG::LoadPassword() {
  std::string text;
  ui::GetWindowText(password_entry, text);
  std::string device_text = ToGb18030(text.c_str());
  WipeString(text);
  password_buffer.Store(device_text.data(), std::strlen(device_text.c_str()));
  WipeString(device_text);
}

int NET_CONFIG_DLG::SendCommand(NetPacket& packet, int index) {
  if (index < 0 || index >= device_count) return -1;
  const DeviceRecord& record = devices[index];
  SetPacketTarget(&packet, record.mac, record.dev_token);
  // Written only while no transfer runs (every caller checked), so the receiver's acknowledgement
  // check never sees them change.
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    std::memcpy(target_mac, record.mac, sizeof target_mac);
    std::memcpy(target_token, record.dev_token, sizeof target_token);
    has_target = true;
  }
  return static_cast<int>(Send(packet));
}

int NET_CONFIG_DLG::BeginDeviceCommand() {
  if (write_in_progress.load(std::memory_order_acquire) != 0) {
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
  if (write_in_progress.load(std::memory_order_acquire) != 0) {
    MessageBox(BUSY_TEXT, nullptr, ui::MB_OK);
    return;
  }
  ui::SetWindowText(result_entry, "");
  LoadPassword();
  const int index = GetSelectedDevice();
  if (index < 0) return;
  NetPacket packet;
  BuildReadConfig(&packet);
  SendCommand(packet, index);
}

void NET_CONFIG_DLG::OnWriteConfig() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  NetPacket packet;
  BuildCommand(&packet, CMD_WRITE_CONFIG, 0);
  FillConfigBlock(packet.data);
  SendCommand(packet, index);
}

void NET_CONFIG_DLG::OnReboot() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  NetPacket packet;
  BuildReboot(&packet);
  SendCommand(packet, index);
}

void NET_CONFIG_DLG::OnEraseFirmware() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  NetPacket packet;
  BuildEraseFirmware(&packet);
  if (MessageBox("擦除固件后设备将不可用！是否确定擦除？", "擦除固件", ui::MB_OKCANCEL) != ui::IDOK) return;
  // The box ran a nested loop: a transfer cannot have started (the window was blocked), and records
  // are only added or updated meanwhile, so index still names the same device.
  SendCommand(packet, index);
}

void NET_CONFIG_DLG::OnSetPassword() {
  const int index = BeginDeviceCommand();
  if (index < 0) return;
  std::string password;
  std::string confirmation;
  ui::GetWindowText(new_password_entry, password);
  ui::GetWindowText(confirm_entry, confirmation);
  const char* problem = NewPasswordProblem(password, confirmation);
  WipeString(confirmation);
  if (problem != nullptr) {
    WipeString(password);
    MessageBox(problem, nullptr, ui::MB_OK);
    return;
  }
  std::string device_text = ToGb18030(password.c_str());
  WipeString(password);
  NetPacket packet;
  BuildTextBlock(&packet, BLOCK_PASSWORD, device_text.c_str(), std::strlen(device_text.c_str()));
  WipeString(device_text);
  SendCommand(packet, index);
}
