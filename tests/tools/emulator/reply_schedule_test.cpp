// SPDX-License-Identifier: GPL-3.0-or-later
// Replies leave when each falls due: a reply due later, from whichever device, never holds up one
// due sooner. Time is given by the test, not read from a clock.
#include <chrono>
#include <gtest/gtest.h>
#include <vector>

#include "tools/emulator/reply_schedule.h"

namespace {

using emulator::PendingReply;
using emulator::ReplySchedule;
using std::chrono::milliseconds;

const ReplySchedule::Clock::time_point T0{};

// A reply told apart by its first byte.
PendingReply Reply(uint8_t id) {
  PendingReply reply;
  reply.datagram.bytes[0] = id;
  return reply;
}

std::vector<int> Ids(const std::vector<PendingReply>& replies) {
  std::vector<int> ids;
  for (const PendingReply& reply : replies) ids.push_back(reply.datagram.bytes[0]);
  return ids;
}

TEST(ReplySchedule, EachReplyLeavesWhenItIsDueWhateverCameBefore) {
  ReplySchedule schedule;
  schedule.Add(T0 + milliseconds(3000), Reply(1));  // a slow device's answer, received first
  schedule.Add(T0 + milliseconds(3), Reply(2));
  schedule.Add(T0 + milliseconds(5), Reply(3));
  schedule.Add(T0 + milliseconds(3), Reply(4));  // due with 2: leaves after it
  EXPECT_EQ(schedule.next_due(), T0 + milliseconds(3));

  EXPECT_TRUE(schedule.TakeDue(T0 + milliseconds(2)).empty());
  EXPECT_EQ(Ids(schedule.TakeDue(T0 + milliseconds(3))), (std::vector<int>{2, 4})) << "due at now is due";
  EXPECT_EQ(schedule.next_due(), T0 + milliseconds(5));
  EXPECT_EQ(Ids(schedule.TakeDue(T0 + milliseconds(2999))), (std::vector<int>{3}));
  EXPECT_EQ(schedule.size(), 1u);
  EXPECT_EQ(Ids(schedule.TakeDue(T0 + milliseconds(4000))), (std::vector<int>{1}));
  EXPECT_TRUE(schedule.empty());
}

TEST(ReplySchedule, ALateLoopSendsEverythingDueInOrder) {
  ReplySchedule schedule;
  for (uint8_t id = 10; id > 0; --id) schedule.Add(T0 + milliseconds(id), Reply(id));
  schedule.Add(T0 + milliseconds(1), Reply(11));  // a duplicate of reply 1's time
  EXPECT_EQ(Ids(schedule.TakeDue(T0 + milliseconds(100))), (std::vector<int>{1, 11, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace
