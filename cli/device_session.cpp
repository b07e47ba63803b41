#include "cli/device_session.h"

#include <algorithm>
#include <cstring>

#include "base/secure_wipe.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SEARCH_INTERVAL_MS = 1000;
// The transfer gives up by itself after 7 s of silence; this only guards against waiting forever.
constexpr int TRANSFER_GUARD_MS = 30000;

int MillisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

DeviceSession::DeviceSession() : engine_(std::make_unique<DeviceEngine>(PRODUCT_ID)) {}

DeviceSession::~DeviceSession() {
  engine_->Stop();
  WipeString(password_);
}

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
  WipeString(password_);
  password_ = password;
  for (auto& entry : sessions_) entry.second->SetPassword(password_);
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

CommandSession* DeviceSession::Select(int index) {
  if (index < 0 || index >= engine_->device_count()) return nullptr;
  const DeviceRecord& record = engine_->device(index);
  if (!engine_->SelectInterface(record.interface)) return nullptr;
  std::shared_ptr<CommandSession>& session = sessions_[DeviceMacText(record)];
  if (session == nullptr) {
    session = engine_->OpenSession(SessionDelivery::WAIT);
    session->SetPassword(password_);
  }
  if (!session->SetDevice(record)) return nullptr;
  return session.get();
}

Reply DeviceSession::Command(int index, const DeviceRequest& request, int timeout_ms, ConfigBlock* block) {
  CommandSession* session = Select(index);
  if (session == nullptr) return Reply::NOT_SENT;
  EngineEvent done;
  switch (session->Run(request, timeout_ms, &done)) {
    case CommandOutcome::CONFIG_RECEIVED:
      if (block != nullptr) std::memcpy(block, done.config, sizeof *block);
      return Reply::ACCEPTED;
    case CommandOutcome::ACCEPTED:
    // The device seals this acknowledgement under the new password: the proof that it took it.
    case CommandOutcome::PASSWORD_CHANGED:
      return Reply::ACCEPTED;
    case CommandOutcome::REFUSED:
      return Reply::REFUSED;
    case CommandOutcome::BAD_REPLY:
      return Reply::BAD_REPLY;
    case CommandOutcome::NO_REPLY:
      return Reply::NO_REPLY;
    case CommandOutcome::NOT_SENT:
      break;
  }
  return Reply::NOT_SENT;
}

Reply DeviceSession::ReadConfig(int index, ConfigBlock* block, int timeout_ms) {
  return Command(index, DeviceRequest::ReadConfig(), timeout_ms, block);
}

Reply DeviceSession::WriteConfig(int index, const ConfigBlock& block, int timeout_ms) {
  std::uint8_t data[CONFIG_BLOCK_SIZE];
  std::memcpy(data, &block, sizeof data);
  return Command(index, DeviceRequest::WriteConfig(data), timeout_ms, nullptr);
}

Reply DeviceSession::Reboot(int index, int timeout_ms) {
  return Command(index, DeviceRequest::Reboot(), timeout_ms, nullptr);
}

Reply DeviceSession::EraseFirmware(int index, int timeout_ms) {
  return Command(index, DeviceRequest::EraseFirmware(), timeout_ms, nullptr);
}

Reply DeviceSession::WriteUri(int index, const std::string& uri, int timeout_ms) {
  return Command(index, DeviceRequest::WriteUri(uri), timeout_ms, nullptr);
}

Reply DeviceSession::WritePassword(int index, const std::string& password, int timeout_ms) {
  return Command(index, DeviceRequest::WritePassword(password), timeout_ms, nullptr);
}

bool DeviceSession::Follow(int index, const Ipv4Address& ip, int timeout_ms) {
  const std::uint64_t searches_before = engine_->searches_sent();
  const std::string wanted = Ipv4Text(ip);
  return Search(timeout_ms, [&] {
    const DeviceRecord& record = engine_->device(index);
    return record.last_answer_search > searches_before && record.ip == wanted;
  });
}

FlashImage& DeviceSession::transfer() {
  // An image that went to a device stays with its session until its transfer is over.
  if (image_ == nullptr || image_.use_count() > 1) image_ = std::make_shared<FlashImage>();
  return *image_;
}

TransferReport DeviceSession::WriteFiles(int index, const std::function<void(int, int)>& progress,
                                         bool stop_on_refusal) {
  TransferReport report;
  if (image_ == nullptr) image_ = std::make_shared<FlashImage>();
  report.total = image_->Progress().total;
  CommandSession* session = Select(index);
  if (session == nullptr) return report;
  const Clock::time_point started = Clock::now();
  if (!session->StartTransfer(image_)) return report;
  for (;;) {
    EngineEvent event;
    if (!session->WaitEvent(event, TRANSFER_GUARD_MS)) break;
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
      case EngineEventKind::TRANSFER_REPLY:
        if (event.outcome == CommandOutcome::REFUSED) {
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
