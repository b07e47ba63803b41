// SPDX-License-Identifier: GPL-3.0-or-later
// The device engine driven without a display, as a headless owner drives it: a listener that records
// every event, a command session whose events come through the owner (as the window's do), waits that
// dispatch events while they wait for a condition, and a transfer clock the test moves by hand. Also the proofs that let a test say something did not happen: a search the
// emulator logged proves the datagrams sent before it arrived; search replies handled up to the
// emulator's count prove its earlier replies were handled; a peer's mark does the same for a peer.
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/text_encoding.h"
#include "device/device_engine.h"
#include "net/packet.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/netns_guard.h"
#include "tests/support/test_network.h"

namespace testsupport {

// Only a deadlock guard, never a measure of speed.
constexpr int kPatienceMs = 60000;

// Transfer clock the tests move by hand (whole seconds, never 0).
inline std::atomic<std::time_t>& FakeNow() {
  static std::atomic<std::time_t> now{1000};
  return now;
}
inline std::time_t FakeClock() { return FakeNow().load(); }

inline std::int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// MAC text of emulated device k with the emulator's default MAC.
inline std::string DefaultMac(int k) {
  char text[18];
  std::snprintf(text, sizeof text, "02:77:00:00:00:%02X", 1 + k);
  return text;
}

// Sequence number of the emulator's latest datagram (-1 before any). Lines without one, such as a
// failed send, do not count.
inline long LatestSeq(const EmulatorProcess& emulator) {
  long latest = -1;
  for (const EmulatorLogEntry& e : emulator.Log()) latest = std::max(latest, e.seq);
  return latest;
}

using faults::UdpCounter;

class EngineHarness {
 public:
  // The device of a DEVICE_CHANGED event as it was when the event was delivered.
  struct EventDevice {
    std::string mac;
    std::string alias;
  };

  // The window's table size unless a test asks for another.
  static constexpr int TABLE_CAPACITY = 256;

  explicit EngineHarness(const char* product_id = "TORVEXA_ID_READER", int table_capacity = TABLE_CAPACITY)
      : engine(product_id, table_capacity), session(engine.OpenSession(SessionDelivery::DISPATCH)) {}

  // Records one delivered event.
  void OnEngineEvent(EngineEvent& event) {
    EventDevice who;
    if (event.kind == EngineEventKind::DEVICE_CHANGED) {
      const DeviceRecord& record = engine.device(event.device);
      who.mac = DeviceMacText(record);
      who.alias = record.alias;
      ++answers[who.mac];
    }
    events.push_back(event);
    event_devices.push_back(who);
    if (on_event) on_event(event);
  }

  // The listener to hand to DeviceEngine::Dispatch: records into this harness.
  EngineListener Recorder() {
    return [this](EngineEvent& event) { OnEngineEvent(event); };
  }

  // Dispatches the engine's events until condition holds or timeout_ms passes; with search_every_ms,
  // also sends a search that often (the window's timer does it once a second). The condition is
  // looked at after every dispatch and at least every 20 ms. Returns condition().
  bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 5000, int search_every_ms = 0) {
    const std::int64_t deadline = NowMs() + timeout_ms;
    std::int64_t next_search = NowMs();
    while (!condition()) {
      const std::int64_t now = NowMs();
      if (now >= deadline) return false;
      if (search_every_ms > 0 && now >= next_search) {
        engine.Search();
        next_search = now + search_every_ms;
      }
      pollfd watch{engine.event_fd(), POLLIN, 0};
      poll(&watch, 1, 20);
      engine.Dispatch(Recorder());
    }
    return true;
  }

  // Dispatches events for ms with nothing to wait for: gives stray events the chance to arrive.
  void Pump(int ms) {
    WaitFor([] { return false; }, ms);
  }

  // Searches until n devices are in the table.
  bool WaitForDevices(int n, int timeout_ms = 5000) {
    return WaitFor([&] { return engine.device_count() >= n; }, timeout_ms, 250);
  }

  // Index of the record whose MAC text is mac, or -1.
  int DeviceIndex(const std::string& mac) const {
    for (int i = 0; i < engine.device_count(); ++i) {
      if (DeviceMacText(engine.device(i)) == mac) return i;
    }
    return -1;
  }

  // The session's password.
  void SetPassword(const std::string& utf8) { session->SetPassword(utf8); }

