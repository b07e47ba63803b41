// SPDX-License-Identifier: GPL-3.0-or-later
// erase, against the emulator: never without a confirmation.
#include <gtest/gtest.h>

#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

// Runs the erase command three ways: with --yes, with neither --yes nor a terminal, and on a
// terminal where the question is answered. Where the command gets as far as a question or a
// device, the emulator's count of erases tells whether anything was really erased.
class Erase : public CliTest {};

TEST_F(Erase, YesErasesWithoutAsking) {
  StartDevices({});
  const CliRun erased = RunCli({"--json", "erase", Mac(0), "--yes"});
  ASSERT_EQ(erased.status, 0) << erased.err;
  EXPECT_EQ(erased.Json()["result"], "ok");
  EXPECT_EQ(emulator().ReadState(0).Counter("erases"), 1);
}

TEST_F(Erase, WithoutYesOrATerminalNothingIsSent) {
  StartDevices({});
  ExpectRefusedBeforeSending({{{"erase", Mac(0)}, "give --yes"}});
}

TEST_F(Erase, IsConfirmedOnTheTerminal) {
  StartDevices({});
  const TerminalSession declined =
      RunOnTerminal({"erase", Mac(0)}, {{"Device password: ", std::string(PASSWORD) + "\n"}, {"erase: ", "no\n"}});
  EXPECT_EQ(declined.status, 2) << declined.screen;
  // Read before the second session: both run against one emulator, so the 1 counted below belongs
  // to the yes alone.
  EXPECT_EQ(emulator().ReadState(0).Counter("erases"), 0);
  const TerminalSession confirmed =
      RunOnTerminal({"erase", Mac(0)}, {{"Device password: ", std::string(PASSWORD) + "\n"}, {"erase: ", "yes\n"}});
  EXPECT_EQ(confirmed.status, 0) << confirmed.screen;
  EXPECT_EQ(emulator().ReadState(0).Counter("erases"), 1);
}

}  // namespace
}  // namespace clitest
