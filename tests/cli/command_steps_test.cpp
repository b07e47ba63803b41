// SPDX-License-Identifier: GPL-3.0-or-later
// What every command on a device goes through, against the emulator: the password and where it
// comes from, finding the device, and what a refusal or silence ends with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

// Checks the steps that commands on a device share, judging them by exit status, by the words on
// standard error and by the state and log read back from the emulator. Status 1 stands for a wrong
// or absent password, 2 for a name that fits several devices, 3 for no answer. The state matters
// as much as the status, since a failing run alone would not show that the device was left as it
// was.
class DeviceStart : public CliTest {};

TEST_F(DeviceStart, AWrongPasswordEndsWithOneAndChangesNothing) {
  StartDevices({});
  const std::string new_password = WriteFile("new", "n3w\n");
  const std::vector<std::vector<std::string>> commands{
      {"show", Mac(0)},
      {"set", Mac(0), "port=81"},
      {"uri", Mac(0), "http://10.77.0.2/x"},
      {"reboot", Mac(0)},
      {"erase", Mac(0), "--yes"},
      {"write-files", Mac(0)},
      {"password", Mac(0), "--new-password-file", new_password},
  };
  CliOptions wrong;
  wrong.env = {{"TORVEXA_PASSWORD", "4321"}};
  for (const auto& command : commands) {
    const CliRun run = RunCli(command, wrong);
    EXPECT_EQ(run.status, 1) << command[0] << ": " << run.err;
    EXPECT_NE(run.err.find("password is probably wrong"), std::string::npos) << run.err;
  }
  const auto state = emulator().ReadState(0);
  // Each check answers to a command above: port 80 rather than the 81 that set asked for, no
  // reboot or erase, the old password, an empty URI, and an empty block 31, the first one
  // write-files writes.
  EXPECT_EQ(Le16(state.config, 34), 80);
  EXPECT_EQ(state.Counter("reboots"), 0);
  EXPECT_EQ(state.Counter("erases"), 0);
  EXPECT_EQ(std::string(state.password.begin(), state.password.end()), PASSWORD);
  EXPECT_EQ(state.uri, std::vector<std::uint8_t>(256, 0));
  EXPECT_EQ(state.FlashBlock(31), std::vector<std::uint8_t>(256, 0));
}

TEST_F(DeviceStart, NoPasswordAtAllIsNamedInTheMessage) {
  StartDevices({});
  CliOptions none;
  // With the environment emptied and no --password-file, no source is left. The status is the same
  // 1 as for a wrong password, so the message has to tell the two apart.
  none.env.clear();
  const CliRun run = RunCli({"show", Mac(0)}, none);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no password was given"), std::string::npos) << run.err;
}

TEST_F(DeviceStart, AMissingOrSilentDeviceEndsWithThree) {
  StartDevices({"--devices", "2", "--set", "1:mute=2"});
  // An unknown MAC, an unknown address and a device that is present but muted must all end the
  // same way.
  for (const std::vector<std::string>& command : {std::vector<std::string>{"show", "02:77:00:00:00:99"},
                                                  {"show", "10.77.0.99"},
                                                  {"show", Mac(1)}}) {
    std::vector<std::string> args{"--timeout", "0.5"};
    args.insert(args.end(), command.begin(), command.end());
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.status, 3) << command[1] << ": " << run.err;
  }
  const CliRun missing = RunCli({"--timeout", "0.5", "reboot", "02:77:00:00:00:99"});
  EXPECT_NE(missing.err.find("no device 02:77:00:00:00:99 answered"), std::string::npos) << missing.err;
  // Device 0 is present, so this shows that a reboot meant for the missing MAC did not land on it.
  EXPECT_EQ(emulator().ReadState(0).Counter("reboots"), 0);
}

