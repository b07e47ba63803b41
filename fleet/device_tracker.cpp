// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/device_tracker.h"

#include <algorithm>

#include "fleet/device_presence.h"

// Follows devices over rounds of searches and turns what changes into a queue of events. RoundLeft
// finds the devices that fell silent and forgets the long silent ones, Answered takes in one
// reply, and TakeEvents hands the queue over. A device has one index in devices_ and presence_,
// which by_mac_ finds by MAC and answering_at_ groups by address. Join and Leave note whose clash
// state may have changed, and ReviewClashes settles it afterwards.
const char* WatchEventName(WatchEventKind kind) {
  switch (kind) {
    case WatchEventKind::APPEARED:
      return "appeared";
    case WatchEventKind::SILENT:
      return "silent";
    case WatchEventKind::BACK:
      return "back";
    case WatchEventKind::CHANGED:
      return "changed";
    case WatchEventKind::IP_CLASH:
      return "ip-clash";
    case WatchEventKind::CLASH_RESOLVED:
      return "clash-resolved";
    case WatchEventKind::SHARED_MAC:
      return "shared-mac";
    case WatchEventKind::FORGOTTEN:
      return "forgotten";
    case WatchEventKind::TABLE_FULL:
      return "table-full";
  }
  return "";
}

// The counts are cumulative: a value raises the count of each bound it does not exceed, and the
// last count whatever the value.
void RoundTripHistogram::Observe(double seconds) {
  if (seconds < 0) seconds = 0;
  for (std::size_t i = 0; i < BOUNDS.size(); ++i) {
    if (seconds <= BOUNDS[i]) ++cumulative_[i];
  }
  ++cumulative_.back();
  sum_ += seconds;
}

// The event takes the device's state as it is now, so callers update the device first and add
// further details through events_.back() right afterwards.
void DeviceTracker::Emit(WatchEventKind kind, std::int64_t at_us, std::size_t device) {
  WatchEvent event;
  event.kind = kind;
  event.at_us = at_us;
  event.device = devices_[device];
  events_.push_back(std::move(event));
}

void DeviceTracker::Join(std::size_t device) {
  std::set<std::size_t>& there = answering_at_[presence_[device].ip];
  there.insert(device);
  noted_.push_back(device);
  // The one that was alone there clashes from now on.
  if (there.size() == 2) noted_.push_back(*there.begin() == device ? *there.rbegin() : *there.begin());
}

// Looks under the address in presence_, so it must run before that address is overwritten. A
// device not counted there changes nothing.
void DeviceTracker::Leave(std::size_t device) {
  const auto there = answering_at_.find(presence_[device].ip);
  if (there == answering_at_.end() || there->second.erase(device) == 0) return;
  noted_.push_back(device);
  // The one left there no longer clashes.
  if (there->second.size() == 1) noted_.push_back(*there->second.begin());
  if (there->second.empty()) answering_at_.erase(there);
}

void DeviceTracker::ReviewClashes(std::int64_t at_us) {
  // A device that moves is noted by both Leave and Join; without duplicates it is judged once, on
  // where it ended up.
  std::sort(noted_.begin(), noted_.end());
  noted_.erase(std::unique(noted_.begin(), noted_.end()), noted_.end());
  for (const std::size_t i : noted_) {
    WatchedDevice& device = devices_[i];
    const auto there = answering_at_.find(presence_[i].ip);
    const bool clash = device.up && there != answering_at_.end() && there->second.size() >= 2;
    if (clash == device.clash) continue;
    device.clash = clash;
    Emit(clash ? WatchEventKind::IP_CLASH : WatchEventKind::CLASH_RESOLVED, at_us, i);
    if (!clash) continue;
    WatchEvent& event = events_.back();
    // The count covers all the others at the address, while the list below stops at
    // CLASH_WITH_SHOWN, so the count can be larger than the list.
    event.clash_count = there->second.size() - 1;
    for (const std::size_t other : there->second) {
      if (event.clash_with.size() == CLASH_WITH_SHOWN) break;
      if (other != i) event.clash_with.push_back(devices_[other].last.mac);
    }
  }
  noted_.clear();
}

void DeviceTracker::Forget(std::int64_t at_us) {
  std::vector<std::size_t> gone;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (!devices_[i].up && at_us - devices_[i].last_seen_us >= limits_.forget_after_us) gone.push_back(i);
  }
  if (gone.empty()) return;
  // The events go out before anything moves, while the indices in `gone` still hold.
  for (const std::size_t i : gone) {
    Emit(WatchEventKind::FORGOTTEN, at_us, i);
    events_.back().silent_us = at_us - devices_[i].last_seen_us;
    by_mac_.erase(devices_[i].last.mac);
  }
  forgotten_ += gone.size();
  // The rest move up; the silent ones counted at no address, so only the answering ones are placed again.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    // A MAC no longer in by_mac_ marks a forgotten device. If 1 of 0, 1, 2 is forgotten, 2 moves
    // to slot 1 and its by_mac_ entry is rewritten to 1.
    if (by_mac_.count(devices_[i].last.mac) == 0) continue;
    if (kept != i) {
      devices_[kept] = std::move(devices_[i]);
      presence_[kept] = std::move(presence_[i]);
    }
    by_mac_[devices_[kept].last.mac] = kept;
    ++kept;
  }
  devices_.resize(kept);
  presence_.resize(kept);
  answering_at_.clear();
  // Filled directly and not through Join: only indices changed, so no clash needs another look.
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].up) answering_at_[presence_[i].ip].insert(i);
  }
}