  // Points the session at record index and sends request; false when nothing left.
  bool Send(int index, const DeviceRequest& request) {
    if (index < 0 || index >= engine.device_count() || !session->SetDevice(engine.device(index))) return false;
    return session->Send(request);
  }
  // Points the session at record index and starts writing image; false when nothing started.
  bool StartTransfer(int index, std::shared_ptr<const FlashImage> image) {
    if (index < 0 || index >= engine.device_count() || !session->SetDevice(engine.device(index))) return false;
    return session->StartTransfer(std::move(image));
  }

  std::vector<EngineEvent> Events(EngineEventKind kind) const {
    std::vector<EngineEvent> out;
    for (const EngineEvent& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  size_t Count(EngineEventKind kind) const { return Events(kind).size(); }
  bool Has(EngineEventKind kind) const { return Count(kind) > 0; }

  // Events from index `from` on that are not about the device table: what commands and transfers
  // brought.
  std::vector<EngineEvent> OutcomesSince(size_t from) const {
    std::vector<EngineEvent> out;
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i].kind != EngineEventKind::DEVICE_CHANGED) out.push_back(events[i]);
    }
    return out;
  }

  // Search replies handled from devices whose MAC text starts with prefix.
  long AnswersFrom(const std::string& prefix) const {
    long n = 0;
    for (const auto& [mac, count] : answers) {
      if (mac.compare(0, prefix.size(), prefix) == 0) n += count;
    }
    return n;
  }

  // Sends a search and waits until the emulator has logged it: every datagram sent to the devices
  // before it has arrived by then.
  bool SearchSeen(const EmulatorProcess& emulator, int timeout_ms = kPatienceMs) {
    return SearchLogged(emulator, timeout_ms, nullptr);
  }

  // Waits until every reply the emulator has sent so far has been handled. A search sent now reaches
  // the emulator after every earlier request, and its replies leave after every earlier reply (the
  // emulator sends them in order unless told to spread them); once the engine has handled as many
  // search replies from the emulator's devices (MACs starting with mac_prefix) as the emulator logged,
  // it has handled the earlier replies too. A search whose replies the emulator dropped proves
  // nothing, so another follows. Not for a full table or queue, whose losses the count cannot see.
  bool Settle(const EmulatorProcess& emulator, const std::string& mac_prefix = "02:77:00:00:00:",
              int timeout_ms = kPatienceMs) {
    const std::int64_t deadline = NowMs() + timeout_ms;
    EmulatorLogEntry search;
    do {
      const int left = static_cast<int>(deadline - NowMs());
      if (left <= 0 || !SearchLogged(emulator, left, &search)) return false;
    } while (search.replies == 0);
    long sent = 0;
    for (const EmulatorLogEntry& e : emulator.Log()) {
      if (e.cmd == CMD_SEARCH && e.seq <= search.seq) sent += e.replies;
    }
    return WaitFor([&] { return AnswersFrom(mac_prefix) >= sent; }, static_cast<int>(deadline - NowMs()));
  }

  DeviceEngine engine;
  std::shared_ptr<CommandSession> session;  // after the engine: goes first
  std::vector<EngineEvent> events;
  std::vector<EventDevice> event_devices;  // one per entry of events
  std::map<std::string, long> answers;     // search replies handled, by MAC text
  std::function<void(EngineEvent&)> on_event;

 private:
  bool SearchLogged(const EmulatorProcess& emulator, int timeout_ms, EmulatorLogEntry* found) {
    const long last = LatestSeq(emulator);
    engine.Search();
    return emulator.WaitForLog([&](const EmulatorLogEntry& e) { return e.cmd == CMD_SEARCH && e.seq > last; },
                               std::chrono::milliseconds(timeout_ms), found);
  }
};

// Emulated devices and an engine that has found them, for tests of what commands bring back; notes
// where the emulator's log and the events stood, so that a test looks only at what came since.
class EngineTest : public ::testing::Test {
 protected:
  // Starts the emulator with args and the engine, waits for n devices, seals with password, notes.
  void StartWith(const std::vector<std::string>& args, int devices, const std::string& password) {
    ASSERT_TRUE(bed.Start(args)) << bed.error();
    ASSERT_TRUE(h.engine.Start());
    ASSERT_TRUE(h.WaitForDevices(devices, kPatienceMs)) << h.engine.device_count();
    h.SetPassword(password);
    Note();
  }
  void Note() {
    before = LatestSeq(bed.emulator());
    from = h.events.size();
  }
  // The emulator's entry of the first request with code cmd since the note.
  EmulatorLogEntry WaitForRequest(long cmd) {
    EmulatorLogEntry entry;
    EXPECT_TRUE(bed.emulator().WaitForLog([&](const EmulatorLogEntry& e) { return e.seq > before && e.cmd == cmd; },
                                          std::chrono::milliseconds(kPatienceMs), &entry))
        << "no request " << cmd << " since the note";
    return entry;
  }
  // Everything but device-table events since the note, once every reply the devices sent is in.
  std::vector<EngineEvent> SettledOutcomes() {
    EXPECT_TRUE(h.Settle(bed.emulator()));
    return h.OutcomesSince(from);
  }

