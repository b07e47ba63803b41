// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/device_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/secure_wipe.h"
#include "cli/interrupt.h"
#include "cli/job_queue.h"

namespace {

using SessionClock = std::chrono::steady_clock;

// The transfer gives up by itself after 7 s of silence; this only guards against waiting forever.
constexpr int TRANSFER_GUARD_MS = 30000;
// How often a transfer's wait looks whether the run was interrupted, and how often progress is drawn.
constexpr int TRANSFER_LOOK_MS = 100;
// How often progress is drawn.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);

// Gives a timeout as poll() takes it: -1 waits without limit, 0 returns at once. Fractions are
// cut, so 0.9 ms left already counts as 0. Waits are capped at a minute, which keeps the value
// within int; a longer wait needs a caller that loops.
int MillisecondsUntil(SessionClock::time_point when) {
  if (when == SessionClock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - SessionClock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 60000)) : 0;
}

// The shorter of two waits, -1 standing for none.
int ShorterWait(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

void WakeFd(int fd) { eventfd_write(fd, 1); }

MacAddress MacOf(const DeviceRecord& record) {
  MacAddress mac;
  std::memcpy(mac.data(), record.mac, mac.size());
  return mac;
}

}  // namespace

DeviceLink::DeviceLink(const Parts& parts, std::size_t job, const DeviceRecord& record, const std::string& password,
                       bool usable)
    : parts_(parts), job_(job), mac_(MacOf(record)), ip_(record.ip) {
  if (!usable) return;
  std::uint8_t token[DEVICE_TOKEN_SIZE];
  std::memcpy(token, record.dev_token, sizeof token);
  // A device that answered again during the run (after a reboot) may carry another token by now.
  DeviceAnswer latest;
  if (parts_.answers.Latest(mac_, &latest)) std::memcpy(token, latest.token.data(), sizeof token);
  session_ = parts_.engine.OpenSession(SessionDelivery::WAIT);
  session_->SetPassword(password);
  if (!session_->SetDevice(record.mac, token)) {
    parts_.engine.CloseSession(*session_);
    session_.reset();
  }
}

DeviceLink::~DeviceLink() {
  // A transfer still running (the run was interrupted) is no longer driven once its session is closed.
  if (session_ != nullptr) parts_.engine.CloseSession(*session_);
}

void DeviceLink::SetPassword(const std::string& password) {
  if (session_ != nullptr) session_->SetPassword(password);
}

void DeviceLink::Step(const std::string& step) {
  if (parts_.progress != nullptr) parts_.progress->Step(job_, step, Clock::now());
}

