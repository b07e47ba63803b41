// SPDX-License-Identifier: GPL-3.0-or-later
// password, against the emulator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/text_encoding.h"
#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

// Runs the password command against emulated devices and judges it by its exit status, the text it
// prints and the password bytes the emulator holds afterwards. The new password comes from a file
// or is typed twice at a terminal prompt. Devices have to be started before a command runs. Where
// order matters, the emulator's log is searched for outcomes such as password-set.
class Password : public CliTest {};

TEST_F(Password, ANewPasswordIsProvenWithARead) {
  StartDevices({});
  const CliRun run = RunCli({"password", Mac(0), "--new-password-file", WriteFile("new", "新n3w\n")});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto state = emulator().ReadState(0);
  // The device holds GB18030 without the file's line end: 新n3w is 6 bytes in UTF-8 but 5 here.
  EXPECT_EQ(std::string(state.password.begin(), state.password.end()), ToGb18030("新n3w"));
  // The proof: a read sealed with the new password, after the change.
  const auto log = LogUpToNow();
  const auto set = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.outcome == "password-set"; });
  ASSERT_NE(set, log.end());
  // Starts at the change, not at the log's beginning, so a read made before it cannot pass as the
  // proof.
  const auto proof = std::find_if(set, log.end(), [](const auto& e) { return e.outcome == "config-read"; });
  ASSERT_NE(proof, log.end());
  EXPECT_EQ(proof->verified, 1);

  CliOptions fresh;
  fresh.env = {{"TORVEXA_PASSWORD", "新n3w"}};
  EXPECT_EQ(RunCli({"show", Mac(0)}, fresh).status, 0);
  // Without the override the run fails, although the same defaults were enough to authorise the
  // change above.
  EXPECT_EQ(RunCli({"show", Mac(0)}).status, 1);
}

TEST_F(Password, ANewPasswordIsTypedTwiceWithoutShowingIt) {
  StartDevices({});
  // Each pair is a prompt to wait for and the keys to send; the current password is asked for
  // before the new one.
  const TerminalSession session = RunOnTerminal(
      {"password", Mac(0)},
      {{"Device password: ", std::string(PASSWORD) + "\n"}, {"New device password: ", "fresh1\n"},
       {"again: ", "fresh1\n"}});
  EXPECT_EQ(session.status, 0) << session.screen;
  EXPECT_EQ(session.screen.find("fresh1"), std::string::npos) << session.screen;
  const auto state = emulator().ReadState(0);
  EXPECT_EQ(std::string(state.password.begin(), state.password.end()), "fresh1");
}

TEST_F(Password, ATooLongOrUntypedNewPasswordIsRefusedBeforeSending) {
  StartDevices({});
  ExpectRefusedBeforeSending({
      {{"password", Mac(0), "--new-password-file", WriteFile("long", "0123456789abcdef\n")}, ""},
      {{"password", Mac(0)}, ""},  // no terminal to type it on
  });
}

// An empty password lets anyone on the network configure the device: refused, from a file or typed,
// unless --force.
TEST_F(Password, AnEmptyNewPasswordIsRefusedUnlessForced) {
  StartDevices({});
  // Only the line end is in the file, and it does not count as part of the password.
  const std::string empty = WriteFile("empty", "\n");
  const std::string refusal =
      "the new password is empty: anyone on the network could then configure the device; give --force to set it anyway";
  ExpectRefusedBeforeSending({{{"password", Mac(0), "--new-password-file", empty}, refusal}});
  // Both entries match, so the refusal comes from emptiness and not from a mismatch.
  const TerminalSession typed = RunOnTerminal(
      {"password", Mac(0)},
      {{"Device password: ", std::string(PASSWORD) + "\n"}, {"New device password: ", "\n"}, {"again: ", "\n"}});
  EXPECT_EQ(typed.status, 2) << typed.screen;
  EXPECT_NE(typed.screen.find(refusal), std::string::npos) << typed.screen;
  // Has to be checked before the forced run, which does set a password.
  EXPECT_EQ(CountOutcome("password-set"), 0);

  const CliRun forced = RunCli({"password", Mac(0), "--new-password-file", empty, "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(emulator().ReadState(0).password.empty());
}

TEST_F(Password, ANewPasswordFileOthersCanReadIsWarnedAboutAndStillUsed) {
  StartDevices({});
  const std::string path = WriteFile("new", "n3w\n");
  // Set explicitly because the umask does not affect chmod, so the warning's 0644 is certain.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const CliRun run = RunCli({"password", Mac(0), "--new-password-file", path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("torvexa-cli: warning: " + path + " can be read by other users (mode 0644)"),
            std::string::npos)
      << run.err;
  const auto state = emulator().ReadState(0);
  EXPECT_EQ(std::string(state.password.begin(), state.password.end()), "n3w");
}

// A NUL byte would cut the new password short: the device would get "ab" from "ab\0cdefg".
TEST_F(Password, ANewPasswordThatIsNotTextIsRefusedBeforeSending) {
  using namespace std::string_literals;
  StartDevices({});
  // The s suffix keeps all 9 bytes; a plain literal would end at the NUL and write just "ab".
  const std::string nul = WriteFile("nul", "ab\0cdefg\n"s);
  ExpectRefusedBeforeSending(
      {{{"password", Mac(0), "--new-password-file", nul}, "the new password in " + nul + " holds a NUL byte"}});
  const auto state = emulator().ReadState(0);
  EXPECT_EQ(std::string(state.password.begin(), state.password.end()), PASSWORD);
}

}  // namespace
}  // namespace clitest
