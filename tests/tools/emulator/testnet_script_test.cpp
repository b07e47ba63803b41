// SPDX-License-Identifier: GPL-3.0-or-later
// tools/testnet.sh, run inside the test's private namespace (its /run/netns is private too).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/netns_guard.h"
#include "tests/support/read_file.h"
#include "tests/support/test_network.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RunProgram;

// Falls back to the current directory when TORVEXA_SOURCE_DIR is unset, so the tests must then be
// started from the top of the source tree.
std::string Script() {
  const char* source = std::getenv("TORVEXA_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/tools/testnet.sh";
}

// args is taken by value so that the script's path can be put in front without touching the
// caller's list.
int Testnet(std::vector<std::string> args, std::string* output) {
  args.insert(args.begin(), Script());
  return RunProgram(args, output);
}

// The exit status is dropped: callers judge by the text alone.
std::string Output(const std::vector<std::string>& argv) {
  std::string output;
  RunProgram(argv, &output);
  return output;
}

// The state letter follows the program name, which stands in parentheses and may itself hold
// spaces or parentheses, so the search is for the last ')'. In "42 (a) b) Z 1" that is at index 8,
// and index 10 gives 'Z'. A process that is gone has no stat file, so the line stays empty and the
// answer is '?'.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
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
  ASSERT_EQ(Testnet({"exec", "dev", "ip", "-4", "-o", "addr", "show", "dev", "tvdev0"}, &output), 0) << output;
  EXPECT_NE(output.find("10.77.0.2/24"), std::string::npos) << output;
  // Neither end exists in the namespace the script was started from.
  EXPECT_EQ(Output({"ip", "-o", "link", "show"}).find("tvtool0"), std::string::npos);

  // down stops what runs inside the namespaces.
  testsupport::EmulatorProcess emulator;
  ASSERT_TRUE(emulator.Start({}, "torvexa-dev")) << emulator.error();
  const pid_t pid = emulator.pid();
  ASSERT_EQ(Testnet({"down"}, &output), 0) << output;
  // An ended child stays a zombie, state 'Z', until its parent collects it. The wait must
  // therefore come before Stop(), which still needs the exit status.
  EXPECT_TRUE(testsupport::WaitUntil([pid] { return ProcessState(pid) == 'Z'; }, 5s));
  EXPECT_EQ(emulator.Stop(), 0);  // it had ended cleanly on SIGTERM

  EXPECT_EQ(Output({"ip", "netns", "list"}), "");
  EXPECT_NE(Testnet({"exec", "tool", "true"}, &output), 0);
  EXPECT_NE(output.find("not up"), std::string::npos) << output;
}

TEST(TestnetScript, FailedUpUndoesWhatItMade) {
  std::string output;
  EXPECT_NE(Testnet({"up", "-d", "not-an-address"}, &output), 0);
  EXPECT_EQ(Output({"ip", "netns", "list"}), "");
  ASSERT_EQ(Testnet({"up"}, &output), 0) << output;  // and a clean up works afterwards
  ASSERT_EQ(Testnet({"down"}, &output), 0) << output;
  EXPECT_EQ(Output({"ip", "netns", "list"}), "");
}

// The script as a user other than root (uid 1000 in a user namespace of its own), with a PATH of the
// test's making: a folder that holds `ip` and `id`, and a `sudo` that writes down how it was called.
class TestnetAsAnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/torvexa-testnet-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    bin_ = folder;
    for (const char* tool : {"ip", "id", "awk"}) {
      std::string found;
      ASSERT_EQ(RunProgram({"sh", "-c", std::string("command -v ") + tool}, &found), 0) << tool;
      // Drops the newline that command -v prints: in "/usr/bin/ip\n" the last other character is
      // at index 10, so the cut starts at 11. With no such character, npos + 1 wraps to 0 and the
      // whole string goes.
      found.erase(found.find_last_not_of('\n') + 1);
      std::filesystem::create_symlink(found, bin_ + "/" + tool);
    }
  }
  void TearDown() override { std::filesystem::remove_all(bin_); }

  void AddSudo() {
    const std::string sudo = bin_ + "/sudo";
    std::ofstream(sudo) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << bin_ << "/sudo-called\n";
    chmod(sudo.c_str(), 0755);
  }

  int Run(const std::vector<std::string>& args, std::string* output) {
    // PATH is replaced by env, after unshare and env themselves were found through the test's own
    // PATH. The bin_ folder holds no bash, hence its absolute path.
    std::vector<std::string> argv{"unshare", "--user", "--map-user=1000", "--map-group=1000", "--",
                                  "env", "PATH=" + bin_, "/bin/bash", Script()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, output);
  }

  std::string SudoCall() const { return testsupport::ReadFile(bin_ + "/sudo-called"); }

  std::string bin_;
};

TEST_F(TestnetAsAnotherUser, RunsItselfThroughSudoKeepingTheEnvironmentAndTheArguments) {
  AddSudo();
  struct Case {
    std::vector<std::string> args;
    std::string sudo_called;  // one argument a line; empty: sudo not run
  };
  const std::string script = Script() + "\n";
  const std::vector<Case> cases = {
      {{"up", "-t", "10.77.0.1/24"}, "-E\n--\n" + script + "up\n-t\n10.77.0.1/24\n"},
      {{"exec", "tool", "echo", "a b"}, "-E\n--\n" + script + "exec\ntool\necho\na b\n"},
      {{"status"}, "-E\n--\n" + script + "status\n"},
      {{"down"}, "-E\n--\n" + script + "down\n"},
      {{"--help"}, ""},  // needs no root
  };
  for (const Case& c : cases) {
    // Each case starts without a record, or --help would be judged by the call that down left
    // behind.
    std::filesystem::remove(bin_ + "/sudo-called");
    std::string output;
    EXPECT_EQ(Run(c.args, &output), 0) << c.args[0] << ": " << output;
    EXPECT_EQ(SudoCall(), c.sudo_called) << c.args[0];
  }
}

// AddSudo() is not called, and PATH names bin_ alone, so a sudo installed on the machine is not
// found either.
TEST_F(TestnetAsAnotherUser, WithoutSudoSaysWhatItNeeds) {
  std::string output;
  EXPECT_NE(Run({"up"}, &output), 0);
  EXPECT_NE(output.find("needs root (network namespaces): run it as root, or install sudo"), std::string::npos)
      << output;
}

}  // namespace
