// SPDX-License-Identifier: GPL-3.0-or-later
// search: who answers, in each output form, and when the search ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "base/text_encoding.h"
#include "net/packet.h"
#include "tests/cli/cli_runner.h"
#include "tests/support/hostile_peer.h"
#include "tests/cli/text_lines.h"

namespace clitest {
namespace {

using nlohmann::json;

class Search : public CliTest {};

TEST_F(Search, ListsEveryDeviceThatAnswers) {
  StartDevices({"--devices", "3", "--firmware-version", "2.3"});
  const CliRun run = RunCli({"--json", "search"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json list = run.Json();
  ASSERT_EQ(list.size(), 3u) << run.out;
  EXPECT_EQ(list[0], (json{{"mac", Mac(0)}, {"ip", "10.77.0.2"}, {"alias", "读卡器"}, {"version", "2.3"},
                           {"interface", "tvtool0"}, {"shared_ip", false}}));
  EXPECT_EQ(list[2]["mac"], Mac(2));
  EXPECT_EQ(list[2]["alias"], "读卡器-2");

  const auto csv = TextLines(RunCli({"search", "--csv"}).out);
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_EQ(csv[0], "mac,ip,alias,version,interface,shared_ip");
  EXPECT_EQ(csv[1], Mac(0) + ",10.77.0.2,读卡器,2.3,tvtool0,");

  const auto table = TextLines(RunCli({"search"}).out);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].find("ALIAS"), 0u);
}

TEST_F(Search, ExpectEndsTheSearchOnceEnoughHaveAnswered) {
  StartDevices({"--devices", "3"});
  const CliRun run = RunCli({"--json", "search", "--wait", "60", "--expect", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json().size(), 3u);
  // A search is sent once a second while it lasts: a few at most, not sixty.
  EXPECT_LT(CountOutcome("search"), 10);
}

TEST_F(Search, WaitKeepsSearchingOnceASecondWhateverTheTimeout) {
  StartDevices({});
  const CliRun run = RunCli({"--timeout", "0.2", "-i", "10.77.0.1", "--json", "search", "--wait", "1.5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json().size(), 1u);
  // On the one interface, a search at the start and another a second later: the time-out alone
  // would have ended it after the first.
  EXPECT_GE(CountOutcome("search"), 2);
}

TEST_F(Search, FewerThanExpectedEndsWithThreeAndStillLists) {
  StartDevices({"--devices", "2"});
  const CliRun run = RunCli({"--json", "search", "--wait", "1.5", "--expect", "3"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.Json().size(), 2u);
  EXPECT_NE(run.err.find("only 2 of the 3 expected devices answered"), std::string::npos) << run.err;
}

TEST_F(Search, DevicesOnOneAddressAreMarked) {
  StartDevices({"--devices", "3", "--set", "2:ip=10.77.0.2"});
  const json list = RunCli({"--json", "search", "--expect", "3"}).Json();
  ASSERT_EQ(list.size(), 3u);
  int shared = 0;
  for (const json& device : list) shared += device["shared_ip"].get<bool>() ? 1 : 0;
  EXPECT_EQ(shared, 2);
  const CliRun table = RunCli({"search", "--expect", "3"});
  EXPECT_NE(table.out.find("10.77.0.2 !"), std::string::npos) << table.out;
}

TEST_F(Search, AnInterfaceCanBeNamedOrGivenByAddress) {
  StartDevices({});
  for (const char* interface : {"tvtool0", "10.77.0.1"}) {
    const CliRun run = RunCli({"--json", "-i", interface, "search", "--expect", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.Json().size(), 1u) << interface;
  }
}

TEST_F(Search, TheStateExportsAsAPlanWithoutTheDevicesThatCannotBeRead) {
  StartDevices({"--devices", "3", "--set", "1:password=other"});
  const CliRun run = RunCli({"search", "--csv", "--with-config", "--expect", "3"});
  EXPECT_EQ(run.status, 1) << run.err;  // one device refused the read
  EXPECT_NE(run.err.find(Mac(1)), std::string::npos) << run.err;
  const auto csv = TextLines(run.out);
  ASSERT_EQ(csv.size(), 3u);
  EXPECT_EQ(csv[0], "mac,alias,ip,port,mask,gateway,mode,target-ip,target-port");
  EXPECT_EQ(csv[1], Mac(0) + ",读卡器,10.77.0.2,80,255.255.255.0,10.77.0.1,tcp-server,0.0.0.0,0");
  EXPECT_EQ(csv[2].substr(0, 17), Mac(2));

  const json list = RunCli({"--json", "search", "--with-config", "--expect", "3"}).Json();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["config"]["port"], 80);
  EXPECT_FALSE(list[1].contains("config"));
}

// --with-config reads up to --jobs devices at once. Devices that never answer a read show it in the
// emulator's log: each read goes again after a silent second, so reads one after the other send a
// device's second read before the next device's first, reads at once every first before any second.
TEST_F(Search, WithConfigReadsTheDevicesAtOnceWithALineForEachOnATerminal) {
  StartDevices({"--devices", "4", "--set", "0:mute=2", "--set", "1:mute=2", "--set", "2:mute=2", "--set", "3:mute=2"});
  const auto reads = [&] {
    std::vector<int> devices;
    for (const auto& entry : LogUpToNow()) {
      if (entry.cmd == CMD_READ_CONFIG) devices.push_back(static_cast<int>(entry.device));
    }
    return devices;
  };
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    const std::size_t before = reads().size();
    const CliRun run = RunCli({"--timeout", "1.5", "search", "--with-config", "--expect", "4", "--jobs", jobs});
    EXPECT_EQ(run.status, 3) << run.err;  // no configuration came
    std::vector<int> order = reads();
    order.erase(order.begin(), order.begin() + static_cast<long>(before));
    ASSERT_GE(order.size(), 8u) << "two reads of each device";
    std::set<int> first_round(order.begin(), order.begin() + 4);
    if (std::string(jobs) == "4") {
      EXPECT_EQ(first_round, (std::set<int>{0, 1, 2, 3})) << "every device read before any read went again";
    } else {
      EXPECT_LT(first_round.size(), 4u) << "one after the other: a device's second read before the next one's first";
    }
  }
  const TerminalSession session = RunOnTerminal({"--timeout", "1.5", "search", "--with-config", "--expect", "4"},
                                                {{"Device password: ", std::string(PASSWORD) + "\n"}});
  EXPECT_EQ(session.status, 3) << session.screen;
  for (int device = 0; device < 4; ++device) {
    EXPECT_NE(session.screen.find("  " + Mac(device) + "  read "), std::string::npos) << session.screen;
  }
  EXPECT_NE(session.screen.find("0 of 4 done, 4 running"), std::string::npos) << session.screen;
}

TEST_F(Search, TwoOutputFormsAtOnceAreRefusedBeforeSending) {
  StartDevices({});
  ExpectRefusedBeforeSending({{{"search", "--csv", "--json"}, "--csv and --json exclude each other"}});
}

TEST_F(Search, NobodyAnsweringIsSaid) {
  StartDevices({"--product-id", "SOMETHING_ELSE"});
  const CliRun run = RunCli({"--timeout", "0.5", "search"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("no device answered"), std::string::npos);
}

// Emulated device k's MAC, past the last byte: 02:77:00:00:HH:LL with 1 + k.
std::string FarMac(int k) {
  char text[18];
  std::snprintf(text, sizeof text, "02:77:00:00:%02X:%02X", (1 + k) >> 8, (1 + k) & 0xFF);
  return text;
}

// Two devices answer with one MAC: search marks it, and no command goes to that MAC, whichever of
// the two it would reach.
TEST_F(Search, TwoDevicesBehindOneMacAreMarkedAndNotCommanded) {
  StartDevices({"--devices", "2", "--set", "1:mac=" + Mac(0)});
  // Two searches at least: both devices answer each, in whatever order.
  const CliRun table = RunCli({"search", "--wait", "3"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find(Mac(0) + " *"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("* more than one device answers with this MAC"), std::string::npos) << table.out;
  const CliRun listed = RunCli({"--json", "search", "--wait", "3"});
  const json list = listed.Json();
  ASSERT_EQ(list.size(), 1u) << listed.out;
  EXPECT_EQ(list[0]["shared_mac"], true);

  const CliRun show = RunCli({"show", Mac(0)});
  EXPECT_EQ(show.status, 2) << show.err;
  EXPECT_NE(show.err.find("answers from two devices"), std::string::npos) << show.err;
  EXPECT_NE(show.err.find("10.77.0.2"), std::string::npos) << show.err;
  EXPECT_NE(show.err.find("10.77.0.3"), std::string::npos) << show.err;
  EXPECT_EQ(CountOutcome("config-read"), 0);
}

// A thousand devices in one segment: every one is listed, and the last ones, far past a window's
// 256 rows, are written like any other.
TEST_F(Search, AThousandDevicesAreListedAndTheLastOnesReached) {
  // Their answers spread a little, as many real devices' are (every reply is, block echoes too).
  StartDevices({"--devices", "1000", "--spread", "100"});
  const CliRun run = RunCli({"--json", "search", "--expect", "1000", "--wait", "60"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json list = run.Json();
  ASSERT_EQ(list.size(), 1000u);
  std::set<std::string> macs;
  for (const json& device : list) macs.insert(device["mac"].get<std::string>());
  EXPECT_EQ(macs.size(), 1000u);
  EXPECT_EQ(macs.count(FarMac(999)), 1u);

  const CliRun applied = RunCli({"--json", "apply", WriteFile("plan.csv", "mac,alias\n" + FarMac(899) + ",far\n" +
                                                                          FarMac(999) + ",farthest\n")});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.Json()["summary"]["ok"], 2);
  EXPECT_EQ(ToUtf8(reinterpret_cast<const char*>(emulator().ReadState(899).config.data())), "far");
  const CliRun written = RunCli({"write-files", FarMac(899)});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_NE(emulator().ReadState(899).FlashBlock(31), std::vector<std::uint8_t>(256, 0));
}

// More devices answer than the table holds: those it lists are listed, and the ones left out are
// counted aloud with a failing status, never dropped in silence.
TEST_F(Search, AFullTableSaysHowManyItLeftOut) {
  StartDevices({"--devices", "4096", "--spread", "100"});
  // Ten more, made up, from the devices' side; they answer again and again while the search runs.
  faults::DeviceSidePeer peer(network().options().device_namespace, network().ToolAddress());
  ASSERT_TRUE(peer.ok());
  CliProcess search({"--json", "search", "--wait", "5"});
  ASSERT_TRUE(search.started());
  std::atomic<bool> done{false};
  std::thread forger([&] {
    const std::uint8_t ip[4] = {10, 77, 200, 1};
    while (!done.load()) {
      for (std::uint8_t k = 0; k < 10; ++k) {
        peer.Send(faults::SearchReply({0x02, 0x66, 0, 0, 0, k}, {1, 2, 3, 4, 5, k}, ip, "made-up"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const CliRun run = search.Wait();
  done = true;
  forger.join();
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.Json().size(), 4096u);
  const std::string said = "the device table is full (4096 devices): ";
  const size_t at = run.err.find(said);
  ASSERT_NE(at, std::string::npos) << run.err;
  const int left_out = std::stoi(run.err.substr(at + said.size()));
  // Every device that answered and found no room, whichever of the 4106 they were.
  EXPECT_GE(left_out, 1);
  EXPECT_LE(left_out, 10);
  EXPECT_NE(run.err.find(" more that answered are not listed"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace clitest
