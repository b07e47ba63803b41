// SPDX-License-Identifier: GPL-3.0-or-later
// What a watched network did between searches: devices that appeared, went silent, came back,
// changed what they report, or share an address with another. Fed with two facts only, "a search
// round left at T" and "a device answered at T", on whatever clock the caller keeps (microseconds),
// so tests drive it with a clock of their own. A round is one search on every interface in use:
// silence counts rounds, never datagrams, however many interfaces a round leaves on.
//
// The rules are the window's (fleet/device_presence.h): a device that answered none of the last
// three rounds is silent, and answering devices that report one address clash. A device silent for
// longer than a limit is forgotten, and a MAC two devices answer with is said once, not as a change
// at every answer.
//
// Not thread-safe: one thread feeds it and reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// What one search answer says of its device, as text.
struct DeviceSighting {
  std::string mac;        // "02:77:00:00:00:01"
  std::string ip;
  std::string alias;      // UTF-8, or the raw bytes a device sent that were not text
  std::string version;
  std::string interface;  // where the answer came in
  // Two devices answer with this MAC (DeviceRecord::shared_mac); other_ip is where the other one was.
  bool shared_mac = false;
  std::string other_ip;
};

// A device as the watcher knows it.
struct WatchedDevice {
  DeviceSighting last;         // what it said last
  std::int64_t last_seen_us = 0;
  bool up = true;              // answered one of the last rounds
  bool clash = false;          // another answering device reports its address
  // Two devices answer with this MAC: what one says after the other is no change of either.
  bool shared_mac = false;
};

enum class WatchEventKind {
  APPEARED,
  SILENT,
  BACK,
  CHANGED,
  IP_CLASH,
  CLASH_RESOLVED,
  SHARED_MAC,  // once per MAC: two devices answer with it
  FORGOTTEN,   // silent for longer than TrackerLimits::forget_after_us: out of the table
  TABLE_FULL,  // the last round left devices out (left_out); said again only after a round that left none
};

// "appeared", "silent", "back", "changed", "ip-clash", "clash-resolved", "shared-mac", "forgotten",
// "table-full".
const char* WatchEventName(WatchEventKind kind);

struct DeviceChange {
  std::string field;  // "alias", "ip" or "version"
  std::string before;
  std::string after;
};

// Other devices an IP_CLASH event names at most: however many report one address, an event stays small.
constexpr std::size_t CLASH_WITH_SHOWN = 8;

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::APPEARED;
  std::int64_t at_us = 0;
  WatchedDevice device;               // as it is once the event happened; empty for TABLE_FULL
  std::vector<DeviceChange> changes;   // CHANGED: in the order alias, ip, version
  std::int64_t silent_us = 0;         // SILENT, BACK, FORGOTTEN: since its last answer before this event
  // IP_CLASH: the MACs of the first CLASH_WITH_SHOWN others that report its address (in the order
  // they first answered), and how many others there are in all.
  std::vector<std::string> clash_with;
  std::size_t clash_count = 0;
  std::size_t left_out = 0;           // TABLE_FULL: devices the last round left out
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

struct TrackerLimits {
  // A device silent this long is forgotten, so that devices that answered once (forged ones among
  // them) do not hold the table for ever. An hour by default: long enough for an alert on a device
  // that went down to be seen.
  std::int64_t forget_after_us = 3600LL * 1000000;
};

// Every call costs in proportion to what it changes (a round: the devices known; an answer: its own
// device and the few whose clash it ends or starts), however many devices report one address.
class DeviceTracker {
 public:
  explicit DeviceTracker(TrackerLimits limits = {}) : limits_(limits) {}

  // A search round left at `at_us`. First, before it counts, every device that answered none of the
  // last ABSENT_AFTER_SEARCHES rounds is declared silent (at `at_us`), as the window greys a row
  // just before its next search; then devices silent for longer than the limit are forgotten.
  // left_out: devices that answered since the last round but found no room (the table's
  // TakeLeftOut), for TABLE_FULL and left_out().
  void RoundLeft(std::int64_t at_us, std::size_t left_out = 0);
  // A search answer taken in at `at_us`.
  void Answered(const DeviceSighting& sighting, std::int64_t at_us);

  // The events since the last call, in the order they happened.
  std::vector<WatchEvent> TakeEvents();

  // Every device that answered and is not forgotten, in the order they first did.
  const std::vector<WatchedDevice>& devices() const { return devices_; }
  std::uint64_t rounds() const { return rounds_; }
  std::uint64_t replies() const { return replies_; }
  // Devices that the last round left out for want of room.
  std::size_t left_out() const { return left_out_; }
  // Devices forgotten since the start.
  std::uint64_t forgotten() const { return forgotten_; }
  const RoundTripHistogram& round_trips() const { return round_trips_; }
  const TrackerLimits& limits() const { return limits_; }

 private:
  // Where the clash rule keeps a device: the round it last answered in, and the address it counts
  // at while it answers.
  struct Presence {
    std::uint64_t answered_round = 0;
    std::string ip;
  };
  void Emit(WatchEventKind kind, std::int64_t at_us, std::size_t device);
  // An answering device starts or stops counting at its address; the devices whose clash may change
  // are noted for ReviewClashes.
  void Join(std::size_t device);
  void Leave(std::size_t device);
  // Reports the noted devices whose clash changed, in the order they first answered, at `at_us`.
  void ReviewClashes(std::int64_t at_us);
  // Takes the silent devices past the limit out of every list, at `at_us`.
  void Forget(std::int64_t at_us);

  const TrackerLimits limits_;
  std::vector<WatchedDevice> devices_;
  std::vector<Presence> presence_;  // beside devices_
  // Ordered maps: their keys are what devices say, and no choice of keys makes them slow.
  std::map<std::string, std::size_t> by_mac_;
  std::map<std::string, std::set<std::size_t>> answering_at_;  // the answering devices at each address
  std::vector<std::size_t> noted_;  // devices whose clash may have changed
  std::vector<WatchEvent> events_;
  std::uint64_t rounds_ = 0;  // rounds left so far
  std::int64_t round_left_us_ = 0;
  bool awaiting_first_reply_ = false;
  std::uint64_t replies_ = 0;
  std::size_t left_out_ = 0;
  std::uint64_t forgotten_ = 0;
  RoundTripHistogram round_trips_;
};
