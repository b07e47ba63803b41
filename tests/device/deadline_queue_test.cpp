// SPDX-License-Identifier: GPL-3.0-or-later
// The receiver's deadline queue on a clock the test gives: which keys are due when, that a key keeps
// its earliest time, that a key looked at early is asked again, and that a clock set back makes
// everything due.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "device/deadline_queue.h"

namespace {

using Keys = std::vector<DeadlineQueue::Key>;

Keys Take(DeadlineQueue& queue, std::int64_t now) {
  Keys due;
  queue.TakeDue(now, &due);
  return due;
}

TEST(DeadlineQueue, KeysComeDueInTheOrderOfTheirTimesEachKeyWithItsEarliest) {
  struct Step {
    const char* what;
    DeadlineQueue::Key key;
    std::int64_t due;
  };
  const Step steps[] = {
      {"a transfer due at 300", 1, 300},
      {"another due at 100", 2, 100},
      {"a third due at 200", 3, 200},
      {"the first moved earlier", 1, 150},
      {"the second moved later: it keeps 100", 2, 900},
  };
  DeadlineQueue queue;
  for (const Step& step : steps) queue.Schedule(step.key, step.due);
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.NextDue(), 100);

  const struct {
    std::int64_t now;
    Keys due;
  } looks[] = {
      {99, {}},
      {100, {2}},  // due at `now` is due
      {199, {1}},
      {1000, {3}},
      {2000, {}},  // taken keys are gone, the replaced times with them
  };
  for (const auto& look : looks) {
    SCOPED_TRACE(look.now);
    EXPECT_EQ(Take(queue, look.now), look.due);
  }
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.NextDue(), DeadlineQueue::NONE);
}

TEST(DeadlineQueue, ARemovedKeyNeverComesDueAndNextDueSkipsIt) {
  DeadlineQueue queue;
  queue.Schedule(7, 10);
  queue.Schedule(8, 20);
  queue.Remove(7);
  EXPECT_FALSE(queue.Has(7));
  EXPECT_EQ(queue.NextDue(), 20);
  EXPECT_EQ(Take(queue, 100), Keys{8});
  // Scheduled again after removal, it counts from its new time alone.
  queue.Schedule(7, 500);
  EXPECT_EQ(Take(queue, 400), Keys{});
  EXPECT_EQ(Take(queue, 500), Keys{7});
}

TEST(DeadlineQueue, AClockSetBackMakesEveryKeyDueAtOnceEarliestFirst) {
  DeadlineQueue queue;
  queue.Schedule(1, 5000);
  queue.Schedule(2, 3000);
  EXPECT_EQ(Take(queue, 1000), Keys{});
  EXPECT_EQ(Take(queue, 900), (Keys{2, 1})) << "now is before a time seen before";
  EXPECT_EQ(queue.size(), 0u);
  // From the new time on, time goes on as before.
  queue.Schedule(3, 950);
  EXPECT_EQ(Take(queue, 949), Keys{});
  EXPECT_EQ(Take(queue, 950), Keys{3});
}

// A key looked at says when it is next due; one looked at early (its time moved later meanwhile) is
// simply asked again, and the work stays with the keys that are due, however many wait.
TEST(DeadlineQueue, RunDueAsksOnlyTheKeysDueAndSchedulesEachAsItSays) {
  DeadlineQueue queue;
  for (DeadlineQueue::Key key = 1; key <= 1000; ++key) queue.Schedule(key, 10000 + key);
  queue.Schedule(5, 40);
  std::map<DeadlineQueue::Key, int> asked;
  const auto look = [&](DeadlineQueue::Key key) -> std::int64_t {
    ++asked[key];
    return key == 5 ? 100 : -1;  // 5 is due again 100 ms later; the others are done
  };
  queue.RunDue(40, look);
  EXPECT_EQ(asked, (std::map<DeadlineQueue::Key, int>{{5, 1}}));
  EXPECT_EQ(queue.NextDue(), 140);
  queue.RunDue(139, look);
  EXPECT_EQ(asked[5], 1);
  queue.RunDue(140, look);
  EXPECT_EQ(asked[5], 2);
  queue.RunDue(10002, look);
  EXPECT_EQ(asked.size(), 3u) << "keys 1 and 2, then no others";
  EXPECT_EQ(queue.size(), 998u) << "key 5 waits again with the other 997";
}

// Keys rescheduled over and over leave stale entries behind; they never come due and do not pile up.
TEST(DeadlineQueue, ManyEarlierTimesForOneKeyLeaveItDueOnce) {
  DeadlineQueue queue;
  for (std::int64_t due = 100000; due > 0; due -= 10) queue.Schedule(1, due);
  queue.Schedule(2, 50);
  EXPECT_EQ(Take(queue, 1000000), (Keys{1, 2}));
  EXPECT_EQ(queue.NextDue(), DeadlineQueue::NONE);
}

}  // namespace
