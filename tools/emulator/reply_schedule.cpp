// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/reply_schedule.h"

namespace emulator {

// A multimap inserts an equal key after those already there, which keeps the order of addition.
void ReplySchedule::Add(Clock::time_point due, const PendingReply& reply) { pending_.emplace(due, reply); }

std::vector<PendingReply> ReplySchedule::TakeDue(Clock::time_point now) {
  std::vector<PendingReply> due;
  auto end = pending_.upper_bound(now);
  for (auto it = pending_.begin(); it != end; ++it) due.push_back(it->second);
  pending_.erase(pending_.begin(), end);
  return due;
}

}  // namespace emulator
