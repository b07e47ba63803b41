// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/command_session.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "base/secure_wipe.h"
#include "base/text_encoding.h"
#include "device/event_queue.h"

namespace {

// How a command travels: its code, its parameter, and whether the reply's parameter tells it apart.
struct Wire {
  std::uint16_t cmd;
  std::uint16_t param;
  bool match_param;
};

Wire WireOf(DeviceCommand command) {
  switch (command) {
    case DeviceCommand::READ_CONFIG:
      return {CMD_READ_CONFIG, PARAM_READ_CONFIG, false};
    case DeviceCommand::WRITE_CONFIG:
      return {CMD_WRITE_CONFIG, 0, false};
    case DeviceCommand::REBOOT:
      return {CMD_CONTROL, PARAM_REBOOT, true};
    case DeviceCommand::ERASE_FIRMWARE:
      return {CMD_CONTROL, PARAM_ERASE_FIRMWARE, true};
    case DeviceCommand::WRITE_URI:
      return {CMD_WRITE_BLOCK, BLOCK_URI, true};
    case DeviceCommand::WRITE_PASSWORD:
      return {CMD_WRITE_BLOCK, BLOCK_PASSWORD, true};
    case DeviceCommand::WRITE_FILES:
      break;
  }
  return {CMD_WRITE_BLOCK, 0, false};
}

using Clock = std::chrono::steady_clock;

}  // namespace

NewPasswordCheck CheckNewPassword(const std::string& password, const std::string& confirmation) {
  if (password.size() != confirmation.size()) return NewPasswordCheck::MISMATCH;
  if (password.empty()) return NewPasswordCheck::OK;
  if (password != confirmation) return NewPasswordCheck::MISMATCH;
  // Counted in UTF-8 bytes, not characters.
  if (password.size() > NEW_PASSWORD_MAX_BYTES) return NewPasswordCheck::TOO_LONG;
  return NewPasswordCheck::OK;
}

std::size_t DeviceTextBytes(const std::string& utf8) {
  std::string device_text = ToGb18030(utf8.c_str());
  const std::size_t bytes = std::strlen(device_text.c_str());
  WipeString(device_text);
  return bytes;
}

DeviceRequest DeviceRequest::ReadConfig() { return DeviceRequest(); }

DeviceRequest DeviceRequest::WriteConfig(const std::uint8_t config[CONFIG_BLOCK_SIZE]) {
  DeviceRequest request;
  request.command = DeviceCommand::WRITE_CONFIG;
  std::memcpy(request.config, config, CONFIG_BLOCK_SIZE);
  return request;
}

DeviceRequest DeviceRequest::Reboot() {
  DeviceRequest request;
  request.command = DeviceCommand::REBOOT;
  return request;
}

DeviceRequest DeviceRequest::EraseFirmware() {
  DeviceRequest request;
  request.command = DeviceCommand::ERASE_FIRMWARE;
  return request;
}

DeviceRequest DeviceRequest::WriteUri(const std::string& uri) {
  DeviceRequest request;
  request.command = DeviceCommand::WRITE_URI;
  request.text = uri;
  return request;
}

DeviceRequest DeviceRequest::WritePassword(const std::string& password) {
  DeviceRequest request;
  request.command = DeviceCommand::WRITE_PASSWORD;
  request.text = password;
  return request;
}

DeviceRequest::~DeviceRequest() { WipeString(text); }

bool IsRepeatable(DeviceCommand command) {
  return command == DeviceCommand::READ_CONFIG || command == DeviceCommand::WRITE_CONFIG ||
         command == DeviceCommand::WRITE_URI;
}

CommandSession::CommandSession(std::uint32_t id, SessionDelivery delivery, SessionLinks links)
    : id_(id), delivery_(delivery), links_(std::move(links)) {}

CommandSession::~CommandSession() = default;

bool CommandSession::SetDevice(const DeviceRecord& device, int interface) {
  return SetDevice(device.mac, device.dev_token, interface);
}

