// Bad input, guard rails and password sources: what is refused is refused before anything is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

// Adds nothing to CliTest. The name groups the tests whose commands must all end with status 2, or
// at least with a message that says what was wrong.
class BadInput : public CliTest {};

// Devices are running throughout, so an empty log at the end means the CLI held its packets back,
// not that nobody was there to receive them.
TEST_F(BadInput, IsRefusedWithStatusTwoAndNothingSent) {
  StartDevices({"--devices", "2"});
  // Used by two routes, write-files directly and apply through a plan row that says yes, so both
  // have to refuse the oversized page.
  const std::string big_page = WriteFile("big.html", std::string(400000, 'x'));
  const std::string long_password = WriteFile("long", "0123456789abcdef\n");
  // One known field beside an unknown one: the file has to be refused as a whole, without port 81
  // being applied on the way to "speed".
  const std::string stranger = WriteFile("stranger.json", R"({"port":81,"speed":9})");
  // The WriteFile calls run while this list is built, so the plans exist before the loop starts.
  // Several values sit just past a limit: 256 in an octet, 65536 for a 16-bit port. In twice.csv
  // each row is valid alone and only the pair is wrong, as both devices would get 10.77.0.50. Bare
  // password and erase are refused here, although the same commands go on to prompts under
  // RunOnTerminal.
  const std::vector<std::vector<std::string>> commands{
      {"set", Mac(0), "speed=1"},
      {"set", Mac(0), "ip=10.77.0.256"},
      {"set", Mac(0), "port=65536"},
      {"set", Mac(0), "alias=一二三四五六七八九十一"},
      {"set", "02:77:00:00:00", "port=1"},
      {"show", "reader-1"},
      {"set", Mac(0), "--from", stranger},
      {"set", Mac(0), "--from", Path("none.json")},
      {"uri", Mac(0), std::string(256, 'u')},
      {"password", Mac(0), "--new-password-file", long_password},
      {"password", Mac(0)},
      {"erase", Mac(0)},
      {"write-files", Mac(0), "--page", big_page},
      {"write-files", Mac(0), "--page", Path("none.html")},
      {"apply", WriteFile("count.csv", "mac,alias,port\n" + Mac(0) + ",x\n")},
      {"apply", WriteFile("column.csv", "mac,colour\n" + Mac(0) + ",red\n")},
      {"apply", WriteFile("mac.csv", "mac,port\n02:77:00:00:00:0Z,81\n")},
      {"apply", WriteFile("octet.csv", "mac,gateway\n" + Mac(0) + ",10.77.0.300\n")},
      {"apply", WriteFile("twice.csv", "mac,ip\n" + Mac(0) + ",10.77.0.50\n" + Mac(1) + ",10.77.0.50\n")},
      {"apply", WriteFile("files.csv", "mac,write-files\n" + Mac(0) + ",yes\n"), "--page", big_page},
      {"apply", Path("none.csv")},
      {"--password", PASSWORD, "show", Mac(0)},
      {"show", Mac(0), "--password=" + std::string(PASSWORD)},
      {"--password-file", Path("none"), "show", Mac(0)},
      {"-i", "nosuch0", "search"},
      {"search", "--csv", "--json"},
  };
  // An entry needs at least two words, because the failure texts index command[0] and command[1].
  for (const auto& command : commands) {
    const CliRun run = RunCli(command);
    EXPECT_EQ(run.status, 2) << command[0] << " " << command[1] << ": " << run.err;
    EXPECT_FALSE(run.err.empty()) << command[0] << " " << command[1];
  }
  // One check after the loop covers all the commands. If it fails, the log itself has to show
  // which one got through.
  EXPECT_TRUE(LogUpToNow().empty());
  const auto state = emulator().ReadState(0);
  // Looks at the device's stored block as well as the log, so a write that somehow left no log
  // entry would still be noticed.
  EXPECT_EQ(state.config[34], 80);
}