TEST_F(DeviceStart, TwoDevicesOnOneAddressAreNotGuessedBetween) {
  StartDevices({"--devices", "2", "--set", "1:ip=10.77.0.2"});
  const CliRun run = RunCli({"reboot", "10.77.0.2"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("2 devices report 10.77.0.2"), std::string::npos) << run.err;
  EXPECT_EQ(CountOutcome("reboot"), 0);
  // By MAC either can be named.
  EXPECT_EQ(RunCli({"reboot", Mac(1)}).status, 0);
  EXPECT_EQ(emulator().ReadState(1).Counter("reboots"), 1);
}

TEST_F(DeviceStart, ANameThatIsNoDeviceOrAnUnusablePasswordOrInterfaceIsRefusedBeforeSending) {
  StartDevices({"--devices", "2"});
  // The first MAC has five groups instead of six. A password given as an argument is refused both
  // before the command and after it.
  ExpectRefusedBeforeSending({
      {{"set", "02:77:00:00:00", "port=1"}, ""},
      {{"show", "reader-1"}, ""},
      {{"--password", PASSWORD, "show", Mac(0)}, "TORVEXA_PASSWORD"},
      {{"show", Mac(0), "--password=" + std::string(PASSWORD)}, ""},
      {{"--password-file", Path("none"), "show", Mac(0)}, ""},
      {{"-i", "nosuch0", "search"}, ""},
  });
}

class PasswordSources : public CliTest {};

TEST_F(PasswordSources, TheFileComesBeforeTheEnvironment) {
  StartDevices({"--password", "文件"});
  CliOptions options;
  options.env = {{"TORVEXA_PASSWORD", "wrong"}};
  // The file's password is right and the environment's wrong, so status 0 tells which was used. It
  // also shows that the first line alone counts and that its carriage return is dropped.
  EXPECT_EQ(RunCli({"--password-file", WriteFile("pw", "文件\r\nsecond line\n"), "show", Mac(0)}, options).status, 0);
  EXPECT_EQ(RunCli({"show", Mac(0)}, options).status, 1);
}

TEST_F(PasswordSources, AFileFromAWindowsEditorWorksAndOneOthersCanReadIsWarnedAbout) {
  StartDevices({"--password", "文件"});
  // EF BB BF is the UTF-8 byte order mark; if it were kept, it would become part of the password
  // and the device would refuse it.
  const std::string path = WriteFile("pw", "\xEF\xBB\xBF文件\r\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const CliRun shared = RunCli({"--password-file", path, "show", Mac(0)});
  EXPECT_EQ(shared.status, 0) << shared.err;
  EXPECT_NE(shared.err.find("warning: " + path + " can be read by other users (mode 0644)"), std::string::npos)
      << shared.err;
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const CliRun own = RunCli({"--password-file", path, "show", Mac(0)});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.err, "");
}

// A NUL byte would cut a password short (the device would get "ab" from "ab\0cdefg"), and bytes
// that are not UTF-8 have no form in the devices' encoding.
TEST_F(PasswordSources, APasswordThatIsNotTextIsRefusedBeforeSending) {
  using namespace std::string_literals;
  StartDevices({});
  // The s suffix keeps the full length. A plain literal would end at the NUL, and the file would
  // hold just "ab".
  const std::string nul = WriteFile("nul", "ab\0cdefg\n"s);
  CliOptions latin1;
  // E9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence, which is cut off
  // here.
  latin1.env = {{"TORVEXA_PASSWORD", "caf\xE9"}};
  ExpectRefusedBeforeSending({
      {{"--password-file", nul, "show", Mac(0)}, "the password in " + nul + " holds a NUL byte"},
      {{"show", Mac(0)}, "TORVEXA_PASSWORD is not UTF-8 text", latin1},
  });
}

TEST_F(PasswordSources, APromptTakesThePasswordWithoutShowingIt) {
  StartDevices({"--password", "s3cret"});
  const TerminalSession session = RunOnTerminal({"show", Mac(0)}, {{"Device password: ", "s3cret\n"}});
  EXPECT_EQ(session.status, 0) << session.screen;
  EXPECT_NE(session.screen.find("Device password: <typed>"), std::string::npos) << session.screen;
  EXPECT_EQ(session.screen.find("s3cret"), std::string::npos) << session.screen;
  EXPECT_NE(session.screen.find("tcp-server"), std::string::npos) << session.screen;
}

}  // namespace
}  // namespace clitest