Reply DeviceLink::Command(const DeviceRequest& request, int timeout_ms, ConfigBlock* block) {
  if (session_ == nullptr) return Reply::NOT_SENT;
  EngineEvent done;
  switch (session_->Run(request, timeout_ms, &done)) {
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

Reply DeviceLink::ReadConfig(ConfigBlock* block, int timeout_ms) {
  return Command(DeviceRequest::ReadConfig(), timeout_ms, block);
}

Reply DeviceLink::WriteConfig(const ConfigBlock& block, int timeout_ms) {
  std::uint8_t data[CONFIG_BLOCK_SIZE];
  std::memcpy(data, &block, sizeof data);
  return Command(DeviceRequest::WriteConfig(data), timeout_ms, nullptr);
}

Reply DeviceLink::Reboot(int timeout_ms) { return Command(DeviceRequest::Reboot(), timeout_ms, nullptr); }

Reply DeviceLink::EraseFirmware(int timeout_ms) {
  return Command(DeviceRequest::EraseFirmware(), timeout_ms, nullptr);
}

Reply DeviceLink::WriteUri(const std::string& uri, int timeout_ms) {
  return Command(DeviceRequest::WriteUri(uri), timeout_ms, nullptr);
}

Reply DeviceLink::WritePassword(const std::string& password, int timeout_ms) {
  return Command(DeviceRequest::WritePassword(password), timeout_ms, nullptr);
}

TransferReport DeviceLink::WriteFiles(std::shared_ptr<const FlashImage> image,
                                      const std::function<void(int, int)>& progress, bool stop_on_refusal) {
  TransferReport report;
  report.total = image->Progress().total;
  if (session_ == nullptr) return report;
  const Clock::time_point started = Clock::now();
  if (!session_->StartTransfer(std::move(image))) return report;
  Clock::time_point last_heard = started;
  for (;;) {
    if (stopped()) {
      report.interrupted = true;
      return report;
    }
    EngineEvent event;
    if (!session_->WaitEvent(event, TRANSFER_LOOK_MS)) {
      if (Clock::now() - last_heard > std::chrono::milliseconds(TRANSFER_GUARD_MS)) break;
      continue;
    }
    last_heard = Clock::now();
    switch (event.kind) {
      case EngineEventKind::TRANSFER_PROGRESS:
      case EngineEventKind::TRANSFER_FINISHED:
      case EngineEventKind::TRANSFER_FAILED:
        report.done = event.done;
        report.total = event.total;
        report.seconds = std::chrono::duration<double>(last_heard - started).count();
        if (parts_.progress != nullptr) parts_.progress->Blocks(job_, event.done, event.total, last_heard);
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

AwaitResult DeviceLink::AwaitAnswer(const std::string& ip, Clock::time_point not_before, Clock::time_point deadline) {
  const AwaitResult result = parts_.answers.Await(mac_, ip, not_before, deadline);
  if (result.end == AwaitEnd::ANSWERED && session_ != nullptr) {
    session_->SetDevice(mac_.data(), result.answer.token.data());
  }
  return result;
}

DeviceSession::DeviceSession()
    : engine_(std::make_unique<DeviceEngine>(PRODUCT_ID)),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      answers_([this] { WakeFd(wake_fd_); }) {}

DeviceSession::~DeviceSession() {
  // A job's thread still wakes this one after its last job is counted: it must have ended before
  // the descriptor it writes to is closed.
  workers_.End();
  engine_->Stop();
  WipeString(password_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool DeviceSession::Start(const std::string& interface, std::string* error) {
  // An empty name becomes an empty list, not a list holding an empty name, which would be looked
  // up and could fail.
  return Start(interface.empty() ? std::vector<std::string>{} : std::vector<std::string>{interface}, error);
}

bool DeviceSession::Start(const std::vector<std::string>& interfaces, std::string* error) {
  if (!engine_->Start()) {
    *error = "cannot start listening for replies";
    return false;
  }
  items_.clear();
  const auto set = engine_->Interfaces();
  std::string known;
  std::vector<bool> named(interfaces.size(), false);
  for (const InterfaceAddress& item : set->items) {
    if (set->fds[item.index] == -1) continue;
    bool used = interfaces.empty();
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      if (item.name == interfaces[i] || item.address == interfaces[i]) used = named[i] = true;
    }
    if (used) items_.push_back(item.index);
    known += (known.empty() ? "" : ", ") + (item.name.empty() ? std::string("any") : item.name) + " " + item.address;
  }
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    if (named[i]) continue;
    items_.clear();
    *error = "no usable IPv4 interface is named or has the address \"" + interfaces[i] +
             "\" (usable: " + (known.empty() ? "none" : known) + ")";
    return false;
  }
  if (items_.empty()) {
    *error = "no socket could be opened";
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
}

bool DeviceSession::Pump(int timeout_ms, const std::function<void(int index)>* answered) {
  pollfd watch[3] = {{engine_->event_fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}, {InterruptFd(), POLLIN, 0}};
  // Interrupted by a signal: the flag is looked at below either way.
  poll(watch, 3, timeout_ms);
  eventfd_t ignored;
  if (watch[1].revents != 0) eventfd_read(wake_fd_, &ignored);
  // Taken once: the flag stays, and later waits wait again.
  if (watch[2].revents != 0) eventfd_read(watch[2].fd, &ignored);
  if (Interrupted() && !stop_.load()) {
    stop_.store(true);
    answers_.Stop();
  }
  bool any = false;
  engine_->Dispatch([&](EngineEvent& event) {
    if (event.kind != EngineEventKind::DEVICE_CHANGED || event.device < 0) return;
    const DeviceRecord& record = engine_->device(event.device);
    DeviceAnswer answer;
    answer.ip = record.ip;
    std::memcpy(answer.token.data(), record.dev_token, answer.token.size());
    answer.search = record.last_answer_search;
    answer.at_us = record.last_answer_us;
    answers_.Answered(MacOf(record), answer);
    any = true;
    if (answered != nullptr && std::find(items_.begin(), items_.end(), record.interface) != items_.end()) {
      (*answered)(event.device);
    }
  });
  return any;
}

void DeviceSession::SearchNow() {
  std::uint64_t first = 0;
  for (int item : items_) {
    engine_->Search(item);
    if (first == 0) first = engine_->searches_sent();
  }
  answers_.Searched(first, SessionClock::now());
}

bool DeviceSession::Search(int timeout_ms, const std::function<bool()>& done) {
  const SessionClock::time_point deadline = SessionClock::now() + std::chrono::milliseconds(timeout_ms);
  SessionClock::time_point next_search = SessionClock::now();
  for (;;) {
    if (SessionClock::now() >= next_search) {
      SearchNow();
      next_search += AnswerBoard::SEARCH_INTERVAL;
    }
    // Also before any reply: what is sought may be known from an earlier search.
    if (done()) return true;
    if (stop_.load()) return false;
    const int left = MillisecondsUntil(deadline);
    if (left == 0) return done();
    if (Pump(std::min(left, MillisecondsUntil(next_search))) && done()) return true;
  }
}

bool DeviceSession::SearchOnce(int wait_ms, const std::function<void(int index)>& answered) {
  const SessionClock::time_point deadline = SessionClock::now() + std::chrono::milliseconds(wait_ms);
  SearchNow();
  for (;;) {
    if (stop_.load()) return false;
    const int left = MillisecondsUntil(deadline);
    if (left == 0) return true;
    Pump(left, &answered);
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

std::vector<bool> DeviceSession::RunJobs(const std::vector<int>& devices, int parallel, const DeviceWork& work,
                                         FleetProgress* progress, ProgressDisplay* display) {
  std::vector<bool> started(devices.size(), false);
  // Commands leave through the engine's one interface in use: the jobs of each interface run
  // together, the interfaces one after the other, each in the order of its first job.
  std::vector<int> items;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t job = 0; job < devices.size(); ++job) {
    const int item = engine_->device(devices[job]).interface;
    const auto at = std::find(items.begin(), items.end(), item);
    if (at == items.end()) {
      items.push_back(item);
      groups.push_back({job});
    } else {
      groups[static_cast<std::size_t>(at - items.begin())].push_back(job);
    }
  }
  for (const std::vector<std::size_t>& group : groups) {
    if (stop_.load()) break;
    RunGroup(group, devices, parallel, work, progress, display, &started);
  }
  if (display != nullptr) display->Clear();
  return started;
}

void DeviceSession::RunGroup(const std::vector<std::size_t>& group, const std::vector<int>& devices, int parallel,
                             const DeviceWork& work, FleetProgress* progress, ProgressDisplay* display,
                             std::vector<bool>* started) {
  const bool usable = engine_->SelectInterface(engine_->device(devices[group.front()]).interface);
  // Worker threads may not touch the device table: each job gets a copy of its record.
  std::vector<DeviceRecord> records;
  std::vector<MacAddress> macs;
  for (std::size_t job : group) {
    records.push_back(engine_->device(devices[job]));
    macs.push_back(MacOf(records.back()));
  }
  JobQueue queue(macs);
  const DeviceLink::Parts parts{*engine_, answers_, stop_, progress};
  std::atomic<int> finished{0};
  const int threads = std::max(1, std::min(parallel, static_cast<int>(group.size())));
  workers_.Run(threads, [&] {
    std::size_t at;
    while (queue.Next(&at)) {
      const std::size_t job = group[at];
      if (progress != nullptr) progress->Begin(job, SessionClock::now());
      {
        DeviceLink link(parts, job, records[at], password_, usable);
        work(link, job);
      }
      if (progress != nullptr) progress->End(job);
      queue.Done(at);
      WakeFd(wake_fd_);
    }
    // The last this task touches of what lives here.
    ++finished;
    WakeFd(wake_fd_);
  });
  SessionClock::time_point next_draw = SessionClock::now();
  while (finished.load() < threads) {
    if (stop_.load()) queue.Stop();
    const SessionClock::time_point now = SessionClock::now();
    if (now >= answers_.NextSearch()) SearchNow();
    int wait = MillisecondsUntil(answers_.NextSearch());
    if (display != nullptr && display->enabled() && progress != nullptr) {
      if (now >= next_draw) {
        display->Draw(progress->Lines(now, display->MostLines()));
        next_draw = now + PROGRESS_INTERVAL;
      }
      wait = ShorterWait(wait, MillisecondsUntil(next_draw));
    }
    Pump(wait);
  }
  for (std::size_t at = 0; at < group.size(); ++at) (*started)[group[at]] = queue.Started(at);
}

void DeviceSession::PrepareWorkers(int parallel) { workers_.Grow(parallel); }

// Returns when the job has ended, which keeps the captured `work` alive long enough. The result of
// RunJobs is dropped, so the caller is not told if an interruption kept the job from starting.
void DeviceSession::OnDevice(int index, const std::function<void(DeviceLink& link)>& work) {
  RunJobs({index}, 1, [&](DeviceLink& link, std::size_t) { work(link); });
}
