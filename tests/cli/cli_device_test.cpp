// The commands on one device, against the emulator: what they change, what they print, how they end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/text_encoding.h"
#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

using nlohmann::json;

// Runs the command line against emulated devices and compares three things: the exit status, the
// printed text or JSON, and what the emulator stored or logged. Each test starts its devices
// first, runs one or more commands and then reads the emulator's state, so a command that merely
// claims success is caught. Configuration checks go by byte offsets in the 256-byte block, where
// numbers of two bytes have the low byte first. The tests for page files look at the flash
// instead, through the directory that says where each file starts.
std::uint16_t Le16(const std::vector<std::uint8_t>& bytes, size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The alias fills the first 20 bytes in GB18030. Going through c_str() ends it at the first zero
// byte, or after all 20 if there is none.
std::string Alias(const std::vector<std::uint8_t>& config) {
  return ToUtf8(std::string(config.begin(), config.begin() + 20).c_str());
}

// Holds the tests that need no helpers beyond those of CliTest.
class DeviceCommands : public CliTest {};

TEST_F(DeviceCommands, ShowReadsTheBlockWhateverTheDeviceIsCalled) {
  // Device 0 gets this MAC and device 1 the next one, so the names below, ending in 02 or .3, all
  // mean device 1.
  StartDevices({"--devices", "3", "--mac", "02:77:AB:CD:00:01"});
  // Compared as a whole below, so a missing or an additional key fails as well.
  const json expected = {{"alias", "读卡器-1"},   {"ip", "10.77.0.3"}, {"port", 80},
                         {"mask", "255.255.255.0"}, {"gateway", "10.77.0.1"}, {"mode", "tcp-server"},
                         {"target_ip", "0.0.0.0"},  {"target_port", 0}};
  for (const char* name : {"02:77:AB:CD:00:02", "02-77-ab-cd-00-02", "0277aBcD0002", "10.77.0.3"}) {
    const CliRun run = RunCli({"--json", "show", name});
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    EXPECT_EQ(run.Json(), expected) << name;
  }
  const CliRun text = RunCli({"show", "02:77:AB:CD:00:02"});
  EXPECT_NE(text.out.find("target-port  0"), std::string::npos) << text.out;
}

TEST_F(DeviceCommands, SetWritesTheFieldsAndReadsThemBack) {
  StartDevices({"--devices", "2"});
  // Field names work with a hyphen or an underscore: target-ip and target_port are both accepted.
  const CliRun run = RunCli({"--json", "set", Mac(1), "alias=门厅", "port=8080", "mode=http-client",
                             "target-ip=10.77.0.9", "target_port=9000"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = run.Json();
  EXPECT_EQ(document["result"], "ok");
  EXPECT_EQ(document["changes"]["port"], (json{{"from", 80}, {"to", 8080}}));
  EXPECT_EQ(document["config"]["alias"], "门厅");

  const auto state = emulator().ReadState(1);
  ASSERT_EQ(state.config.size(), 256u);
  EXPECT_EQ(Alias(state.config), "门厅");
  EXPECT_EQ(state.config[21], 3);                // work mode: http-client
  EXPECT_EQ(Le16(state.config, 34), 8080);       // service port
  EXPECT_EQ(state.config[36], 10);               // target IP, first octet first
  EXPECT_EQ(state.config[39], 9);
  EXPECT_EQ(Le16(state.config, 40), 9000);       // target port
  EXPECT_EQ(state.config[25], 3);                // the device IP stays
  // The other device is untouched.
  EXPECT_EQ(Le16(emulator().ReadState(0).config, 34), 80);

  // Read, write, read back: in this order, each under the right password (a command repeated
  // after a second of silence counts once).
  std::vector<std::string> commands;
  for (const auto& entry : LogUpToNow()) {
    if (entry.device != 1) continue;
    EXPECT_EQ(entry.verified, 1) << entry.line;
    // Only neighbours that are equal are merged, so the two reads stay apart because the write
    // lies between them.
    if (commands.empty() || commands.back() != entry.outcome) commands.push_back(entry.outcome);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"config-read", "config-written", "config-read"}));
}

TEST_F(DeviceCommands, SetFromAShowDocumentCopiesAConfiguration) {
  StartDevices({"--devices", "2"});
  ASSERT_EQ(RunCli({"set", Mac(0), "port=8181", "target-ip=10.77.0.7"}).status, 0);
  const CliRun shown = RunCli({"--json", "show", Mac(0)});
  ASSERT_EQ(shown.status, 0) << shown.err;
  json document = shown.Json();
  document.erase("ip");  // each device keeps its own address
  document.erase("alias");
  // The remaining document goes back in just as show printed it, so the keys of the output must
  // also be valid as input.
  const std::string file = WriteFile("config.json", document.dump());
  const CliRun copied = RunCli({"set", Mac(1), "--from", file});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const auto state = emulator().ReadState(1);
  EXPECT_EQ(Le16(state.config, 34), 8181);
  EXPECT_EQ(state.config[39], 7);
  // Device 1 still ends in .3, since the address was taken out of the document.
  EXPECT_EQ(state.config[25], 3);
}

TEST_F(DeviceCommands, ANewAddressIsFollowedBeforeTheReadBack) {
  testsupport::TestNetworkOptions network;
  // The tool's side has an address in both subnets, so it can reach the device before and after
  // the move.
  network.tool_addresses = {"10.77.0.1/24", "10.77.5.1/24"};
  StartDevices({}, network);
  const CliRun run = RunCli({"--json", "set", Mac(0), "ip=10.77.5.9", "gateway=10.77.5.1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The device was found again at its new address: that is where the read-back went.
  EXPECT_EQ(run.Json()["ip"], "10.77.5.9");
  EXPECT_EQ(run.Json()["config"]["ip"], "10.77.5.9");
  EXPECT_EQ(emulator().ReadState(0).status.at("ip"), "10.77.5.9");
  // And it answers there from now on.
  const CliRun shown = RunCli({"--json", "show", "10.77.5.9"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.Json()["gateway"], "10.77.5.1");
}

TEST_F(DeviceCommands, AReadBackThatDiffersEndsWithFourAndSaysWhere) {
  // The emulator stores a port other than the one written: 8080 is read back as 8081.
  StartDevices({"--set", "0:store-wrong=port"});
  const CliRun run = RunCli({"--json", "set", Mac(0), "port=8080", "alias=x"});
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_EQ(run.Json()["result"], "differs");
  // The whole object is compared, so the alias, which was stored correctly, must not be listed.
  EXPECT_EQ(run.Json()["differences"], (json{{"port", {{"wrote", 8080}, {"read", 8081}}}}));
  EXPECT_NE(run.err.find("port: wrote 8080, reads 8081"), std::string::npos) << run.err;
}

TEST_F(DeviceCommands, AWrongPasswordEndsWithOneAndChangesNothing) {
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
  // Checked once after all the commands: a single one that got through would show up in the port,
  // a counter, the password, the URI or the flash.
  const auto state = emulator().ReadState(0);
  EXPECT_EQ(Le16(state.config, 34), 80);
  EXPECT_EQ(state.Counter("reboots"), 0);
  EXPECT_EQ(state.Counter("erases"), 0);
  EXPECT_EQ(std::string(state.password.begin(), state.password.end()), PASSWORD);
  EXPECT_EQ(state.uri, std::vector<std::uint8_t>(256, 0));
  // Block 31 is the first that write-files sends, so if it is still zero not even the start of an
  // image was stored.
  EXPECT_EQ(state.FlashBlock(31), std::vector<std::uint8_t>(256, 0));
}

TEST_F(DeviceCommands, NoPasswordAtAllIsNamedInTheMessage) {
  StartDevices({});
  CliOptions none;
  // The password normally reaches the command through the environment, so clearing it leaves none
  // to use.
  none.env.clear();
  const CliRun run = RunCli({"show", Mac(0)}, none);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no password was given"), std::string::npos) << run.err;
}

TEST_F(DeviceCommands, AMissingOrSilentDeviceEndsWithThree) {
  StartDevices({"--devices", "2", "--set", "1:mute=2"});
  // An unknown MAC, an unknown IP and a device that exists but keeps silent must all end the same
  // way.
  for (const std::vector<std::string>& command : {std::vector<std::string>{"show", "02:77:00:00:00:99"},
                                                  {"show", "10.77.0.99"},
                                                  {"show", Mac(1)}}) {
    // A short timeout keeps the waits for answers that never come brief.
    std::vector<std::string> args{"--timeout", "0.5"};
    args.insert(args.end(), command.begin(), command.end());
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.status, 3) << command[1] << ": " << run.err;
  }
  const CliRun missing = RunCli({"--timeout", "0.5", "reboot", "02:77:00:00:00:99"});
  EXPECT_NE(missing.err.find("no device 02:77:00:00:00:99 answered"), std::string::npos) << missing.err;
  EXPECT_EQ(emulator().ReadState(0).Counter("reboots"), 0);
}

TEST_F(DeviceCommands, TwoDevicesOnOneAddressAreNotGuessedBetween) {
  // Device 1 is given the address that device 0 already has by default.
  StartDevices({"--devices", "2", "--set", "1:ip=10.77.0.2"});
  const CliRun run = RunCli({"reboot", "10.77.0.2"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("2 devices report 10.77.0.2"), std::string::npos) << run.err;
  // Counted over the whole log: neither of the two devices may have been rebooted.
  EXPECT_EQ(CountOutcome("reboot"), 0);
  // By MAC either can be named.
  EXPECT_EQ(RunCli({"reboot", Mac(1)}).status, 0);
  EXPECT_EQ(emulator().ReadState(1).Counter("reboots"), 1);
}

TEST_F(DeviceCommands, ANewPasswordIsProvenWithARead) {
  StartDevices({});
  // The line feed that ends the file is not part of the password, as the stored bytes show below.
  const CliRun run = RunCli({"password", Mac(0), "--new-password-file", WriteFile("new", "新n3w\n")});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto state = emulator().ReadState(0);
  EXPECT_EQ(std::string(state.password.begin(), state.password.end()), ToGb18030("新n3w"));
  // The proof: a read sealed with the new password, after the change.
  const auto log = LogUpToNow();
  const auto set = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.outcome == "password-set"; });
  ASSERT_NE(set, log.end());
  // The search starts at the password change, so a read logged before it cannot pass as the proof.
  const auto proof = std::find_if(set, log.end(), [](const auto& e) { return e.outcome == "config-read"; });
  ASSERT_NE(proof, log.end());
  EXPECT_EQ(proof->verified, 1);

  CliOptions fresh;
  fresh.env = {{"TORVEXA_PASSWORD", "新n3w"}};
  EXPECT_EQ(RunCli({"show", Mac(0)}, fresh).status, 0);
  // Without options the run still uses the old password, which must no longer work.
  EXPECT_EQ(RunCli({"show", Mac(0)}).status, 1);
}

TEST_F(DeviceCommands, UriRebootAndEraseReachTheDevice) {
  StartDevices({});
  ASSERT_EQ(RunCli({"uri", Mac(0), "http://10.77.0.2/接口"}).status, 0);
  ASSERT_EQ(RunCli({"reboot", Mac(0)}).status, 0);
  const CliRun erased = RunCli({"--json", "erase", Mac(0), "--yes"});
  ASSERT_EQ(erased.status, 0) << erased.err;
  EXPECT_EQ(erased.Json()["result"], "ok");
  // Read after all three commands, so the URI must also have survived the reboot and the erase.
  const auto state = emulator().ReadState(0);
  const std::string uri = ToGb18030("http://10.77.0.2/接口");
  EXPECT_EQ(std::string(state.uri.begin(), state.uri.begin() + static_cast<long>(uri.size())), uri);
  EXPECT_EQ(state.uri[uri.size()], 0);
  EXPECT_EQ(state.Counter("reboots"), 1);
  EXPECT_EQ(state.Counter("erases"), 1);
}

// Adds helpers for the flash image, which is made of 256-byte blocks: the directory in block 31,
// then the files from block 32 on.
class FileWrites : public CliTest {
 protected:
  // Start block of file k, from the directory in block 31.
  static int StartBlock(const testsupport::EmulatedDeviceState& state, int file) {
    const auto directory = state.FlashBlock(31);
    const int start = Le16(directory, static_cast<size_t>(4 * file));
    // A directory entry has four bytes: the start block and its 16-bit complement to zero. For
    // block 32 the second number is 65504, and the sum 65536 leaves 0 in the low 16 bits.
    EXPECT_EQ((start + Le16(directory, static_cast<size_t>(4 * file + 2))) & 0xFFFF, 0);
    return start;
  }
  // Copies by length rather than up to a zero byte, so a text may span blocks and its final zero
  // can be compared too.
  static std::string FlashText(const testsupport::EmulatedDeviceState& state, int block, size_t length) {
    return std::string(state.flash.begin() + block * 256, state.flash.begin() + block * 256 + static_cast<long>(length));
  }
};

TEST_F(FileWrites, TheBuiltInPageAndTheMessageTableLandInTheFlash) {
  StartDevices({});
  const CliRun run = RunCli({"--json", "write-files", Mac(0)});
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = run.Json();
  EXPECT_EQ(document["blocks"], document["total"]);

  // The built-in page is compared with its source, so this variable must name the source tree.
  const char* source = std::getenv("TORVEXA_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/res/index.html", std::ios::binary);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(page.empty());
  const auto state = emulator().ReadState(0);
  EXPECT_EQ(StartBlock(state, 0), 32);
  EXPECT_EQ(FlashText(state, 32, page.size() + 1), page + std::string(1, '\0'));
  const int catalogue = StartBlock(state, 1);
  // The page and its zero byte are rounded up to whole blocks: 255 characters take (255 + 1 + 255)
  // / 256 = 1 block, 256 take 2.
  EXPECT_EQ(catalogue, 32 + static_cast<int>((page.size() + 1 + 255) / 256));
  EXPECT_NE(state.FlashBlock(catalogue), std::vector<std::uint8_t>(256, 0));
  // Each block of the image reached the device, the directory first, then the files in order (a
  // block resent after silence counts once).
  std::vector<long> blocks;
  for (const auto& entry : LogUpToNow()) {
    if (entry.outcome == "block-written" && (blocks.empty() || blocks.back() != entry.param)) {
      blocks.push_back(entry.param);
    }
  }
  ASSERT_EQ(static_cast<int>(blocks.size()), document["total"].get<int>());
  EXPECT_EQ(blocks.front(), 31);
  // With 31 in front, this demands consecutive numbers: no block skipped, repeated later or out of
  // order.
  for (size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], 31 + static_cast<long>(i));
  // The last block lies beyond the start of the second file, so that file takes more than one
  // block.
  EXPECT_GT(blocks.back(), catalogue);
}

TEST_F(FileWrites, APageFileIsWrittenInsteadOfTheBuiltInOne) {
  StartDevices({});
  const std::string page = "<html><body>lobby 大厅</body></html>";
  const CliRun run = RunCli({"write-files", Mac(0), "--page", WriteFile("page.html", page)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("wrote"), std::string::npos) << run.err;
  const auto state = emulator().ReadState(0);
  EXPECT_EQ(FlashText(state, 32, page.size() + 1), page + std::string(1, '\0'));
  // The short page and its zero byte fit into block 32, so the second file moves up to 33.
  EXPECT_EQ(StartBlock(state, 1), 33);
}

TEST_F(FileWrites, ATerminalSeesTheProgressAndAPipeDoesNot) {
  StartDevices({});
  // On a terminal the password is typed at the prompt; the piped run below gets it without one.
  const TerminalSession session =
      RunOnTerminal({"write-files", Mac(0)}, {{"Device password: ", std::string(PASSWORD) + "\n"}});
  EXPECT_EQ(session.status, 0) << session.screen;
  EXPECT_NE(session.screen.find("[##############################] 100%"), std::string::npos) << session.screen;
  EXPECT_NE(session.screen.find(" blocks/s  0:00 left"), std::string::npos) << session.screen;
  // Drawn in place: the line starts over rather than scrolling.
  EXPECT_NE(session.screen.find("\r["), std::string::npos) << session.screen;

  const CliRun piped = RunCli({"write-files", Mac(0)});
  EXPECT_EQ(piped.status, 0) << piped.err;
  // No percent sign anywhere in the error output means that no progress was drawn.
  EXPECT_EQ(piped.err.find('%'), std::string::npos) << piped.err;
}

TEST_F(FileWrites, ADeviceThatStopsAnsweringEndsWithThree) {
  StartDevices({"--set", "0:mute=5"});
  const CliRun run = RunCli({"write-files", Mac(0)});
  EXPECT_EQ(run.status, 3) << run.err;
  // The count is of acknowledged blocks, so it stays 0 when not even the first one is answered.
  EXPECT_NE(run.err.find("stopped answering after 0 of"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace clitest
