// SPDX-License-Identifier: GPL-3.0-or-later
// Replies waiting for their time to leave. Every reply has its own due time (the emulator's delay
// and its own draw of the spread), so a reply due soon never waits behind one due later, whichever
// device sent it and whenever it was added. One heap for all of them, which allocates nothing once it
// has grown to the replies in flight: the loop waits for the earliest and sends all that are due.
#pragma once

#include <chrono>
#include <netinet/in.h>
#include <vector>

#include "tools/emulator/wire.h"

namespace emulator {

struct PendingReply {
  Datagram datagram;
  sockaddr_in destination{};
  int ifindex = 0;  // interface the request came in on, for a broadcast reply
};

class ReplySchedule {
 public:
  using Clock = std::chrono::steady_clock;

  void Add(Clock::time_point due, const PendingReply& reply);
  // Drops every reply not yet taken.
  void Clear() { pending_.clear(); }
  bool empty() const { return pending_.empty(); }
  size_t size() const { return pending_.size(); }
  // The earliest due time; only when not empty.
  Clock::time_point next_due() const { return pending_.front().due; }
  // Takes every reply due at or before now, earliest first; replies due at the same time in the
  // order they were added. The second form appends to *due, whose room is kept from call to call.
  std::vector<PendingReply> TakeDue(Clock::time_point now);
  void TakeDue(Clock::time_point now, std::vector<PendingReply>* due);

 private:
  struct Entry {
    Clock::time_point due;
    unsigned long long order;  // of addition, for replies due at the same time
    PendingReply reply;
  };
  static bool Later(const Entry& a, const Entry& b) { return a.due != b.due ? a.due > b.due : a.order > b.order; }

  std::vector<Entry> pending_;  // a heap, earliest first
  unsigned long long added_ = 0;
};

}  // namespace emulator
