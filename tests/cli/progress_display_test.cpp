// SPDX-License-Identifier: GPL-3.0-or-later
// The progress lines of a run over many devices: one per running job, at most as many as fit, and a
// total with the blocks per second and the time left.
#include "cli/progress_display.h"

#include <gtest/gtest.h>

namespace {

using Clock = FleetProgress::Clock;
using std::chrono::milliseconds;

const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(1);

TEST(ProgressLines, ALinePerRunningJobAndATotalByTheBlocks) {
  // Four devices of 100 blocks each.
  const std::vector<std::string> labels{"02:77:00:00:00:01", "02:77:00:00:00:02", "02:77:00:00:00:03",
                                        "02:77:00:00:00:04"};
  FleetProgress progress(labels.size(), 400, T0);
  for (std::size_t job : {0u, 1u}) {
    progress.Begin(job, T0);
    progress.Step(job, FleetStep::WRITE_FILES, T0);
  }
  progress.Blocks(0, 50, 100, T0);
  progress.Blocks(0, 100, 100, T0 + milliseconds(1000));
  progress.End(0);
  progress.Begin(2, T0 + milliseconds(1000));
  progress.Step(2, FleetStep::WRITE_FILES, T0 + milliseconds(1000));
  progress.Blocks(1, 50, 100, T0 + milliseconds(1000));
  progress.Blocks(2, 50, 100, T0 + milliseconds(2000));

  const std::vector<std::string> lines = ProgressLines(progress, labels, T0 + milliseconds(2000), 10);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  02:77:00:00:00:02  write-files  [##########----------]  50%      25 blocks/s");
  EXPECT_EQ(lines[1], "  02:77:00:00:00:03  write-files  [##########----------]  50%      50 blocks/s");
  // 200 of 400 blocks in 2 s: 100 blocks/s, 2 s left.
  EXPECT_EQ(lines[2], "1 of 4 done, 2 running, 100 blocks/s, about 0:02 left");
}

TEST(ProgressLines, StepsWithoutBlocksShowTheirTimeAndTheTotalGoesByTheJobs) {
  const std::vector<std::string> labels{"line 2  02:77:00:00:00:01", "line 3  02:77:00:00:00:02",
                                        "line 4  02:77:00:00:00:03"};
  FleetProgress progress(labels.size(), 0, T0);
  progress.Begin(0, T0);
  progress.Step(0, FleetStep::CONFIG, T0);
  progress.End(0);
  progress.Begin(1, T0 + milliseconds(10000));
  progress.Step(1, FleetStep::REBOOTING, T0 + milliseconds(10000));
  const std::vector<std::string> lines = ProgressLines(progress, labels, T0 + milliseconds(12500), 10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "  line 3  02:77:00:00:00:02  rebooting  2.5 s");
  // One job of three in 12.5 s: two more take about 25 s.
  EXPECT_EQ(lines[1], "1 of 3 done, 1 running, about 0:25 left");
}

TEST(ProgressLines, MoreRunningJobsThanFitAreCounted) {
  std::vector<std::string> labels;
  for (int job = 0; job < 6; ++job) labels.push_back("device " + std::to_string(job));
  FleetProgress progress(labels.size(), 0, T0);
  for (std::size_t job = 0; job < 6; ++job) progress.Begin(job, T0);
  const std::vector<std::string> lines = ProgressLines(progress, labels, T0, 5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].rfind("  device 2", 0), 0u);
  EXPECT_EQ(lines[3], "  ... and 3 more");
  EXPECT_EQ(lines[4], "0 of 6 done, 6 running");
}

// One device's file write is drawn as one line: its bar, the rate and the time left.
TEST(ProgressLines, ARunOfOneFileWriteIsOneBar) {
  FleetProgress progress(1, 0, T0);
  progress.Begin(0, T0);
  progress.Step(0, FleetStep::WRITE_FILES, T0);
  progress.Blocks(0, 100, 400, T0 + milliseconds(1000));
  const std::vector<std::string> lines = ProgressLines(progress, {"02:77:00:00:00:01"}, T0 + milliseconds(1000), 10);
  ASSERT_EQ(lines.size(), 1u);
  // 100 of 400 in 1 s: 3 s left.
  EXPECT_EQ(lines[0], "[#######-----------------------]  25%     100 blocks/s  0:03 left ");
  // Before its file write, and for any other step, it is a line like any run's.
  FleetProgress reading(1, 0, T0);
  reading.Begin(0, T0);
  reading.Step(0, FleetStep::READ, T0);
  EXPECT_EQ(ProgressLines(reading, {"02:77:00:00:00:01"}, T0, 10).size(), 2u);
}

}  // namespace
