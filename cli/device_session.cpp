#include "cli/device_session.h"

#include <algorithm>
#include <cstring>

#include "base/text_encoding.h"
#include "net/seal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SEARCH_INTERVAL_MS = 1000;
// A command that can be repeated without harm is sent again after this much silence.
constexpr int RESEND_MS = 1000;
// The transfer gives up by itself after 7 s of silence; this only guards against waiting forever.
constexpr int TRANSFER_GUARD_MS = 30000;

int MillisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

DeviceSession::DeviceSession() : engine_(std::make_unique<DeviceEngine>(PRODUCT_ID)) {}

DeviceSession::~DeviceSession() { engine_->Stop(); }

bool DeviceSession::Start(const std::string& interface, std::string* error) {
  if (!engine_->Start()) {
    *error = "cannot start listening for replies";
    return false;
  }
  items_.clear();
  const auto set = engine_->Interfaces();
  std::string known;
  for (const InterfaceAddress& item : set->items) {
    if (set->fds[item.index] == -1) continue;
    if (interface.empty() || item.name == interface || item.address == interface) items_.push_back(item.index);
    known += (known.empty() ? "" : ", ") + (item.name.empty() ? std::string("any") : item.name) + " " + item.address;
  }
  if (items_.empty()) {
    *error = interface.empty() ? std::string("no socket could be opened")
                               : "no usable IPv4 interface is named or has the address \"" + interface +
                                     "\" (usable: " + (known.empty() ? "none" : known) + ")";
    return false;
  }
  return true;
}

std::string DeviceSession::InterfaceName(int item) const {
  const auto set = engine_->Interfaces();
  if (item < 0 || static_cast<size_t>(item) >= set->items.size()) return "";
  const std::string& name = set->items[static_cast<size_t>(item)].name;
  return name.empty() ? "any" : name;
}

void DeviceSession::SetPassword(const std::string& password) {
  std::string device_text = ToGb18030(password.c_str());
  engine_->SetPassword(device_text.data(), std::strlen(device_text.c_str()));
  if (!device_text.empty()) SecureWipe(&device_text[0], device_text.size());
}

bool DeviceSession::Search(int timeout_ms, const std::function<bool()>& done) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Clock::time_point next_search = Clock::now();
  for (;;) {
    if (Clock::now() >= next_search) {
      for (int item : items_) engine_->Search(item);
      next_search += std::chrono::milliseconds(SEARCH_INTERVAL_MS);
    }
    // Also before any reply: what is sought may be known from an earlier search.
    if (done()) return true;
    const int left = MillisecondsUntil(deadline);
    if (left == 0) return done();
    EngineEvent event;
    if (engine_->WaitEvent(event, std::min(left, MillisecondsUntil(next_search))) &&
        event.kind == EngineEventKind::DEVICE_CHANGED && done()) {
      return true;
    }
  }
}

std::vector<int> DeviceSession::Devices() const {
  std::vector<int> devices;
  for (int i = 0; i < engine_->device_count(); ++i) {
    if (std::find(items_.begin(), items_.end(), engine_->device(i).interface) != items_.end()) devices.push_back(i);
  }
  return devices;
}

std::vector<int> DeviceSession::Matching(const DeviceName& name) const {
  std::vector<int> matches;
  for (int index : Devices()) {
    const DeviceRecord& record = engine_->device(index);
    const bool fits = name.kind == DeviceName::MAC ? std::memcmp(record.mac, name.mac.data(), 6) == 0
                                                   : record.ip == Ipv4Text(name.ip);
    if (fits) matches.push_back(index);
  }
  return matches;
}

int DeviceSession::FindMac(const MacAddress& mac) const {
  DeviceName name;
  name.kind = DeviceName::MAC;
  name.mac = mac;
  const std::vector<int> matches = Matching(name);
  return matches.empty() ? -1 : matches[0];
}

std::vector<int> DeviceSession::Locate(const DeviceName& name, int timeout_ms) {
  if (name.kind == DeviceName::MAC) {
    Search(timeout_ms, [&] { return !Matching(name).empty(); });
  } else {
    // Every device that reports the address must be known before one of them is commanded.
    Search(timeout_ms, [] { return false; });
  }
  return Matching(name);
}

bool DeviceSession::Select(int index) {
  if (index < 0 || index >= engine_->device_count()) return false;
  return engine_->SelectInterface(engine_->device(index).interface);
}

void DeviceSession::DrainEvents() {
  EngineEvent event;
  while (engine_->WaitEvent(event, 0)) {
  }
}

