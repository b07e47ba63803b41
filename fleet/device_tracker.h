// SPDX-License-Identifier: GPL-3.0-or-later
// What a watched network did between searches: devices that appeared, went silent, came back,
// changed what they report, or share an address with another. Fed with two facts only, "a search
// round left at T" and "a device answered at T", on whatever clock the caller keeps (microseconds),
// so tests drive it with a clock of their own. A round is one search on every interface in use:
// silence counts rounds, never datagrams, however many interfaces a round leaves on.
//
// The rules are the window's (fleet/device_presence.h): a device that answered none of the last
// three rounds is silent, and answering devices that report one address clash.
//
// Not thread-safe: one thread feeds it and reads it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/device_record.h"

// What one search answer says of its device, as text.
struct DeviceSighting {
  std::string mac;        // "02:77:00:00:00:01"
  std::string ip;
  std::string alias;      // UTF-8, or the raw bytes a device sent that were not text
  std::string version;
  std::string interface;  // where the answer came in
};

// A device as the watcher knows it.
struct WatchedDevice {
  DeviceSighting last;         // what it said last
  std::int64_t last_seen_us = 0;
  bool up = true;              // answered one of the last rounds
  bool clash = false;          // another answering device reports its address
  std::vector<std::string> clash_with;  // their MACs
};

enum class WatchEventKind { APPEARED, SILENT, BACK, CHANGED, IP_CLASH, CLASH_RESOLVED };

// "appeared", "silent", "back", "changed", "ip-clash", "clash-resolved".
const char* WatchEventName(WatchEventKind kind);

struct DeviceChange {
  std::string field;  // "alias", "ip" or "version"
  std::string before;
  std::string after;
};

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::APPEARED;
  std::int64_t at_us = 0;
  WatchedDevice device;               // as it is once the event happened
  std::vector<DeviceChange> changes;   // CHANGED: in the order alias, ip, version
  std::int64_t silent_us = 0;         // SILENT, BACK: since its last answer before this event
};

// The first reply after each search, in seconds: Prometheus' histogram (cumulative buckets).
class RoundTripHistogram {
 public:
  static constexpr std::array<double, 12> BOUNDS = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                    0.05,   0.1,   0.25,   0.5,   1,    2.5};
  void Observe(double seconds);
  // Observations at or below BOUNDS[i]; the last entry counts all (le="+Inf").
  const std::array<std::uint64_t, BOUNDS.size() + 1>& cumulative() const { return cumulative_; }
  std::uint64_t count() const { return cumulative_.back(); }
  double sum() const { return sum_; }

 private:
  std::array<std::uint64_t, BOUNDS.size() + 1> cumulative_{};
  double sum_ = 0;
};

class DeviceTracker {
 public:
  // A search round left at `at_us`. First, before it counts, every device that answered none of the
  // last ABSENT_AFTER_SEARCHES rounds is declared silent (at `at_us`), as the window greys a row
  // just before its next search.
  void RoundLeft(std::int64_t at_us);
  // A search answer taken in at `at_us`.
  void Answered(const DeviceSighting& sighting, std::int64_t at_us);

  // The events since the last call, in the order they happened.
  std::vector<WatchEvent> TakeEvents();

  // Every device that ever answered, in the order they first did.
  const std::vector<WatchedDevice>& devices() const { return devices_; }
  std::uint64_t rounds() const { return rounds_; }
  std::uint64_t replies() const { return replies_; }
  const RoundTripHistogram& round_trips() const { return round_trips_; }

 private:
  // Compares who reports which address with what was known, and reports the differences at `at_us`.
  void ReviewClashes(std::int64_t at_us);
  void Emit(WatchEventKind kind, std::int64_t at_us, std::size_t device);

  std::vector<WatchedDevice> devices_;
  // For the shared rule: each device's address, and last_answer_search counting rounds.
  std::vector<DeviceRecord> records_;
  std::unordered_map<std::string, std::size_t> by_mac_;
  std::vector<WatchEvent> events_;
  std::uint64_t rounds_ = 0;     // rounds left so far
  std::uint64_t judged_at_ = 0;  // rounds_ when silence was last judged
  std::int64_t round_left_us_ = 0;
  bool awaiting_first_reply_ = false;
  std::uint64_t replies_ = 0;
  RoundTripHistogram round_trips_;
};
