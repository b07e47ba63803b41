// SPDX-License-Identifier: GPL-3.0-or-later
// The progress lines of a run over many devices: one per running job, at most as many as fit, and a
// total with the blocks per second and the time left.
#include "cli/progress_display.h"

#include "cli/cli_words.h"
#include "cli/text_table.h"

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
  EXPECT_EQ(lines[0], "  02:77:00:00:00:02  write-files   [##########----------]  50%      25 blocks/s");
  EXPECT_EQ(lines[1], "  02:77:00:00:00:03  write-files   [##########----------]  50%      50 blocks/s");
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
  EXPECT_EQ(lines[0], "  line 3  02:77:00:00:00:02  rebooting     2.5 s");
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
  // Before its file write, and for any other step (a reboot's wait), it is its device's line alone.
  FleetProgress rebooting(1, 0, T0);
  rebooting.Begin(0, T0);
  rebooting.Step(0, FleetStep::REBOOTING, T0);
  EXPECT_EQ(ProgressLines(rebooting, {"02:77:00:00:00:01"}, T0 + milliseconds(12300), 10),
            std::vector<std::string>{"02:77:00:00:00:01  rebooting     12.3 s"});
}

// A device that has not acknowledged a block for more than two seconds is said to be silent, in
// place of a rate and a time left that no longer hold; one that answers again is not.
TEST(ProgressLines, AWriteWhoseDeviceWentSilentSaysSo) {
  FleetProgress one(1, 0, T0);
  one.Begin(0, T0);
  one.Step(0, FleetStep::WRITE_FILES, T0);
  one.Blocks(0, 100, 400, T0 + milliseconds(1000));
  EXPECT_EQ(ProgressLines(one, {"02:77:00:00:00:01"}, T0 + milliseconds(2000), 10),
            std::vector<std::string>{"[#######-----------------------]  25%      50 blocks/s  0:06 left "});
  EXPECT_EQ(ProgressLines(one, {"02:77:00:00:00:01"}, T0 + milliseconds(4200), 10),
            std::vector<std::string>{"[#######-----------------------] 25%  no answer for 3 s "});
  // The same count again is no answer; a new one is.
  one.Blocks(0, 100, 400, T0 + milliseconds(4200));
  EXPECT_NE(ProgressLines(one, {"02:77:00:00:00:01"}, T0 + milliseconds(4200), 10)[0].find("no answer for 3 s"),
            std::string::npos);
  one.Blocks(0, 101, 400, T0 + milliseconds(4300));
  EXPECT_EQ(ProgressLines(one, {"02:77:00:00:00:01"}, T0 + milliseconds(4300), 10)[0].find("no answer"), std::string::npos);

  // Nothing acknowledged since the step began counts from the step.
  FleetProgress two(2, 0, T0);
  for (std::size_t job : {0u, 1u}) {
    two.Begin(job, T0);
    two.Step(job, FleetStep::WRITE_FILES, T0);
  }
  two.Blocks(0, 10, 100, T0 + milliseconds(5000));
  two.Blocks(1, 0, 100, T0);
  const std::vector<std::string> lines =
      ProgressLines(two, {"02:77:00:00:00:01", "02:77:00:00:00:02"}, T0 + milliseconds(5500), 10);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  02:77:00:00:00:01  write-files   [##------------------]  10%       2 blocks/s");
  EXPECT_EQ(lines[1], "  02:77:00:00:00:02  write-files   [--------------------]   0%  no answer for 6 s");
}

// Whatever the labels and the steps, each line's columns start at the same place.
TEST(ProgressLines, ColumnsStayPutWhateverTheLabelsAndTheStepsAre) {
  const std::vector<std::string> labels{"line  9  02:77:00:00:00:01", "门-10", "line 10  02:77:00:00:00:02"};
  FleetProgress progress(labels.size(), 0, T0);
  const FleetStep steps[] = {FleetStep::READ, FleetStep::NEW_PASSWORD, FleetStep::REBOOTING};
  for (std::size_t job = 0; job < labels.size(); ++job) {
    progress.Begin(job, T0);
    progress.Step(job, steps[job], T0);
  }
  const std::vector<std::string> lines = ProgressLines(progress, labels, T0 + milliseconds(1000), 10);
  ASSERT_EQ(lines.size(), 4u);
  const auto column_of = [](const std::string& line, const std::string& text) {
    return DisplayWidth(line.substr(0, line.find(text)));
  };
  for (std::size_t job = 0; job < labels.size(); ++job) {
    EXPECT_EQ(column_of(lines[job], StepWord(steps[job])), column_of(lines[0], "read")) << lines[job];
    EXPECT_EQ(column_of(lines[job], "1.0 s"), column_of(lines[0], "1.0 s")) << lines[job];
  }
}

}  // namespace