Reply DeviceSession::Command(int index, std::uint16_t cmd, int param, const std::function<long()>& send,
                             int timeout_ms, bool resend, ConfigBlock* block) {
  if (!Select(index)) return Reply::NOT_SENT;
  // A late answer to an earlier command must not pass for this one's.
  DrainEvents();
  if (send() < 0) return Reply::NOT_SENT;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Clock::time_point next_send = Clock::now() + std::chrono::milliseconds(RESEND_MS);
  for (;;) {
    const int left = MillisecondsUntil(deadline);
    if (left == 0) return Reply::NO_REPLY;
    EngineEvent event;
    if (!engine_->WaitEvent(event, resend ? std::min(left, MillisecondsUntil(next_send)) : left)) {
      if (resend && Clock::now() >= next_send) {
        send();
        next_send += std::chrono::milliseconds(RESEND_MS);
      }
      continue;
    }
    // Replies carry the command's code under the reply flags.
    if ((event.cmd & ~(REPLY_FLAG | ERROR_FLAG)) != cmd) continue;
    if (param >= 0 && event.param != param) continue;
    switch (event.kind) {
      case EngineEventKind::CONFIG_RECEIVED:
        if (block != nullptr) std::memcpy(block, event.packet.data, sizeof *block);
        break;
      case EngineEventKind::COMMAND_REPLY:
        return event.outcome == CommandOutcome::REFUSED ? Reply::REFUSED : Reply::ACCEPTED;
      case EngineEventKind::BAD_REPLY:
        return Reply::BAD_REPLY;
      default:
        break;
    }
  }
}

Reply DeviceSession::ReadConfig(int index, ConfigBlock* block, int timeout_ms) {
  return Command(index, CMD_READ_CONFIG, -1, [&] { return engine_->ReadConfig(index); }, timeout_ms, true, block);
}

Reply DeviceSession::WriteConfig(int index, const ConfigBlock& block, int timeout_ms) {
  std::uint8_t data[NET_PAYLOAD_SIZE];
  std::memcpy(data, &block, sizeof data);
  return Command(index, CMD_WRITE_CONFIG, -1, [&] { return engine_->WriteConfig(index, data); }, timeout_ms, true,
                 nullptr);
}

Reply DeviceSession::Reboot(int index, int timeout_ms) {
  // Not repeated: a second reboot would interrupt the first.
  return Command(index, CMD_CONTROL, PARAM_REBOOT, [&] { return engine_->Reboot(index); }, timeout_ms, false, nullptr);
}

Reply DeviceSession::EraseFirmware(int index, int timeout_ms) {
  return Command(index, CMD_CONTROL, PARAM_ERASE_FIRMWARE, [&] { return engine_->EraseFirmware(index); }, timeout_ms,
                 false, nullptr);
}

Reply DeviceSession::WriteUri(int index, const std::string& uri, int timeout_ms) {
  const std::string device_text = ToGb18030(uri.c_str());
  return Command(index, CMD_WRITE_BLOCK, BLOCK_URI, [&] { return engine_->WriteUri(index, device_text); }, timeout_ms,
                 true, nullptr);
}

Reply DeviceSession::WritePassword(int index, const std::string& password, int timeout_ms) {
  std::string device_text = ToGb18030(password.c_str());
  // Not repeated: once the device has the new password it cannot verify a repeat sealed with the old.
  const Reply reply = Command(index, CMD_WRITE_BLOCK, BLOCK_PASSWORD,
                              [&] { return engine_->WriteDevicePassword(index, device_text); }, timeout_ms, false,
                              nullptr);
  if (!device_text.empty()) SecureWipe(&device_text[0], device_text.size());
  // The device seals this acknowledgement under the new password, which we do not hold yet.
  if (reply == Reply::BAD_REPLY) return Reply::ACCEPTED;
  return reply;
}

bool DeviceSession::Follow(int index, const Ipv4Address& ip, int timeout_ms) {
  const std::uint64_t searches_before = engine_->searches_sent();
  const std::string wanted = Ipv4Text(ip);
  return Search(timeout_ms, [&] {
    const DeviceRecord& record = engine_->device(index);
    return record.last_answer_search > searches_before && record.ip == wanted;
  });
}

TransferReport DeviceSession::WriteFiles(int index, const std::function<void(int, int)>& progress,
                                         bool stop_on_refusal) {
  TransferReport report;
  const BlockProgress start = engine_->transfer().Progress();
  report.total = start.total;
  if (!Select(index)) return report;
  DrainEvents();
  const Clock::time_point started = Clock::now();
  if (!engine_->StartTransfer(index)) return report;
  for (;;) {
    EngineEvent event;
    if (!engine_->WaitEvent(event, TRANSFER_GUARD_MS)) break;
    switch (event.kind) {
      case EngineEventKind::TRANSFER_PROGRESS:
      case EngineEventKind::TRANSFER_FINISHED:
      case EngineEventKind::TRANSFER_FAILED:
        report.done = event.done;
        report.total = event.total;
        report.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (event.kind == EngineEventKind::TRANSFER_PROGRESS) {
          if (progress) progress(event.done, event.total);
          break;
        }
        report.finished = event.kind == EngineEventKind::TRANSFER_FINISHED;
        if (report.finished && progress) progress(event.done, event.total);
        return report;
      case EngineEventKind::COMMAND_REPLY:
        if (event.outcome == CommandOutcome::REFUSED && (event.cmd & ~(REPLY_FLAG | ERROR_FLAG)) == CMD_WRITE_BLOCK) {
          report.refused = true;
          if (stop_on_refusal) return report;
        }
        break;
      default:
        break;
    }
  }
  return report;
}
