// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/search_loop.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/steady_time.h"
#include "cli/cli_words.h"
#include "cli/interrupt.h"
#include "cli/translation.h"
#include "fleet/answer_board.h"

namespace {

using SessionClock = std::chrono::steady_clock;

// The shorter of two waits, -1 standing for none.
int ShorterWait(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

}  // namespace

SearchLoop::SearchLoop(int capacity)
    : engine_(std::make_unique<DeviceEngine>(PRODUCT_ID, capacity)), runner_(*engine_) {
  // Ctrl-C stops handing out jobs at once, before this thread has seen it.
  runner_.WatchFlag(&InterruptFlag());
}

SearchLoop::~SearchLoop() = default;

bool SearchLoop::Start(const std::string& interface, std::string* error) {
  return Start(interface.empty() ? std::vector<std::string>{} : std::vector<std::string>{interface}, error);
}

bool SearchLoop::Start(const std::vector<std::string>& interfaces, std::string* error) {
  if (!engine_->Start()) {
    *error = _("cannot start listening for replies");
    return false;
  }
  items_.clear();
  const auto set = engine_->Interfaces();
  std::vector<std::string> known;
  std::vector<bool> named(interfaces.size(), false);
  for (const InterfaceAddress& item : set->items) {
    if (set->fds[item.index] == -1) continue;
    bool used = interfaces.empty();
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      if (item.name == interfaces[i] || item.address == interfaces[i]) used = named[i] = true;
    }
    if (used) items_.push_back(item.index);
    known.push_back((item.name.empty() ? std::string("any") : item.name) + " " + item.address);
  }
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    if (named[i]) continue;
    items_.clear();
    // TRANSLATORS: what -i gave, then the usable interfaces, each its name and its address.
    *error = known.empty() ? Formatted(_("no usable IPv4 interface is named or has the address \"%s\" (usable: none)"),
                                       interfaces[i].c_str())
                           : Formatted(_("no usable IPv4 interface is named or has the address \"%s\" (usable: %s)"),
                                       interfaces[i].c_str(), ListText(known).c_str());
    return false;
  }
  if (items_.empty()) {
    *error = _("no socket could be opened");
    return false;
  }
  runner_.SetSearchItems(items_);
  return true;
}

std::string SearchLoop::InterfaceName(int item) const {
  const auto set = engine_->Interfaces();
  if (item < 0 || static_cast<size_t>(item) >= set->items.size()) return "";
  const std::string& name = set->items[static_cast<size_t>(item)].name;
  return name.empty() ? "any" : name;
}

std::string SearchLoop::InterfacesText() const {
  const auto set = engine_->Interfaces();
  std::vector<std::string> shown;
  for (int item : items_) {
    if (item < 0 || static_cast<size_t>(item) >= set->items.size()) continue;
    shown.push_back(InterfaceName(item) + " " + set->items[static_cast<size_t>(item)].address);
  }
  return ListText(shown);
}

void SearchLoop::SetPassword(const std::string& password) { runner_.SetPassword(password); }

bool SearchLoop::Pump(int timeout_ms, const std::function<void(int index)>* answered) {
  pollfd watch[3] = {{engine_->event_fd(), POLLIN, 0}, {runner_.wake_fd(), POLLIN, 0}, {InterruptFd(), POLLIN, 0}};
  // Interrupted by a signal: the flag is looked at below either way.
  poll(watch, 3, timeout_ms);
  // Taken once: the flag stays, and later waits wait again.
  eventfd_t ignored;
  if (watch[2].revents != 0) eventfd_read(watch[2].fd, &ignored);
  // Between runs nobody takes the runner's wake-ups (the last job's thread wakes it once more).
  if (watch[1].revents != 0 && !runner_.Running()) eventfd_read(watch[1].fd, &ignored);
  if (Interrupted() && !interrupted_) {
    interrupted_ = true;
    runner_.Stop(true);
    if (on_stop_) on_stop_();
  }
  bool any = false;
  engine_->Dispatch([&](EngineEvent& event) {
    if (event.kind != EngineEventKind::DEVICE_CHANGED || event.device < 0) return;
    const DeviceRecord& record = engine_->device(event.device);
    any = true;
    if (answered != nullptr && std::find(items_.begin(), items_.end(), record.interface) != items_.end()) {
      (*answered)(event.device);
    }
  });
  return any;
}

void SearchLoop::SearchNow() {
  // The round of the last search ends as the next one leaves.
  if (recorder_ != nullptr) recorder_->Flush();
  for (int item : items_) engine_->Search(item);
}

