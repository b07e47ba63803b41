// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/reply_schedule.h"

#include <algorithm>

namespace emulator {

void ReplySchedule::Add(Clock::time_point due, const PendingReply& reply) {
  pending_.push_back(Entry{due, added_++, reply});
  // The standard heap keeps its greatest entry in front, so ordering by Later puts the earliest
  // there; pushes and pops must share this comparison.
  std::push_heap(pending_.begin(), pending_.end(), &ReplySchedule::Later);
}

void ReplySchedule::TakeDue(Clock::time_point now, std::vector<PendingReply>* due) {
  while (!pending_.empty() && pending_.front().due <= now) {
    // Moves the earliest entry to the back, where its reply is copied out before pop_back destroys
    // it.
    std::pop_heap(pending_.begin(), pending_.end(), &ReplySchedule::Later);
    due->push_back(pending_.back().reply);
    pending_.pop_back();
  }
}

std::vector<PendingReply> ReplySchedule::TakeDue(Clock::time_point now) {
  std::vector<PendingReply> due;
  TakeDue(now, &due);
  return due;
}

}  // namespace emulator
