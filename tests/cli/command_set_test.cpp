// SPDX-License-Identifier: GPL-3.0-or-later
// set, against the emulator: what it writes, how it checks, what it refuses.
#include <gtest/gtest.h>

#include "base/text_encoding.h"
#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

using nlohmann::json;

// Runs set against emulated devices and compares what the command reports with what the device
// then holds, byte by byte in its 256-byte configuration, and with the emulator's log of commands.
// The Set tests cover writing, copying, following a moved device and values that are refused
// outright. The GuardRails tests cover values that are well formed but do not fit the network,
// which --force lets through, and dry runs. Each test starts its own devices first and reads their
// state only after the command has ended.
std::string Alias(const std::vector<std::uint8_t>& config) {
  // The copy puts a NUL behind byte 20, so an alias that fills the field ends there, and c_str()
  // ends a shorter one at its first NUL.
  return ToUtf8(std::string(config.begin(), config.begin() + 20).c_str());
}

class Set : public CliTest {};

TEST_F(Set, WritesTheFieldsAndReadsThemBack) {
  StartDevices({"--devices", "2"});
  // target-ip is written with a hyphen and target_port with an underscore: both spellings are
  // accepted.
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
  // The last octet: device 1 sits at 10.77.0.3.
  EXPECT_EQ(state.config[25], 3);                // the device IP stays
  // The other device is untouched.
  EXPECT_EQ(Le16(emulator().ReadState(0).config, 34), 80);

  // Read, write, read back: in this order, each under the right password (a command repeated
  // after a second of silence counts once).
  std::vector<std::string> commands;
  for (const auto& entry : LogUpToNow()) {
    if (entry.device != 1) continue;
    EXPECT_EQ(entry.verified, 1) << entry.line;
    // Only neighbours that are alike are folded into one, so the read after the write stays as a
    // third entry.
    if (commands.empty() || commands.back() != entry.outcome) commands.push_back(entry.outcome);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"config-read", "config-written", "config-read"}));
}

TEST_F(Set, FromAShowDocumentCopiesAConfiguration) {
  StartDevices({"--devices", "2"});
  // Makes device 0 differ from a fresh one first. Otherwise both devices would agree on these
  // fields from the start and the copy would prove nothing.
  ASSERT_EQ(RunCli({"set", Mac(0), "port=8181", "target-ip=10.77.0.7"}).status, 0);
  const CliRun shown = RunCli({"--json", "show", Mac(0)});
  ASSERT_EQ(shown.status, 0) << shown.err;
  json document = shown.Json();
  document.erase("ip");  // each device keeps its own address
  document.erase("alias");
  const std::string file = WriteFile("config.json", document.dump());
  const CliRun copied = RunCli({"set", Mac(1), "--from", file});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const auto state = emulator().ReadState(1);
  EXPECT_EQ(Le16(state.config, 34), 8181);
  EXPECT_EQ(state.config[39], 7);
  EXPECT_EQ(state.config[25], 3);
}

TEST_F(Set, ANewAddressIsFollowedBeforeTheReadBack) {
  testsupport::TestNetworkOptions network;
  // The tool has an address in both subnets, so it can still reach the device after the move from
  // 10.77.0.x to 10.77.5.x.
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

TEST_F(Set, AReadBackThatDiffersEndsWithFourAndSaysWhere) {
  // The device takes the write of 8080 but stores 8081, so only the read-back can tell. The alias
  // is written as well and stored correctly, and the exact comparison below fails if it is listed
  // among the differences.
  StartDevices({"--set", "0:store-wrong=port"});
  const CliRun run = RunCli({"--json", "set", Mac(0), "port=8080", "alias=x"});
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_EQ(run.Json()["result"], "differs");
  EXPECT_EQ(run.Json()["differences"], (json{{"port", {{"wrote", 8080}, {"read", 8081}}}}));
  EXPECT_NE(run.err.find("port: wrote 8080, reads 8081"), std::string::npos) << run.err;
}

TEST_F(Set, BadValuesAreRefusedBeforeAnythingIsSentAndSayWhatIsWrong) {
  StartDevices({"--devices", "2"});
  // The port is good and only speed is unknown; the document is refused as a whole, not used in
  // part.
  const std::string stranger = WriteFile("stranger.json", R"({"port":81,"speed":9})");
  // The alias has eleven characters of two bytes each in GB18030, 22 bytes for a field of 20. Port
  // 65536 is one more than 16 bits can hold.
  ExpectRefusedBeforeSending({
      {{"set", Mac(0), "speed=1"}, "unknown field \"speed\""},
      {{"set", Mac(0), "ip=10.77.0.256"}, "octet 4 (256) is above 255"},
      {{"set", Mac(0), "port=65536"}, "0 to 65535"},
      {{"set", Mac(0), "alias=一二三四五六七八九十一"}, "22 bytes"},
      {{"set", Mac(0), "--from", stranger}, ""},
      {{"set", Mac(0), "--from", Path("none.json")}, ""},
  });
}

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
    EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
  }
  EXPECT_EQ(CountOutcome("config-written"), 0);

  const CliRun forced = RunCli({"set", Mac(0), "ip=10.77.0.3", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(emulator().ReadState(0).status.at("ip"), "10.77.0.3");
}

// Two devices answer with one MAC: each of their addresses is taken, also the one the device table
// shows only as the other's.
TEST_F(GuardRails, EitherAddressOfTwoDevicesBehindOneMacIsTakenInADryRun) {
  StartDevices({"--devices", "3", "--set", "1:mac=" + Mac(0)});
  for (const char* ip : {"10.77.0.2", "10.77.0.3"}) {
    const CliRun run = RunCli({"set", Mac(2), std::string("ip=") + ip, "--dry-run"});
    EXPECT_EQ(run.status, 2) << ip << ": " << run.err;
    EXPECT_NE(run.err.find(std::string("ip ") + ip + " is already reported by " + Mac(0)), std::string::npos) << run.err;
  }
  EXPECT_EQ(CountOutcome("config-written"), 0);
}

TEST_F(GuardRails, ADryRunShowsTheDifferencesAndWritesNothing) {
  StartDevices({});
  const CliRun run = RunCli({"set", Mac(0), "port=81", "alias=门", "--dry-run"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("port 80 -> 81"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("alias \"读卡器\" -> \"门\""), std::string::npos) << run.out;
  const CliRun objected = RunCli({"set", Mac(0), "gateway=10.9.9.9", "--dry-run"});
  EXPECT_EQ(objected.status, 2);
  // Forced, the objection is still named, and a dry run still writes nothing.
  const CliRun forced = RunCli({"set", Mac(0), "alias=a", "port=1", "gateway=10.9.9.9", "--force", "--dry-run"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.out.find("alias \"读卡器\" -> \"a\"; port 80 -> 1; gateway 10.77.0.1 -> 10.9.9.9"),
            std::string::npos)
      << forced.out;
  EXPECT_NE(forced.err.find("(forced)"), std::string::npos) << forced.err;
  // Counted once at the end, so it covers all three runs above, the forced one included.
  EXPECT_EQ(CountOutcome("config-written"), 0);
}

}  // namespace
}  // namespace clitest