bool CommandSession::SetDevice(const MacAddress& mac, const DeviceToken& token, int interface) {
  // The transfer's acknowledgements are told apart by the device it writes to.
  if (transfer_.Running()) return false;
  if (links_.claim && !links_.claim(id_, mac)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!has_device_ || mac_ != mac || token_ != token) in_flight_.active = false;
  mac_ = mac;
  token_ = token;
  interface_ = interface;
  has_device_ = true;
  return true;
}

bool CommandSession::ReleaseDevice() {
  if (transfer_.Running()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    has_device_ = false;
    in_flight_.active = false;
  }
  if (links_.release) links_.release(id_);
  return true;
}

bool CommandSession::has_device() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return has_device_;
}

void CommandSession::SetPassword(const std::string& utf8) {
  std::string device_text = ToGb18030(utf8.c_str());
  password_.Store(device_text.data(), std::strlen(device_text.c_str()));
  WipeString(device_text);
}

bool CommandSession::Send(const DeviceRequest& request) { return SendRequest(request, false); }

bool CommandSession::SendRequest(const DeviceRequest& request, bool again) {
  // Files go through StartTransfer.
  if (transfer_.Running() || request.command == DeviceCommand::WRITE_FILES) return false;
  const Wire wire = WireOf(request.command);
  NetPacket packet;
  std::string device_text;
  switch (request.command) {
    case DeviceCommand::READ_CONFIG:
      BuildReadConfig(&packet);
      break;
    case DeviceCommand::WRITE_CONFIG:
      BuildWriteConfig(&packet, request.config);
      break;
    case DeviceCommand::REBOOT:
      BuildReboot(&packet);
      break;
    case DeviceCommand::ERASE_FIRMWARE:
      BuildEraseFirmware(&packet);
      break;
    case DeviceCommand::WRITE_URI:
    case DeviceCommand::WRITE_PASSWORD:
      device_text = ToGb18030(request.text.c_str());
      BuildTextBlock(&packet, wire.param, device_text.c_str(), std::strlen(device_text.c_str()));
      break;
    case DeviceCommand::WRITE_FILES:
      return false;
  }
  int interface = INTERFACE_IN_USE;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_device_) {
      WipeString(device_text);
      return false;
    }
    SetPacketTarget(&packet, mac_.data(), token_.data());
    interface = interface_;
    if (again) {
      // The same command once more; the answer to either copy ends it, and once one has come there is
      // nothing left to send.
      if (!in_flight_.active) {
        WipeString(device_text);
        return true;
      }
      ++in_flight_.copies;
    } else {
      // The new command replaces the one in flight before it leaves, so that no answer to the earlier
      // one can pass for its answer.
      in_flight_.active = true;
      ++in_flight_.generation;
      in_flight_.command = request.command;
      in_flight_.cmd = wire.cmd;
      in_flight_.param = wire.param;
      in_flight_.match_param = wire.match_param;
      in_flight_.copies = 1;
      // What answered an earlier command answers nothing any more.
      for (auto it = mailbox_.begin(); it != mailbox_.end();) {
        it = it->kind == EngineEventKind::COMMAND_DONE ? mailbox_.erase(it) : it + 1;
      }
    }
  }
  // The device seals its acknowledgement under the password it was just given.
  if (request.command == DeviceCommand::WRITE_PASSWORD) {
    new_password_.Store(device_text.data(), std::strlen(device_text.c_str()));
  } else {
    new_password_.Clear();
  }
  WipeString(device_text);
  const long sent = links_.send(packet, password_, interface);
  SecureWipe(packet.data, sizeof packet.data);
  if (sent < 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_.active = false;
    return false;
  }
  return true;
}

CommandOutcome CommandSession::Run(const DeviceRequest& request, int timeout_ms, EngineEvent* done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mailbox_.clear();
  }
  if (!Send(request)) return CommandOutcome::NOT_SENT;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Clock::time_point next_send = Clock::now() + std::chrono::milliseconds(RESEND_SILENCE_MS);
  const bool repeat = IsRepeatable(request.command);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!mailbox_.empty()) {
      EngineEvent event = mailbox_.front();
      mailbox_.pop_front();
      if (event.kind != EngineEventKind::COMMAND_DONE) continue;
      if (done != nullptr) *done = event;
      return event.outcome;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      in_flight_.active = false;
      return CommandOutcome::NO_REPLY;
    }
    if (repeat && now >= next_send) {
      lock.unlock();
      SendRequest(request, true);
      lock.lock();
      next_send += std::chrono::milliseconds(RESEND_SILENCE_MS);
      continue;
    }
    changed_.wait_until(lock, repeat && next_send < deadline ? next_send : deadline);
  }
}