// A NUL byte would cut a password short (the device would get "ab" from "ab\0cdefg"), bytes that
// are not UTF-8 have no form in the devices' encoding, and two spellings of one plan column would
// let one cancel the other unseen.
TEST_F(BadInput, PasswordsThatAreNotTextAndAColumnNamedTwiceSendNothing) {
  using namespace std::string_literals;
  StartDevices({"--devices", "2"});
  // The s suffix makes a std::string of all nine bytes. As a plain literal it would be read up to
  // the NUL, and the file would hold just "ab".
  const std::string nul = WriteFile("nul", "ab\0cdefg\n"s);
  CliOptions latin1;
  // 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it here, so the value is
  // malformed. An environment value ends at its first NUL, so the NUL case cannot be tried through
  // this source.
  latin1.env = {{"TORVEXA_PASSWORD", "caf\xE9"}};
  const std::vector<std::tuple<std::vector<std::string>, CliOptions, std::string>> cases{
      {{"--password-file", nul, "show", Mac(0)}, {}, "the password in " + nul + " holds a NUL byte"},
      {{"password", Mac(0), "--new-password-file", nul}, {}, "the new password in " + nul + " holds a NUL byte"},
      {{"show", Mac(0)}, latin1, "TORVEXA_PASSWORD is not UTF-8 text"},
      {{"apply", WriteFile("nul.csv", "mac,password,port\n" + Mac(0) + ",ab\0cd,81\n"s)}, {},
       "line 2: password holds a NUL byte"},
      {{"apply", WriteFile("new.csv", "mac,new-password,new_password\n" + Mac(0) + ",n3w,\n")}, {},
       "columns \"new-password\" and \"new_password\" are the same column"},
      {{"apply", WriteFile("files.csv", "mac,write_files,write-files\n" + Mac(0) + ",,yes\n")}, {},
       "columns \"write_files\" and \"write-files\" are the same column"},
  };
  for (const auto& [command, options, message] : cases) {
    const CliRun run = RunCli(command, options);
    EXPECT_EQ(run.status, 2) << command[0] << ": " << run.err;
    // Status 2 covers many refusals; the text proves that this one came from the intended check.
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
  EXPECT_TRUE(LogUpToNow().empty());
  const auto state = emulator().ReadState(0);
  // Two of the cases try to set a new password, so the old one must still be in place.
  EXPECT_EQ(std::string(state.password.begin(), state.password.end()), PASSWORD);
}

TEST_F(BadInput, MessagesSayWhatIsWrong) {
  StartDevices({});
  // These inputs also appear in the status test, so only the wording is checked here. The alias
  // has eleven characters at two bytes each in the devices' encoding, hence "22 bytes", a number
  // the user could not get by counting characters.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"set", Mac(0), "ip=10.77.0.256"}, "octet 4 (256) is above 255"},
      {{"set", Mac(0), "port=65536"}, "0 to 65535"},
      {{"set", Mac(0), "alias=一二三四五六七八九十一"}, "22 bytes"},
      {{"set", Mac(0), "speed=1"}, "unknown field \"speed\""},
      {{"apply", WriteFile("column.csv", "mac,colour\n" + Mac(0) + ",red\n")}, "unknown column \"colour\""},
      {{"apply", WriteFile("count.csv", "mac,alias,port\n" + Mac(0) + ",x\n")}, "line 2: 2 cells, the header has 3"},
      {{"--password", "x", "show", Mac(0)}, "TORVEXA_PASSWORD"},
  };
  for (const auto& [command, message] : cases) {
    const CliRun run = RunCli(command);
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
}

// Unlike the BadInput values, these are well formed and can be sent on purpose with --force.
class GuardRails : public CliTest {};

TEST_F(GuardRails, ObjectBeforeAnythingIsWrittenUnlessForced) {
  StartDevices({"--devices", "2"});
  const std::vector<std::vector<std::string>> objections{
      {"ip=10.77.0.3"},                        // device 1 reports it
      {"ip=10.77.0.0"},                        // the network address
      {"ip=10.77.0.255"},                      // the broadcast address
      {"gateway=10.78.0.1"},                   // outside the subnet
      {"mask=255.255.0.255"},                  // not contiguous
  };
  for (const auto& fields : objections) {
    std::vector<std::string> args{"set", Mac(0)};
    args.insert(args.end(), fields.begin(), fields.end());
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.status, 2) << fields[0] << ": " << run.err;
    // The refusal has to name the way past it.
    EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
  }
  // Must be counted before the forced run below, which does write a configuration.
  EXPECT_EQ(CountOutcome("config-written"), 0);

  // Repeats the first objection with --force added, so the flag is the sole difference between
  // refusal and success.
  const CliRun forced = RunCli({"set", Mac(0), "ip=10.77.0.3", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(emulator().ReadState(0).status.at("ip"), "10.77.0.3");
}

// The old values on the left of each arrow come from the device, so a dry run still reads and
// needs a device that answers. The guard rails stay active: the gateway outside the subnet ends
// with 2 even though nothing would be written.
TEST_F(GuardRails, ADryRunShowsTheDifferencesAndWritesNothing) {
  StartDevices({});
  const CliRun run = RunCli({"set", Mac(0), "port=81", "alias=门", "--dry-run"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("port 80 -> 81"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("alias \"读卡器\" -> \"门\""), std::string::npos) << run.out;
  const CliRun objected = RunCli({"set", Mac(0), "gateway=10.9.9.9", "--dry-run"});
  EXPECT_EQ(objected.status, 2);
  EXPECT_EQ(CountOutcome("config-written"), 0);
}

class PasswordSources : public CliTest {};

TEST_F(PasswordSources, TheFileComesBeforeTheEnvironment) {
  StartDevices({"--password", "文件"});
  CliOptions options;
  options.env = {{"TORVEXA_PASSWORD", "wrong"}};
  // Just the first line counts, without its CR LF, so the password sent is "文件" and the second
  // line is ignored.
  EXPECT_EQ(RunCli({"--password-file", WriteFile("pw", "文件\r\nsecond line\n"), "show", Mac(0)}, options).status, 0);
  // The control for the run above: with the same environment and no file, "wrong" is used and the
  // device command fails with 1. Without it, the first result could also mean that the variable is
  // never read.
  EXPECT_EQ(RunCli({"show", Mac(0)}, options).status, 1);
}

TEST_F(PasswordSources, AFileFromAWindowsEditorWorksAndOneOthersCanReadIsWarnedAbout) {
  StartDevices({"--password", "文件"});
  // A UTF-8 byte order mark in front and CR LF behind. Either one left in place would make a
  // different password and the device would refuse it.
  const std::string path = WriteFile("pw", "\xEF\xBB\xBF文件\r\n");
  // Sets the mode explicitly, so the result does not depend on the umask. The warning must not
  // stop the command, hence status 0 below.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const CliRun shared = RunCli({"--password-file", path, "show", Mac(0)});
  EXPECT_EQ(shared.status, 0) << shared.err;
  EXPECT_NE(shared.err.find("warning: " + path + " can be read by other users (mode 0644)"), std::string::npos)
      << shared.err;
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const CliRun own = RunCli({"--password-file", path, "show", Mac(0)});
  EXPECT_EQ(own.status, 0) << own.err;
  // Wholly empty, so the byte order mark and the CR LF are dropped without a notice too.
  EXPECT_EQ(own.err, "");
}

TEST_F(PasswordSources, APromptTakesThePasswordWithoutShowingIt) {
  StartDevices({"--password", "s3cret"});
  const TerminalSession session = RunOnTerminal({"show", Mac(0)}, {{"Device password: ", "s3cret\n"}});
  EXPECT_EQ(session.status, 0) << session.screen;
  // Makes the next check meaningful: a screen without the password proves nothing unless the
  // prompt was shown and answered. The "tcp-server" check then shows that the typed password was
  // accepted.
  EXPECT_NE(session.screen.find("Device password: <typed>"), std::string::npos) << session.screen;
  EXPECT_EQ(session.screen.find("s3cret"), std::string::npos) << session.screen;
  EXPECT_NE(session.screen.find("tcp-server"), std::string::npos) << session.screen;
}

// The answers are matched to prompts in order: the current password, the new one, then the new one
// again. Reading the emulator's state afterwards proves that the typed text, without its newline,
// is what was stored.
TEST_F(PasswordSources, ANewPasswordIsTypedTwiceWithoutShowingIt) {
  StartDevices({});
  const TerminalSession session = RunOnTerminal(
      {"password", Mac(0)},
      {{"Device password: ", std::string(PASSWORD) + "\n"}, {"New device password: ", "fresh1\n"},
       {"again: ", "fresh1\n"}});
  EXPECT_EQ(session.status, 0) << session.screen;
  EXPECT_EQ(session.screen.find("fresh1"), std::string::npos) << session.screen;
  const auto state = emulator().ReadState(0);
  EXPECT_EQ(std::string(state.password.begin(), state.password.end()), "fresh1");
}

// Both runs share one emulator, so the counter goes 0, then 1. The declined run has to come first
// for the zero to mean anything.
TEST_F(PasswordSources, AnEraseIsConfirmedOnTheTerminal) {
  StartDevices({});
  const TerminalSession declined =
      RunOnTerminal({"erase", Mac(0)}, {{"Device password: ", std::string(PASSWORD) + "\n"}, {"erase: ", "no\n"}});
  EXPECT_EQ(declined.status, 2) << declined.screen;
  EXPECT_EQ(emulator().ReadState(0).Counter("erases"), 0);
  const TerminalSession confirmed =
      RunOnTerminal({"erase", Mac(0)}, {{"Device password: ", std::string(PASSWORD) + "\n"}, {"erase: ", "yes\n"}});
  EXPECT_EQ(confirmed.status, 0) << confirmed.screen;
  EXPECT_EQ(emulator().ReadState(0).Counter("erases"), 1);
}

}  // namespace
}  // namespace clitest