bool SearchLoop::Search(int timeout_ms, const std::function<bool()>& done) {
  const SessionClock::time_point deadline = SessionClock::now() + std::chrono::milliseconds(timeout_ms);
  SessionClock::time_point next_search = SessionClock::now();
  for (;;) {
    if (SessionClock::now() >= next_search) {
      SearchNow();
      next_search += AnswerBoard::SEARCH_INTERVAL;
    }
    // Also before any reply: what is sought may be known from an earlier search.
    if (done()) return true;
    if (interrupted_) return false;
    const int left = MillisecondsUntil(deadline);
    if (left == 0) return done();
    if (Pump(std::min(left, MillisecondsUntil(next_search))) && done()) return true;
  }
}

bool SearchLoop::SearchOnce(int wait_ms, const std::function<void(int index)>& answered) {
  const SessionClock::time_point deadline = SessionClock::now() + std::chrono::milliseconds(wait_ms);
  SearchNow();
  for (;;) {
    if (interrupted_) return false;
    const int left = MillisecondsUntil(deadline);
    if (left == 0) return true;
    Pump(left, &answered);
  }
}

std::vector<int> SearchLoop::Devices() const {
  std::vector<int> devices;
  for (int i = 0; i < engine_->device_count(); ++i) {
    if (std::find(items_.begin(), items_.end(), engine_->device(i).interface) != items_.end()) devices.push_back(i);
  }
  return devices;
}

std::vector<int> SearchLoop::Matching(const DeviceName& name) const {
  std::vector<int> matches;
  if (name.kind == DeviceName::MAC) {
    const int found = FindMac(name.mac);
    if (found >= 0) matches.push_back(found);
    return matches;
  }
  const std::string ip = Ipv4Text(name.ip);
  for (int index : Devices()) {
    if (engine_->device(index).ip == ip) matches.push_back(index);
  }
  return matches;
}

int SearchLoop::FindMac(const MacAddress& mac) const {
  const int found = engine_->FindDevice(mac);
  if (found < 0) return -1;
  const int interface = engine_->device(found).interface;
  return std::find(items_.begin(), items_.end(), interface) != items_.end() ? found : -1;
}

bool SearchLoop::SearchFor(const std::vector<MacAddress>& macs, int timeout_ms) {
  for (const MacAddress& mac : macs) Keep(mac);
  // Answers are taken in the order they came: once a device has answered again, with the same token,
  // a search sent after the one that found it, everything that answered that first search before it
  // has been taken in too. (Any answer counted against the later search would not do: another device
  // behind the MAC may answer the first search only after the second has left.) A MAC found shared
  // needs no more answers: no command goes to it.
  std::uint64_t confirming = 0;
  return Search(timeout_ms, [&] {
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    for (const MacAddress& mac : macs) {
      const int index = FindMac(mac);
      if (index < 0) return false;
      const DeviceRecord& record = engine_->device(index);
      oldest = std::min(oldest, record.shared_mac ? std::numeric_limits<std::uint64_t>::max()
                                                  : record.repeat_answer_search);
    }
    if (confirming == 0) {
      SearchNow();
      confirming = engine_->searches_sent();
    }
    return oldest >= confirming;
  });
}

std::vector<int> SearchLoop::Locate(const DeviceName& name, int timeout_ms) {
  if (name.kind == DeviceName::MAC) {
    SearchFor({name.mac}, timeout_ms);
  } else {
    // Every device that reports the address must be known before one of them is commanded.
    Search(timeout_ms, [] { return false; });
  }
  return Matching(name);
}

std::vector<bool> SearchLoop::RunJobs(const std::vector<int>& devices, int parallel, const DeviceWork& work,
                                         RunDisplay* shown) {
  // Worker threads may not touch the device table: each job gets a copy of its record.
  std::vector<DeviceRecord> records;
  for (int index : devices) records.push_back(engine_->device(index));
  return RunRecords(std::move(records), parallel, work, shown);
}

std::vector<bool> SearchLoop::RunRecords(std::vector<DeviceRecord> devices, int parallel, const DeviceWork& work,
                                            RunDisplay* shown) {
  runner_.Start(std::move(devices), parallel, work);
  bool ended = false;
  Drive([shown](const JobEvent& event) {
          if (shown != nullptr) shown->OnEvent(event);
        },
        [&ended] { ended = true; }, [&ended] { return ended; },
        [shown] { return shown != nullptr ? shown->Tick() : -1; });
  if (shown != nullptr) shown->display.Clear();
  return runner_.Started();
}

void SearchLoop::Drive(const FleetRunner::Listener& on_event, const std::function<void()>& on_run_ended,
                          const std::function<bool()>& done, const std::function<int()>& tick) {
  for (;;) {
    const bool running = runner_.Running();
    if (!runner_.Poll(on_event) && running && on_run_ended) on_run_ended();
    if (done()) return;
    int wait = runner_.NextPollMs();
    if (tick) wait = ShorterWait(wait, tick());
    Pump(wait);
  }
}

void SearchLoop::OnDevice(int index, const std::function<void(DeviceLink& link)>& work) {
  RunJobs({index}, 1, [&](DeviceLink& link, std::size_t) { work(link); });
}
