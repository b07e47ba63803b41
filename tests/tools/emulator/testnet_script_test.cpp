// SPDX-License-Identifier: GPL-3.0-or-later
// tools/testnet.sh, run inside the test's private namespace (its /run/netns is private too).
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/netns_guard.h"
#include "tests/support/test_network.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RunProgram;

// Falls back to the current directory when TORVEXA_SOURCE_DIR is unset, so the tests must then be
// started from the source root.
std::string Script() {
  const char* source = std::getenv("TORVEXA_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/tools/testnet.sh";
}

// Takes args by value because the script's path is put in front of them before the run.
int Testnet(std::vector<std::string> args, std::string* output) {
  args.insert(args.begin(), Script());
  return RunProgram(args, output);
}

std::string Output(const std::vector<std::string>& argv) {
  std::string output;
  RunProgram(argv, &output);
  return output;
}

// Gives '?' when the stat file cannot be read or its line is too short.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold spaces or parentheses, so the last ')' is the one to
  // count from: in "42 (a) b) Z 1" it is at 8 and the state at 10.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

TEST(TestnetScript, UpExecDownLeavesNothingBehind) {
  std::string output;
  ASSERT_EQ(Testnet({"up", "-t", "10.77.0.1/24", "-t", "10.77.1.1/24"}, &output), 0) << output;
  EXPECT_NE(Testnet({"up"}, &output), 0);  // already up
  EXPECT_NE(output.find("already up"), std::string::npos) << output;

  ASSERT_EQ(Testnet({"exec", "tool", "ip", "-4", "-o", "addr", "show", "dev", "tvtool0"}, &output), 0) << output;
  EXPECT_NE(output.find("10.77.0.1/24"), std::string::npos) << output;
  EXPECT_NE(output.find("10.77.1.1/24"), std::string::npos) << output;
  // No device address was passed to up, so this one is the script's default.
  ASSERT_EQ(Testnet({"exec", "dev", "ip", "-4", "-o", "addr", "show", "dev", "tvdev0"}, &output), 0) << output;
  EXPECT_NE(output.find("10.77.0.2/24"), std::string::npos) << output;
  // Neither end exists in the namespace the script was started from.
  EXPECT_EQ(Output({"ip", "-o", "link", "show"}).find("tvtool0"), std::string::npos);

  // down stops what runs inside the namespaces.
  testsupport::EmulatorProcess emulator;
  ASSERT_TRUE(emulator.Start({}, "torvexa-dev")) << emulator.error();
  const pid_t pid = emulator.pid();
  ASSERT_EQ(Testnet({"down"}, &output), 0) << output;
  // An ended child stays a zombie until its parent waits for it, so 'Z' shows that down ended it
  // before Stop is called.
  EXPECT_TRUE(testsupport::WaitUntil([pid] { return ProcessState(pid) == 'Z'; }, 5s));
  EXPECT_EQ(emulator.Stop(), 0);  // it had ended cleanly on SIGTERM

  EXPECT_EQ(Output({"ip", "netns", "list"}), "");
  // The program true succeeds by itself, so a nonzero result comes from the script's refusal.
  EXPECT_NE(Testnet({"exec", "tool", "true"}, &output), 0);
  EXPECT_NE(output.find("not up"), std::string::npos) << output;
}

TEST(TestnetScript, FailedUpUndoesWhatItMade) {
  std::string output;
  // A namespace left over from this failure would show in the list below.
  EXPECT_NE(Testnet({"up", "-d", "not-an-address"}, &output), 0);
  EXPECT_EQ(Output({"ip", "netns", "list"}), "");
  ASSERT_EQ(Testnet({"up"}, &output), 0) << output;  // and a clean up works afterwards
  ASSERT_EQ(Testnet({"down"}, &output), 0) << output;
  EXPECT_EQ(Output({"ip", "netns", "list"}), "");
}

}  // namespace
