// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/device_presence.h"

#include <algorithm>
#include <string>
#include <utility>

// Sorts the records into absent ones and answering ones, then groups the answering ones by
// address, so that a group of two or more is a clash. The result has one entry per record, at the
// same index, and is empty when count is zero or negative.
std::vector<DevicePresence> DevicePresences(const DeviceRecord* devices, int count, std::uint64_t searches) {
  std::vector<DevicePresence> states(static_cast<size_t>(count > 0 ? count : 0));
  // The rows that answer, by address: rows of one address stand together once sorted.
  std::vector<std::pair<const std::string*, int>> present;
  for (int i = 0; i < count; ++i) {
    if (MissedTooManySearches(searches, devices[i].last_answer_search)) {
      states[i].presence = Presence::ABSENT;
    } else {
      present.emplace_back(&devices[i].ip, i);
    }
  }
  // Equal addresses are ordered by record index, which keeps each same_ip list ascending: for
  // records 1, 4 and 6 at one address, record 4 gets {1, 6}.
  std::sort(present.begin(), present.end(),
            [](const auto& a, const auto& b) { return *a.first != *b.first ? *a.first < *b.first : a.second < b.second; });
  for (size_t first = 0; first < present.size();) {
    size_t end = first + 1;
    while (end < present.size() && *present[end].first == *present[first].first) ++end;
    if (end - first > 1) {
      for (size_t a = first; a < end; ++a) {
        DevicePresence& state = states[static_cast<size_t>(present[a].second)];
        state.presence = Presence::CLASH;
        for (size_t b = first; b < end; ++b) {
          if (b != a) state.same_ip.push_back(present[b].second);
        }
      }
    }
    first = end;
  }
  return states;
}
