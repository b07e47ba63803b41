// SPDX-License-Identifier: GPL-3.0-or-later
// The watcher's rounds, for a front end that owns the engine: a search on every interface in use at
// a steady pace, its answers taken into the tracker as they come, silences judged as the next round
// leaves, forgotten devices taken out of the engine's table as well (so that room is made for
// others), and the count of devices the table had no room for. A stop is looked at before every
// answer, so that it takes effect within one hand-off of answers whatever a burst holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fleet/device_tracker.h"

// What the rounds need of the engine's owner. On the thread that runs the rounds.
class WatchSource {
 public:
  using Answered = std::function<void(const DeviceSighting& sighting, std::int64_t at_us)>;

  virtual ~WatchSource() = default;
  // Microseconds on the clock the answers' times are on.
  virtual std::int64_t Now() = 0;
  // Whether the run is to end (SIGINT, SIGTERM). Cheap: asked before every answer.
  virtual bool StopAsked() = 0;
  // One search on every interface in use, then its answers until `until_us`, each handed to
  // `answered` as it is taken in. May return early once StopAsked holds.
  virtual void SearchOnce(std::int64_t until_us, const Answered& answered) = 0;
  // Devices that answered since the last call but found the table full.
  virtual std::size_t TakeLeftOut() = 0;
  // Takes these devices (MACs as the tracker writes them) out of the table.
  virtual void Forget(const std::vector<std::string>& macs) = 0;
};

struct WatchHooks {
  std::function<void(std::vector<WatchEvent> events)> report;  // events as they happen
  std::function<void()> searched;                              // after each round's answers
};

// Rounds every interval_us until StopAsked. Every use of the tracker is under tracker_lock, which
// another thread (the metrics server's) takes to read it; the hooks are called without it.
void RunWatchRounds(WatchSource& source, DeviceTracker& tracker, std::mutex& tracker_lock, std::int64_t interval_us,
                    const WatchHooks& hooks);