bool CommandSession::StartTransfer(std::shared_ptr<const FlashImage> image) {
  if (transfer_.Running()) return false;
  MacAddress mac;
  DeviceToken token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_device_) return false;
    in_flight_.active = false;
    ++in_flight_.generation;
    mac = mac_;
    token = token_;
    // Blocks leave where the commands do; fixed while the transfer runs (SetDevice waits for its end).
    transfer_interface_.store(interface_);
  }
  new_password_.Clear();
  transfer_.Start(std::move(image), mac.data(), token.data());
  if (links_.transfer_started) links_.transfer_started(id_);
  // The first block leaves now rather than at the end of the receiver's current wait.
  if (links_.wake_receiver) links_.wake_receiver();
  return true;
}

bool CommandSession::WaitEvent(EngineEvent& event, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ready = [this] { return !mailbox_.empty(); };
  if (timeout_ms < 0) {
    changed_.wait(lock, ready);
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return false;
  }
  event = mailbox_.front();
  mailbox_.pop_front();
  return true;
}

// Receiver thread.
bool CommandSession::Owns(const NetPacket& packet) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return has_device_ && std::memcmp(packet.dev_mac, mac_.data(), mac_.size()) == 0 &&
         std::memcmp(packet.dev_token, token_.data(), token_.size()) == 0;
}

// Receiver thread.
void CommandSession::SendBlock(NetPacket& packet) { links_.send(packet, password_, transfer_interface_.load()); }

// Receiver thread.
std::int64_t CommandSession::DriveTransfer() {
  if (!transfer_.Running()) return -1;
  ReportStep(transfer_.Drive([this](NetPacket& packet) { SendBlock(packet); }));
  return transfer_.NextDriveMs();
}

// Receiver thread.
void CommandSession::OnReply(NetPacket& packet, bool refusal) {
  const std::uint16_t code = static_cast<std::uint16_t>(PacketCmd(packet) & ~(REPLY_FLAG | ERROR_FLAG));
  const std::uint16_t param = PacketParam(packet);

  if (transfer_.Running()) {
    // Only the transfer is asked anything while it runs.
    if (code != CMD_WRITE_BLOCK) return;
    if (refusal) {
      Report(EngineEventKind::TRANSFER_REPLY, CommandOutcome::REFUSED);
    } else if (OpenPacket(&packet, &password_) != 0) {
      Report(EngineEventKind::TRANSFER_REPLY, CommandOutcome::BAD_REPLY);
    } else {
      ReportStep(transfer_.OnAcknowledgement(packet, [this](NetPacket& block) { SendBlock(block); }));
    }
    return;
  }

  InFlight asked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The answer to a copy of a command answered already: it answers nothing asked now.
    const auto stray = stray_answers_.find({code, param});
    if (stray != stray_answers_.end()) {
      if (--stray->second == 0) stray_answers_.erase(stray);
      return;
    }
    asked = in_flight_;
  }
  if (!asked.active || code != asked.cmd || (asked.match_param && param != asked.param)) return;

  CommandOutcome outcome = CommandOutcome::REFUSED;
  if (!refusal) {
    // Opening decrypts in place; a second try needs the datagram as it came.
    NetPacket received = packet;
    if (OpenPacket(&packet, &password_) == 0) {
      outcome = asked.command == DeviceCommand::READ_CONFIG ? CommandOutcome::CONFIG_RECEIVED
                                                            : CommandOutcome::ACCEPTED;
    } else if (asked.command == DeviceCommand::WRITE_PASSWORD && OpenPacket(&received, &new_password_) == 0) {
      outcome = CommandOutcome::PASSWORD_CHANGED;
    } else {
      outcome = CommandOutcome::BAD_REPLY;
    }
    SecureWipe(received.data, sizeof received.data);
  }
  EngineEvent event = MakeEvent(EngineEventKind::COMMAND_DONE, outcome, asked.command,
                                outcome == CommandOutcome::CONFIG_RECEIVED ? packet.data : nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Answered once: a repeated reply answers nothing still asked, and a command sent meanwhile is
    // not this reply's. Judged and posted under one lock, so that no command can leave in between
    // and find this outcome waiting as if it were its own.
    if (!in_flight_.active || in_flight_.generation != asked.generation) return;
    in_flight_.active = false;
    // Each copy sent may still be answered.
    if (in_flight_.copies > 1) stray_answers_[{code, param}] += in_flight_.copies - 1;
    event.mac = mac_;
    if (delivery_ == SessionDelivery::WAIT) mailbox_.push_back(event);
  }
  if (asked.command == DeviceCommand::WRITE_PASSWORD) new_password_.Clear();
  if (delivery_ == SessionDelivery::WAIT) {
    changed_.notify_all();
  } else {
    PushToOwner(event);
  }
}