void DeviceTracker::RoundLeft(std::int64_t at_us, std::size_t left_out) {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    WatchedDevice& device = devices_[i];
    // rounds_ does not count the round now leaving. A device that last answered in round 5 stays
    // up while rounds_ is 6 or 7 and falls silent at 8, with rounds 6, 7 and 8 unanswered.
    if (!device.up || !MissedTooManySearches(rounds_, presence_[i].answered_round)) continue;
    device.up = false;
    Emit(WatchEventKind::SILENT, at_us, i);
    events_.back().silent_us = at_us - device.last_seen_us;
    // A silent device's address is no longer in use.
    Leave(i);
  }
  // Must come before Forget, which renumbers the devices and would leave the indices in noted_
  // pointing at others.
  ReviewClashes(at_us);
  Forget(at_us);
  // Told only when the number rises from zero: 0, 4, 6 gives one event, and another can follow
  // only after a round with none left out.
  if (left_out > 0 && left_out_ == 0) {
    WatchEvent event;
    event.kind = WatchEventKind::TABLE_FULL;
    event.at_us = at_us;
    event.left_out = left_out;
    events_.push_back(std::move(event));
  }
  left_out_ = left_out;
  ++rounds_;
  round_left_us_ = at_us;
  awaiting_first_reply_ = true;
}

void DeviceTracker::Answered(const DeviceSighting& sighting, std::int64_t at_us) {
  ++replies_;
  // Only the first reply after a round left is timed; later ones count in replies_ alone.
  if (awaiting_first_reply_) {
    round_trips_.Observe(static_cast<double>(at_us - round_left_us_) / 1e6);
    awaiting_first_reply_ = false;
  }
  const auto known = by_mac_.find(sighting.mac);
  if (known == by_mac_.end()) {
    const std::size_t index = devices_.size();
    by_mac_.emplace(sighting.mac, index);
    WatchedDevice device;
    device.last = sighting;
    device.last_seen_us = at_us;
    device.shared_mac = sighting.shared_mac;
    devices_.push_back(std::move(device));
    presence_.push_back({rounds_, sighting.ip});
    Emit(WatchEventKind::APPEARED, at_us, index);
    if (sighting.shared_mac) Emit(WatchEventKind::SHARED_MAC, at_us, index);
    // Joins after APPEARED is queued, so a clash is reported after the device it concerns.
    Join(index);
    ReviewClashes(at_us);
    return;
  }
  const std::size_t index = known->second;
  WatchedDevice& device = devices_[index];
  Presence& presence = presence_[index];
  const bool was_up = device.up;
  const bool was_shared = device.shared_mac;
  const std::int64_t silent_us = at_us - device.last_seen_us;
  std::vector<DeviceChange> changes;
  // A reference into the device, so the comparisons must be done before device.last is overwritten
  // below.
  const DeviceSighting& before = device.last;
  if (before.alias != sighting.alias) changes.push_back({"alias", before.alias, sighting.alias});
  if (before.ip != sighting.ip) changes.push_back({"ip", before.ip, sighting.ip});
  if (before.version != sighting.version) changes.push_back({"version", before.version, sighting.version});
  device.last = sighting;
  device.last_seen_us = at_us;
  device.up = true;
  // Once set, the mark stays for as long as the device is kept, so SHARED_MAC is reported once and
  // CHANGED no more.
  device.shared_mac = was_shared || sighting.shared_mac;
  presence.answered_round = rounds_;
  if (!was_up) {
    Emit(WatchEventKind::BACK, at_us, index);
    events_.back().silent_us = silent_us;
  }
  if (device.shared_mac && !was_shared) {
    Emit(WatchEventKind::SHARED_MAC, at_us, index);
  } else if (!changes.empty() && !device.shared_mac) {
    Emit(WatchEventKind::CHANGED, at_us, index);
    events_.back().changes = std::move(changes);
  }
  // Two devices of one MAC answer from two addresses by turns: it counts at the one it had.
  const bool moves = !device.shared_mac && presence.ip != sighting.ip;
  // A device that was silent has already left its address, so it only has to join again, even when
  // its address is the same.
  if (was_up && moves) Leave(index);
  if (moves) presence.ip = sighting.ip;
  if (!was_up || moves) Join(index);
  ReviewClashes(at_us);
}
std::vector<WatchEvent> DeviceTracker::TakeEvents() {
  std::vector<WatchEvent> taken;
  // The swap leaves the queue empty, so each event is handed out once.
  taken.swap(events_);
  return taken;
}
