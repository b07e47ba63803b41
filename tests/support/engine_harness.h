// The device engine driven without a display, as a headless owner drives it: a listener that records
// every event, waits that dispatch events while they wait for a condition, and a transfer clock the
// test moves by hand.
#pragma once

#include <poll.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/text_encoding.h"
#include "device/device_engine.h"
#include "tests/support/test_network.h"

namespace testsupport {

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

class EngineHarness : public EngineListener {
 public:
  explicit EngineHarness(const char* product_id = "TORVEXA_ID_READER") : engine(product_id) {}

  void OnEngineEvent(EngineEvent& event) override {
    events.push_back(event);
    if (on_event) on_event(event);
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
      engine.Dispatch(*this);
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

  void SetPassword(const std::string& utf8) {
    const std::string device = ToGb18030(utf8.c_str());
    engine.SetPassword(device.data(), std::strlen(device.c_str()));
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

  DeviceEngine engine;
  std::vector<EngineEvent> events;
  std::function<void(EngineEvent&)> on_event;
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
