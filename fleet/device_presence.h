// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a device is still there and whether it shares its address: one rule for the window, which
// draws an absent device grey and a clash red, and for the watcher, which reports both.
#pragma once

#include <cstdint>
#include <vector>

#include "device/device_record.h"

// A device that has not answered this many searches in a row is absent.
constexpr std::uint64_t ABSENT_AFTER_SEARCHES = 3;

// Asked before the next search leaves: `searches` have left so far, and the device last answered
// when `answered_at` had (its record's last_answer_search). A search counts once however many
// interfaces it left on.
inline bool MissedTooManySearches(std::uint64_t searches, std::uint64_t answered_at) {
  return searches >= answered_at + ABSENT_AFTER_SEARCHES;
}

enum class Presence {
  PRESENT,
  ABSENT,  // quiet for the last ABSENT_AFTER_SEARCHES searches: drawn grey
  CLASH,   // another answering device reports the same IP address: drawn red
};

struct DevicePresence {
  Presence presence = Presence::PRESENT;
  std::vector<int> same_ip;  // other records (answering) that report this record's IP address
};

// One presence per record 0 .. count-1, `searches` having left so far. Absent devices take no part in
// clashes: an unplugged device's address is no longer in use.
std::vector<DevicePresence> DevicePresences(const DeviceRecord* devices, int count, std::uint64_t searches);
