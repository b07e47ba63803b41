// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/watch_rounds.h"

void RunWatchRounds(WatchSource& source, DeviceTracker& tracker, std::mutex& tracker_lock, std::int64_t interval_us,
                    const WatchHooks& hooks) {
  const auto report = [&hooks](std::vector<WatchEvent> events) {
    if (!events.empty() && hooks.report) hooks.report(std::move(events));
  };
  // Rounds leave at a steady pace, however long the answers take to be handled.
  std::int64_t next_round = source.Now();
  while (!source.StopAsked()) {
    const std::int64_t left_at = source.Now();
    std::vector<WatchEvent> events;
    {
      const std::lock_guard<std::mutex> lock(tracker_lock);
      tracker.RoundLeft(left_at, source.TakeLeftOut());
      events = tracker.TakeEvents();
    }
    std::vector<std::string> forgotten;
    for (const WatchEvent& event : events) {
      if (event.kind == WatchEventKind::FORGOTTEN) forgotten.push_back(event.device.last.mac);
    }
    if (!forgotten.empty()) source.Forget(forgotten);
    report(std::move(events));
    next_round += interval_us;
    // A machine that slept or stalled starts afresh instead of searching to catch up.
    if (next_round < left_at) next_round = left_at + interval_us;
    source.SearchOnce(next_round, [&](const DeviceSighting& sighting, std::int64_t at_us) {
      // What is left of a burst once a stop came is not looked at.
      if (source.StopAsked()) return;
      std::vector<WatchEvent> answered;
      {
        const std::lock_guard<std::mutex> lock(tracker_lock);
        tracker.Answered(sighting, at_us);
        answered = tracker.TakeEvents();
      }
      report(std::move(answered));
    });
    if (source.StopAsked()) break;
    if (hooks.searched) hooks.searched();
  }
}