// Receiver thread.
void CommandSession::ReportStep(TransferStep step) {
  switch (step) {
    case TransferStep::NONE:
      break;
    case TransferStep::PROGRESS:
      Report(EngineEventKind::TRANSFER_PROGRESS, CommandOutcome::ACCEPTED);
      break;
    case TransferStep::FINISHED:
      Report(EngineEventKind::TRANSFER_FINISHED, CommandOutcome::ACCEPTED);
      break;
    case TransferStep::FAILED:
      Report(EngineEventKind::TRANSFER_FAILED, CommandOutcome::NO_REPLY);
      break;
  }
}

// Receiver thread.
EngineEvent CommandSession::MakeEvent(EngineEventKind kind, CommandOutcome outcome, DeviceCommand command,
                                      const std::uint8_t* config) const {
  EngineEvent event;
  event.kind = kind;
  event.session = id_;
  event.command = command;
  event.outcome = outcome;
  if (config != nullptr) std::memcpy(event.config, config, CONFIG_BLOCK_SIZE);
  return event;
}

// Receiver thread: a DISPATCH session's event into the engine's hand-off. Progress is counted when the
// owner takes it.
void CommandSession::PushToOwner(const EngineEvent& event) {
  if (links_.queue == nullptr) return;
  QueuedItem item{};
  item.kind = QueuedKind::SESSION;
  item.session = id_;
  item.event = event.kind;
  item.command = event.command;
  item.outcome = event.outcome;
  std::memcpy(item.packet.dev_mac, event.mac.data(), event.mac.size());
  if (event.kind == EngineEventKind::COMMAND_DONE && event.outcome == CommandOutcome::CONFIG_RECEIVED) {
    std::memcpy(item.packet.data, event.config, CONFIG_BLOCK_SIZE);
  }
  links_.queue->PushSession(item);
}

// Receiver thread: a transfer's event, to the owner (DISPATCH) or the driver (WAIT).
void CommandSession::Report(EngineEventKind kind, CommandOutcome outcome) {
  // The driver of a WAIT session reads the progress itself; waking it for each block would cost a
  // thread switch per block.
  if (delivery_ == SessionDelivery::WAIT && kind == EngineEventKind::TRANSFER_PROGRESS) return;
  EngineEvent event = MakeEvent(kind, outcome, DeviceCommand::WRITE_FILES, nullptr);
  const BlockProgress progress = transfer_.Progress();
  event.done = progress.done;
  event.total = progress.total;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    event.mac = mac_;
    if (delivery_ == SessionDelivery::WAIT) {
      // Notes that say nothing new merge with the one before, so the mailbox stays small whoever
      // floods it: a repeated refusal or unreadable echo repeats itself.
      EngineEvent* last = mailbox_.empty() ? nullptr : &mailbox_.back();
      const bool same_reply = last != nullptr && kind == EngineEventKind::TRANSFER_REPLY && last->kind == kind &&
                              last->outcome == outcome;
      if (same_reply) {
        *last = event;
      } else {
        mailbox_.push_back(event);
      }
    }
  }
  if (delivery_ == SessionDelivery::WAIT) {
    changed_.notify_all();
  } else {
    PushToOwner(event);
  }
}
