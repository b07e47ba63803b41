// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/device_tracker.h"

#include <algorithm>

#include "fleet/device_presence.h"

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
  }
  return "";
}

void RoundTripHistogram::Observe(double seconds) {
  if (seconds < 0) seconds = 0;
  for (std::size_t i = 0; i < BOUNDS.size(); ++i) {
    if (seconds <= BOUNDS[i]) ++cumulative_[i];
  }
  ++cumulative_.back();
  sum_ += seconds;
}

void DeviceTracker::Emit(WatchEventKind kind, std::int64_t at_us, std::size_t device) {
  WatchEvent event;
  event.kind = kind;
  event.at_us = at_us;
  event.device = devices_[device];
  events_.push_back(std::move(event));
}

void DeviceTracker::RoundLeft(std::int64_t at_us) {
  judged_at_ = rounds_;
  bool someone_left = false;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    WatchedDevice& device = devices_[i];
    if (!device.up || !MissedTooManySearches(rounds_, records_[i].last_answer_search)) continue;
    device.up = false;
    Emit(WatchEventKind::SILENT, at_us, i);
    events_.back().silent_us = at_us - device.last_seen_us;
    someone_left = true;
  }
  // A silent device's address is no longer in use.
  if (someone_left) ReviewClashes(at_us);
  ++rounds_;
  round_left_us_ = at_us;
  awaiting_first_reply_ = true;
}

void DeviceTracker::Answered(const DeviceSighting& sighting, std::int64_t at_us) {
  ++replies_;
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
    devices_.push_back(std::move(device));
    DeviceRecord record;
    record.ip = sighting.ip;
    record.last_answer_search = rounds_;
    records_.push_back(std::move(record));
    Emit(WatchEventKind::APPEARED, at_us, index);
    ReviewClashes(at_us);
    return;
  }
  const std::size_t index = known->second;
  WatchedDevice& device = devices_[index];
  const bool was_up = device.up;
  const std::int64_t silent_us = at_us - device.last_seen_us;
  std::vector<DeviceChange> changes;
  const DeviceSighting& before = device.last;
  if (before.alias != sighting.alias) changes.push_back({"alias", before.alias, sighting.alias});
  if (before.ip != sighting.ip) changes.push_back({"ip", before.ip, sighting.ip});
  if (before.version != sighting.version) changes.push_back({"version", before.version, sighting.version});
  const bool moved = before.ip != sighting.ip;
  device.last = sighting;
  device.last_seen_us = at_us;
  device.up = true;
  records_[index].ip = sighting.ip;
  records_[index].last_answer_search = rounds_;
  if (!was_up) {
    Emit(WatchEventKind::BACK, at_us, index);
    events_.back().silent_us = silent_us;
  }
  if (!changes.empty()) {
    Emit(WatchEventKind::CHANGED, at_us, index);
    events_.back().changes = std::move(changes);
  }
  if (!was_up || moved) ReviewClashes(at_us);
}

void DeviceTracker::ReviewClashes(std::int64_t at_us) {
  const std::vector<DevicePresence> states = DevicePresences(records_.data(), static_cast<int>(records_.size()), judged_at_);
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    WatchedDevice& device = devices_[i];
    const bool clash = states[i].presence == Presence::CLASH;
    device.clash_with.clear();
    for (int other : states[i].same_ip) device.clash_with.push_back(devices_[static_cast<std::size_t>(other)].last.mac);
    if (clash == device.clash) continue;
    device.clash = clash;
    Emit(clash ? WatchEventKind::IP_CLASH : WatchEventKind::CLASH_RESOLVED, at_us, i);
  }
}

std::vector<WatchEvent> DeviceTracker::TakeEvents() {
  std::vector<WatchEvent> taken;
  taken.swap(events_);
  return taken;
}
