// SPDX-License-Identifier: GPL-3.0-or-later
// The progress of a run as its jobs' events make it: who runs and in which step, how many blocks
// went, how fast, and how long is left.
#include "fleet/fleet_progress.h"

#include <gtest/gtest.h>

namespace {

using Clock = FleetProgress::Clock;
using std::chrono::milliseconds;

// Every time in these tests is an offset from T0 handed in by the caller, so the rates and times
// left come out exact however slowly the test runs. T0 is an hour from the clock's zero, so a time
// left at its default would show as a figure far off the expected one.
const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(1);

// BEGAN and ENDED need only the first three arguments. For BLOCKS, done is the job's count so far
// and not an increment.
JobEvent Event(JobEventKind kind, std::size_t job, Clock::time_point at, FleetStep step = FleetStep::NONE,
               int done = 0, int total = 0) {
  JobEvent event;
  event.kind = kind;
  event.job = job;
  event.at = at;
  event.step = step;
  event.done = done;
  event.total = total;
  return event;
}

TEST(FleetProgress, TheTimeLeftGoesByTheBlocksWhenAllThatWillBeWrittenIsKnown) {
  // Four devices of 100 blocks each.
  FleetProgress progress(4, 400, T0);
  for (std::size_t job : {0u, 1u}) {
    progress.OnEvent(Event(JobEventKind::BEGAN, job, T0));
    progress.OnEvent(Event(JobEventKind::STEP, job, T0, FleetStep::WRITE_FILES));
  }
  // Job 0 reports 50 and then 100 of its 100 blocks. It adds 100 to the total, not 150, and those
  // blocks must stay counted after it ends and leaves the running list.
  progress.OnEvent(Event(JobEventKind::BLOCKS, 0, T0, FleetStep::WRITE_FILES, 50, 100));
  progress.OnEvent(Event(JobEventKind::BLOCKS, 0, T0 + milliseconds(1000), FleetStep::WRITE_FILES, 100, 100));
  progress.OnEvent(Event(JobEventKind::ENDED, 0, T0 + milliseconds(1000)));
  progress.OnEvent(Event(JobEventKind::BEGAN, 2, T0 + milliseconds(1000)));
  progress.OnEvent(Event(JobEventKind::STEP, 2, T0 + milliseconds(1000), FleetStep::WRITE_FILES));
  progress.OnEvent(Event(JobEventKind::BLOCKS, 1, T0 + milliseconds(1000), FleetStep::WRITE_FILES, 50, 100));
  progress.OnEvent(Event(JobEventKind::BLOCKS, 2, T0 + milliseconds(2000), FleetStep::WRITE_FILES, 50, 100));

  const Clock::time_point now = T0 + milliseconds(2000);
  const std::vector<FleetProgress::Job> running = progress.Running(now);
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].job, 1u);
  EXPECT_EQ(running[0].step, FleetStep::WRITE_FILES);
  // The rate runs up to now, not to the job's last report: job 1 reported its 50 blocks at 1 s,
  // which would give 50 blocks/s if the clock stopped there.
  EXPECT_DOUBLE_EQ(running[0].blocks_per_second, 25);  // 50 blocks in its 2 s
  EXPECT_EQ(running[1].job, 2u);
  // Job 2 entered its step at 1 s, so its 50 blocks took 1 s.
  EXPECT_DOUBLE_EQ(running[1].blocks_per_second, 50);
  const FleetProgress::Total total = progress.Totals(now);
  EXPECT_EQ(total.ended, 1u);
  EXPECT_EQ(total.running, 2u);
  // 200 of 400 blocks in 2 s: 100 blocks/s, 2 s left.
  EXPECT_EQ(total.blocks, 200);
  // This is the rate of the whole run since T0, with the ended job's blocks in it; the two running
  // jobs' rates would add up to only 75.
  EXPECT_DOUBLE_EQ(total.blocks_per_second, 100);
  EXPECT_DOUBLE_EQ(total.seconds_left, 2);
}

TEST(FleetProgress, WithoutBlocksTheTimeLeftGoesByTheJobsDone) {
  // A block total of 0 means that the amount to write is not known, so only the job count can give
  // an estimate.
  FleetProgress progress(3, 0, T0);
  // A negative time stands for no estimate, which a caller has to tell apart from 0 seconds left.
  EXPECT_LT(progress.Totals(T0).seconds_left, 0) << "nothing done: nothing to tell";
  progress.Begin(0, T0);
  progress.Step(0, FleetStep::CONFIG, T0);
  progress.End(0);
  progress.Begin(1, T0 + milliseconds(10000));
  progress.Step(1, FleetStep::REBOOTING, T0 + milliseconds(10000));
  const Clock::time_point now = T0 + milliseconds(12500);
  ASSERT_EQ(progress.Running(now).size(), 1u);
  EXPECT_DOUBLE_EQ(progress.Running(now)[0].seconds_in_step, 2.5);
  // One job of three in 12.5 s: two more take about 25 s.
  EXPECT_DOUBLE_EQ(progress.Totals(now).seconds_left, 25);
  EXPECT_FALSE(progress.Totals(now).any_block);
}

TEST(FleetProgress, AStepAfterAFileWriteKeepsItsBlocksInTheTotal) {
  FleetProgress progress(1, 0, T0);
  progress.Begin(0, T0);
  progress.Step(0, FleetStep::WRITE_FILES, T0);
  progress.Blocks(0, 41, 41, T0 + milliseconds(500));
  // The new step clears the job's own block counts, while the 41 blocks already written have to
  // survive in the run's total.
  progress.Step(0, FleetStep::REBOOT, T0 + milliseconds(500));
  EXPECT_EQ(progress.Running(T0 + milliseconds(600))[0].total, 0) << "the reboot has no blocks";
  EXPECT_EQ(progress.Totals(T0 + milliseconds(600)).blocks, 41);
  // An end that came twice counts once.
  progress.End(0);
  progress.End(0);
  EXPECT_EQ(progress.Totals(T0 + milliseconds(600)).ended, 1u);
}

}  // namespace