  DeviceTestBed bed;
  EngineHarness h;
  long before = -1;
  size_t from = 0;
};

// Marks in what a peer sends: a search reply from a device that only the test knows, with a new alias
// each time. The receiver reads one socket in order and hands over in order, so once the engine has
// reported a mark, it has handled everything the peer sent to that socket before it.
class PeerMarks {
 public:
  PeerMarks(EngineHarness& harness, faults::DeviceSidePeer& peer, const faults::Mac& mac,
            const faults::Token& token, const std::uint8_t ip[4])
      : harness_(harness), peer_(peer), mac_(mac), token_(token) {
    std::memcpy(ip_, ip, sizeof ip_);
  }

  // Sends a mark and waits until the engine reports it. resend_every_ms > 0 sends a fresh mark that
  // often, for when the socket may be too full to take one; then only the newest counts, so that no
  // mark is left on its way. Returns false after timeout_ms.
  bool Pass(int resend_every_ms = 0, int timeout_ms = kPatienceMs) {
    const std::int64_t deadline = NowMs() + timeout_ms;
    size_t looked = harness_.events.size();
    const auto seen = [&] {
      for (; looked < harness_.events.size(); ++looked) {
        if (IsMarkAt(looked, next_ - 1)) return true;
      }
      return false;
    };
    for (;;) {
      if (!peer_.Send(faults::SearchReply(mac_, token_, ip_, Alias(next_++)))) return false;
      const std::int64_t until = resend_every_ms > 0 ? std::min(deadline, NowMs() + resend_every_ms) : deadline;
      if (harness_.WaitFor(seen, static_cast<int>(until - NowMs()))) {
        last_mark_event_ = looked;
        return true;
      }
      if (NowMs() >= deadline) return false;
    }
  }

  // Whether event i is a mark.
  bool IsMark(size_t i) const { return IsMarkAt(i, -1); }
  // Index in the harness's events of the mark that the last Pass saw.
  size_t last_mark_event() const { return last_mark_event_; }
  std::string mac_text() const { return faults::MacText(mac_); }

 private:
  static std::string Alias(int n) { return "mk" + std::to_string(n); }

  // Whether event i is mark number `number`, or any mark for -1.
  bool IsMarkAt(size_t i, int number) const {
    if (harness_.events[i].kind != EngineEventKind::DEVICE_CHANGED) return false;
    const EngineHarness::EventDevice& who = harness_.event_devices[i];
    if (who.mac != faults::MacText(mac_) || who.alias.compare(0, 2, "mk") != 0) return false;
    return number < 0 || who.alias == Alias(number);
  }

  EngineHarness& harness_;
  faults::DeviceSidePeer& peer_;
  faults::Mac mac_;
  faults::Token token_;
  std::uint8_t ip_[4];
  int next_ = 0;
  size_t last_mark_event_ = 0;
};

// Holds the emulator stopped while it lives: what is sent to it meanwhile waits in its socket, and it
// handles that, in order, once thawed. For orderings that timing alone would make rare.
class FrozenEmulator {
 public:
  explicit FrozenEmulator(const EmulatorProcess& emulator) : pid_(emulator.pid()) {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) {
      pid_ = -1;
      return;
    }
    // Stopped only once the kernel says so: until then it might still read what comes next.
    frozen_ = WaitUntil([&] { return State() == 'T'; }, std::chrono::milliseconds(kPatienceMs));
  }
  ~FrozenEmulator() { Thaw(); }
  FrozenEmulator(const FrozenEmulator&) = delete;
  FrozenEmulator& operator=(const FrozenEmulator&) = delete;

  bool frozen() const { return frozen_; }
  void Thaw() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
    frozen_ = false;
  }

 private:
  // The state letter of /proc/PID/stat, which follows the command name in parentheses.
  char State() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  }

  pid_t pid_;
  bool frozen_ = false;
};

// Emulator log entries of one command code.
inline std::vector<EmulatorLogEntry> LogOf(const EmulatorProcess& emulator, long cmd) {
  std::vector<EmulatorLogEntry> out;
  for (const auto& entry : emulator.Log()) {
    if (entry.cmd == cmd) out.push_back(entry);
  }
  return out;
}

}  // namespace testsupport
