// SPDX-License-Identifier: GPL-3.0-or-later
// Replies waiting for their time to leave. Every reply has its own due time (the emulator's delay
// and its own draw of the spread), so a reply due soon never waits behind one due later, whichever
// device sent it and whenever it was added.
#pragma once

#include <chrono>
#include <map>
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
  bool empty() const { return pending_.empty(); }
  size_t size() const { return pending_.size(); }
  // The earliest due time; only when not empty.
  Clock::time_point next_due() const { return pending_.begin()->first; }
  // Takes every reply due at or before now, earliest first; replies due at the same time in the
  // order they were added.
  std::vector<PendingReply> TakeDue(Clock::time_point now);

 private:
  std::multimap<Clock::time_point, PendingReply> pending_;
};

}  // namespace emulator
