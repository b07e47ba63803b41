// SPDX-License-Identifier: GPL-3.0-or-later
// apply: rollout plans against several emulated devices.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <sstream>

#include <algorithm>
#include <csignal>
#include <functional>

#include "base/text_encoding.h"
#include "net/packet.h"
#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

using nlohmann::json;

std::uint16_t Port(const testsupport::EmulatedDeviceState& state) {
  return static_cast<std::uint16_t>(state.config[34] | (state.config[35] << 8));
}

class Apply : public CliTest {};

TEST_F(Apply, AMixedPlanRunsEveryRowAndEndsWithTheWorstStatus) {
  // 0 and 1 as usual, 2 with its own password, 3 stores its port wrongly, 4 has a password
  // the plan gets wrong, and one planned device does not exist.
  StartDevices({"--devices", "5", "--set", "2:password=own", "--set", "3:store-wrong=port", "--set",
                "4:password=unknown"});
  const std::string plan = WriteFile(
      "plan.csv",
      "mac,password,alias,port,uri,write-files,reboot\n" +
          Mac(0) + ",,lobby,8080,http://10.77.0.2/api,,yes\n" +
          Mac(1) + ",,,,,yes,\n" +
          Mac(2) + ",own,door,9000,,,\n" +
          Mac(3) + ",,,9001,,,\n" +
          "02:77:00:00:00:99,,ghost,,,,\n" +
          Mac(4) + ",guess,x,,,,yes\n");
  const CliRun run = RunCli({"--json", "apply", plan});
  EXPECT_EQ(run.status, 4) << run.err;
  const json document = run.Json();
  ASSERT_EQ(document["rows"].size(), 6u) << run.out;
  std::vector<std::string> results;
  for (const json& row : document["rows"]) results.push_back(row["result"]);
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "ok", "differs", "no-reply", "refused"}));
  EXPECT_EQ(document["rows"][0]["done"], (json{"config", "uri", "reboot"}));
  EXPECT_EQ(document["rows"][1]["done"], (json{"write-files"}));
  EXPECT_EQ(document["rows"][3]["differences"]["port"], (json{{"wrote", 9001}, {"read", 9002}}));
  EXPECT_EQ(document["summary"]["ok"], 3);
  EXPECT_EQ(document["summary"]["status"], 4);
  EXPECT_NE(run.err.find("6 rows: 3 ok, 3 failed"), std::string::npos) << run.err;

  const auto first = emulator().ReadState(0);
  EXPECT_EQ(ToUtf8(reinterpret_cast<const char*>(first.config.data())), "lobby");
  EXPECT_EQ(Port(first), 8080);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.uri.data())), "http://10.77.0.2/api");
  EXPECT_EQ(first.Counter("reboots"), 1);
  EXPECT_NE(emulator().ReadState(1).FlashBlock(31), std::vector<std::uint8_t>(256, 0));
  EXPECT_EQ(Port(emulator().ReadState(2)), 9000);
  // The row that failed its read went no further: no reboot.
  const auto last = emulator().ReadState(4);
  EXPECT_EQ(Port(last), 80);
  EXPECT_EQ(last.Counter("reboots"), 0);
}

TEST_F(Apply, TheTableAndSummaryForPeople) {
  StartDevices({"--devices", "2"});
  const std::string plan = WriteFile("plan.csv", "mac,port\n" + Mac(0) + ",81\n" + Mac(1) + ",\n");
  const CliRun run = RunCli({"apply", plan});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("LINE  MAC"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 rows: 2 ok"), std::string::npos) << run.out;
  // A row without changes writes nothing.
  EXPECT_EQ(CountOutcome("config-written"), 1);
}

TEST_F(Apply, ADryRunShowsEachRowAndWritesNothing) {
  StartDevices({"--devices", "2"});
  const std::string plan =
      WriteFile("plan.csv", "mac,alias,port,reboot\n" + Mac(0) + ",门厅,8080,yes\n" + Mac(1) + ",,,\n");
  const CliRun run = RunCli({"--json", "apply", plan, "--dry-run"});
  EXPECT_EQ(run.status, 0) << run.err;
  const json document = run.Json();
  EXPECT_TRUE(document["dry_run"].get<bool>());
  EXPECT_EQ(document["rows"][0]["changes"]["alias"], (json{{"from", "读卡器"}, {"to", "门厅"}}));
  EXPECT_EQ(document["rows"][0]["then"], (json{"reboot"}));
  EXPECT_EQ(document["rows"][1]["changes"], json::object());
  const CliRun text = RunCli({"apply", plan, "--dry-run"});
  EXPECT_NE(text.out.find("line 2, " + Mac(0) + " (10.77.0.2):\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\"读卡器\" -> \"门厅\"\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("80 -> 8080\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("line 3, " + Mac(1) + " (10.77.0.3):\n  no change\n"), std::string::npos) << text.out;
  for (const auto& entry : LogUpToNow()) {
    EXPECT_TRUE(entry.outcome == "search" || entry.outcome == "config-read") << entry.line;
  }
}

TEST_F(Apply, AnAddressAnotherDeviceKeepsIsRefusedButASwapIsNot) {
  StartDevices({"--devices", "3"});
  const CliRun taken = RunCli({"apply", WriteFile("taken.csv", "mac,ip\n" + Mac(0) + ",10.77.0.4\n")});
  EXPECT_EQ(taken.status, 2);
  EXPECT_NE(taken.err.find("10.77.0.4 is already reported by " + Mac(2)), std::string::npos) << taken.err;
  EXPECT_NE(taken.out.find("problem"), std::string::npos) << taken.out;
  EXPECT_EQ(CountOutcome("config-written"), 0);

  // Device 1 leaves 10.77.0.3 in the same plan, so device 0 may take it.
  const CliRun moved = RunCli(
      {"apply", WriteFile("moved.csv", "mac,ip\n" + Mac(0) + ",10.77.0.3\n" + Mac(1) + ",10.77.0.30\n")});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(emulator().ReadState(0).status.at("ip"), "10.77.0.3");
  EXPECT_EQ(emulator().ReadState(1).status.at("ip"), "10.77.0.30");
}

TEST_F(Apply, RowsThatWriteFilesWriteTheGivenPage) {
  StartDevices({"--devices", "2"});
  const std::string page = "<html><body>door 门</body></html>";
  const std::string plan = WriteFile("plan.csv", "mac,write-files\n" + Mac(1) + ",yes\n");
  const CliRun run = RunCli({"apply", plan, "--page", WriteFile("page.html", page)});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const auto state = emulator().ReadState(1);
  const auto start = state.flash.begin() + 32 * 256;  // the first file's block
  EXPECT_EQ(std::string(start, start + static_cast<long>(page.size()) + 1), page + std::string(1, '\0'));
  // The row's device only.
  EXPECT_EQ(emulator().ReadState(0).FlashBlock(31), std::vector<std::uint8_t>(256, 0));
}

TEST_F(Apply, ABadPlanIsRefusedBeforeAnythingIsSentAndSaysWhatIsWrong) {
  StartDevices({"--devices", "2"});
  ExpectRefusedBeforeSending({
      {{"apply", WriteFile("count.csv", "mac,alias,port\n" + Mac(0) + ",x\n")}, "line 2: 2 cells, the header has 3"},
      {{"apply", WriteFile("column.csv", "mac,colour\n" + Mac(0) + ",red\n")}, "unknown column \"colour\""},
      {{"apply", WriteFile("mac.csv", "mac,port\n02:77:00:00:00:0Z,81\n")}, ""},
      {{"apply", WriteFile("octet.csv", "mac,gateway\n" + Mac(0) + ",10.77.0.300\n")}, ""},
      {{"apply", WriteFile("twice.csv", "mac,ip\n" + Mac(0) + ",10.77.0.50\n" + Mac(1) + ",10.77.0.50\n")}, ""},
      {{"apply", WriteFile("files.csv", "mac,write-files\n" + Mac(0) + ",yes\n"), "--page",
        WriteFile("big.html", std::string(400000, 'x'))},
       ""},
      {{"apply", Path("none.csv")}, ""},
  });
}

// A NUL byte would cut a password cell short, and two spellings of one column would let one
// cancel the other unseen.
TEST_F(Apply, PasswordCellsThatAreNotTextAndAColumnNamedTwiceSendNothing) {
  using namespace std::string_literals;
  StartDevices({"--devices", "2"});
  ExpectRefusedBeforeSending({
      {{"apply", WriteFile("nul.csv", "mac,password,port\n" + Mac(0) + ",ab\0cd,81\n"s)},
       "line 2: password holds a NUL byte"},
      {{"apply", WriteFile("new.csv", "mac,new-password,new_password\n" + Mac(0) + ",n3w,\n")},
       "columns \"new-password\" and \"new_password\" are the same column"},
      {{"apply", WriteFile("files.csv", "mac,write_files,write-files\n" + Mac(0) + ",,yes\n")},
       "columns \"write_files\" and \"write-files\" are the same column"},
  });
  const auto state = emulator().ReadState(0);
  EXPECT_EQ(std::string(state.password.begin(), state.password.end()), PASSWORD);
}

TEST_F(Apply, ExportEditApply) {
  StartDevices({"--devices", "3"});
  const CliRun exported = RunCli({"search", "--csv", "--with-config", "--expect", "3"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::string plan = exported.out;
  // The spreadsheet edit: device 1 gets a new alias and port.
  const std::string old_row = Mac(1) + ",读卡器-1,10.77.0.3,80,";
  const size_t at = plan.find(old_row);
  ASSERT_NE(at, std::string::npos) << plan;
  plan.replace(at, old_row.size(), Mac(1) + ",\"门厅, 东\",10.77.0.3,8081,");
  const CliRun applied = RunCli({"apply", WriteFile("plan.csv", plan)});
  EXPECT_EQ(applied.status, 0) << applied.err << applied.out;
  EXPECT_EQ(CountOutcome("config-written"), 1);
  const auto state = emulator().ReadState(1);
  EXPECT_EQ(ToUtf8(reinterpret_cast<const char*>(state.config.data())), "门厅, 东");
  EXPECT_EQ(Port(state), 8081);
}

// Rows run at once; the output keeps the plan's order whatever order they end in. A silent device
// holds up only its own row, which fails at its time-out while the others are done.
TEST_F(Apply, RowsRunAtOnceAndTheOutputKeepsThePlansOrder) {
  // Device 0 takes the configuration write but never answers it.
  StartDevices({"--devices", "6", "--set", "0:mute=1"});
  std::string rows = "mac,port\n";
  for (int device = 0; device < 6; ++device) rows += Mac(device) + "," + std::to_string(8100 + device) + "\n";
  const CliRun run = RunCli({"--json", "--timeout", "1", "apply", WriteFile("plan.csv", rows), "--jobs", "3"});
  EXPECT_EQ(run.status, 3) << run.err;
  const json document = run.Json();
  ASSERT_EQ(document["rows"].size(), 6u) << run.out;
  for (int device = 0; device < 6; ++device) {
    const json& row = document["rows"][static_cast<size_t>(device)];
    SCOPED_TRACE(device);
    EXPECT_EQ(row["line"], device + 2);
    EXPECT_EQ(row["mac"], Mac(device));
    if (device == 0) {
      EXPECT_EQ(row["result"], "no-reply");
      EXPECT_EQ(row["done"], json::array());
      EXPECT_EQ(row["message"], "write: no reply within 1 s");
    } else {
      EXPECT_EQ(row["result"], "ok");
      EXPECT_EQ(row["done"], (json{"config"}));
      EXPECT_EQ(Port(emulator().ReadState(device)), 8100 + device);
    }
  }
  EXPECT_NE(run.err.find("6 rows: 5 ok, 1 failed (1 no-reply)"), std::string::npos) << run.err;
}

// Every device shares one password and the replies come in any order (spread, some twice): each row
// still gets its own device's block, and each device its own row's.
TEST_F(Apply, RepliesOfDevicesWithOnePasswordReachTheirOwnRows) {
  StartDevices({"--devices", "4", "--spread", "30", "--duplicate", "0.3"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string rows = "mac,alias,port\n";
    for (int device = 0; device < 4; ++device) {
      rows += Mac(device) + ",r" + std::to_string(round) + "d" + std::to_string(device) + "," +
              std::to_string(9000 + 10 * round + device) + "\n";
    }
    const CliRun run = RunCli({"--json", "apply", WriteFile("plan.csv", rows), "--jobs", "4"});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const json document = run.Json();
    for (int device = 0; device < 4; ++device) {
      const json& row = document["rows"][static_cast<size_t>(device)];
      const std::string was = round == 0 ? (device == 0 ? "读卡器" : "读卡器-" + std::to_string(device))
                                         : "r0d" + std::to_string(device);
      EXPECT_EQ(row["changes"]["alias"]["from"], was) << row;
      EXPECT_EQ(row["changes"]["port"]["from"], round == 0 ? 80 : 9000 + device) << row;
      const auto state = emulator().ReadState(device);
      EXPECT_EQ(ToUtf8(reinterpret_cast<const char*>(state.config.data())),
                "r" + std::to_string(round) + "d" + std::to_string(device));
      EXPECT_EQ(Port(state), 9000 + 10 * round + device);
    }
  }
}

// With --jobs 2 no more than two devices are ever down at once, counted from the emulator's own
// lines; each comes back, the one the plan moves at its new address.
TEST_F(Apply, ARollingRebootKeepsAtMostJobsDevicesDown) {
  StartDevices({"--devices", "5", "--reboot-ms", "800"});
  std::string rows = "mac,ip,reboot\n";
  for (int device = 0; device < 5; ++device) rows += Mac(device) + "," + (device == 3 ? "10.77.0.40" : "") + ",yes\n";
  const CliRun run = RunCli({"--json", "apply", WriteFile("plan.csv", rows), "--jobs", "2"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const json document = run.Json();
  for (int device = 0; device < 5; ++device) {
    const json& row = document["rows"][static_cast<size_t>(device)];
    SCOPED_TRACE(device);
    EXPECT_EQ(row["result"], "ok");
    EXPECT_EQ(row["done"], device == 3 ? (json{"config", "reboot"}) : (json{"reboot"}));
    // Silent for 800 ms: it cannot have been seen back any sooner.
    EXPECT_GE(row["gone_seconds"].get<double>(), 0.8) << row;
  }
  EXPECT_EQ(document["rows"][3]["ip"], "10.77.0.40");

  int down = 0;
  int most = 0;
  std::vector<int> downs(5, 0), ups(5, 0);
  for (const auto& entry : emulator().Log()) {
    if (entry.event.empty()) continue;
    ASSERT_TRUE(entry.device >= 0 && entry.device < 5) << entry.line;
    if (entry.event == "down") {
      ++downs[static_cast<size_t>(entry.device)];
      most = std::max(most, ++down);
    } else {
      ++ups[static_cast<size_t>(entry.device)];
      --down;
    }
    if (entry.device == 3 && entry.event == "up") {
      EXPECT_NE(entry.line.find("\"ip\":\"10.77.0.40\""), std::string::npos) << entry.line;
    }
  }
  EXPECT_EQ(downs, std::vector<int>(5, 1));
  EXPECT_EQ(ups, std::vector<int>(5, 1));
  EXPECT_EQ(down, 0);
  EXPECT_LE(most, 2);
}

// Ctrl-C once the files are being written: the rows under way are cut short, the rest never begin,
// and what was done is reported before the program ends with 130.
// The progress lines on a terminal keep their columns however many digits a line number has.
TEST_F(Apply, ATerminalSeesTheRunningRowsInColumns) {
  // Each answer 150 ms late: the rows are still running when the progress is drawn.
  StartDevices({"--devices", "4", "--delay", "150"});
  // Blank lines first: the rows are on lines 9 to 12.
  std::string rows = "mac,port\n\n\n\n\n\n\n\n";
  for (int device = 0; device < 4; ++device) rows += Mac(device) + ",81\n";
  const TerminalSession session = RunOnTerminal({"apply", WriteFile("plan.csv", rows), "--jobs", "4"},
                                                {{"Device password: ", std::string(PASSWORD) + "\n"}});
  EXPECT_EQ(session.status, 0) << session.screen;
  // Line 9 of the plan and lines 10 to 12: one digit and two. The screen without the cursor's moves, line by line.
  const std::string screen = std::regex_replace(session.screen, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "\n");
  std::size_t one_digit = std::string::npos;
  std::size_t two_digits = std::string::npos;
  std::istringstream lines(std::regex_replace(screen, std::regex("\r"), "\n"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("line ");
    const std::size_t mac = line.find("02:77:");
    if (at == std::string::npos || mac == std::string::npos) continue;
    std::size_t& column = std::isdigit(static_cast<unsigned char>(line[at + 5])) ? two_digits : one_digit;
    if (column == std::string::npos) column = mac;
    EXPECT_EQ(mac, column) << line;
  }
  ASSERT_NE(one_digit, std::string::npos) << session.screen;
  ASSERT_NE(two_digits, std::string::npos) << session.screen;
  EXPECT_EQ(one_digit, two_digits) << session.screen;
}

TEST_F(Apply, CtrlCStopsStartingRowsAndReportsTheRowsSoFar) {
  // Each block answered 3 ms late: the full image takes seconds per device.
  StartDevices({"--devices", "4", "--delay", "3"});
  std::string rows = "mac,alias,write-files\n";
  for (int device = 0; device < 4; ++device) rows += Mac(device) + ",door " + std::to_string(device) + ",yes\n";
  CliProcess apply({"--json", "apply", WriteFile("plan.csv", rows), "--jobs", "2", "--page",
                    WriteFile("page.html", std::string(340000, 'p'))});
  ASSERT_TRUE(apply.started());
  // Both running rows are in their file writes, each well short of its last block.
  for (int device = 0; device < 2; ++device) {
    ASSERT_TRUE(emulator().WaitForLog(
        [device](const testsupport::EmulatorLogEntry& entry) {
          return entry.device == device && entry.outcome == "block-written" && entry.param == 40;
        },
        std::chrono::seconds(60)))
        << "device " << device;
  }
  apply.Signal(SIGINT);
  const CliRun run = apply.Wait();
  EXPECT_EQ(run.status, 130) << run.err;
  const json document = run.Json();
  ASSERT_EQ(document["rows"].size(), 4u) << run.out;
  for (int device = 0; device < 4; ++device) {
    const json& row = document["rows"][static_cast<size_t>(device)];
    SCOPED_TRACE(device);
    EXPECT_EQ(row["status"], 130);
    if (device < 2) {
      // Its configuration was written before the files began; the files were cut short.
      EXPECT_EQ(row["result"], "interrupted");
      EXPECT_EQ(row["done"], (json{"config"}));
      EXPECT_NE(row["message"].get<std::string>().find("interrupted"), std::string::npos) << row;
    } else {
      EXPECT_EQ(row["result"], "not-started");
      EXPECT_EQ(row["done"], json::array());
    }
  }
  EXPECT_EQ(document["summary"]["status"], 130);
  EXPECT_NE(run.err.find("4 rows: 0 ok, 4 failed (2 interrupted, 2 not-started)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("interrupted: no further row started"), std::string::npos) << run.err;
  // The rows that never began sent their devices nothing but the read.
  for (const auto& entry : LogUpToNow()) {
    if (entry.device == 2 || entry.device == 3) {
      EXPECT_EQ(entry.outcome, "config-read") << entry.line;
    }
  }
}

// The address a device holds now, from its configuration block.
std::string AddressOf(const testsupport::EmulatedDeviceState& state) {
  return std::to_string(state.config[22]) + "." + std::to_string(state.config[23]) + "." +
         std::to_string(state.config[24]) + "." + std::to_string(state.config[25]);
}

// What a plan does when rows depend on each other or on devices that fail: each row's result, and
// where every device answers afterwards.
struct OrderCase {
  const char* name;
  std::vector<std::string> devices;  // emulator options
  std::string plan;                  // rows after the header "mac,<columns>"
  std::vector<std::string> options;  // of apply
  int status;
  std::vector<std::string> results;
  std::vector<std::string> addresses;  // of devices 0, 1, 2...
  const char* message;  // a piece of one row's message, or null
};

class ApplyOrder : public CliTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ApplyOrder, RowsAndDevicesEndAsTheyMust) {
  const OrderCase& c = GetParam();
  StartDevices(c.devices);
  std::string plan = c.plan;
  for (int device = 0; device < 3; ++device) {
    const std::string name = "MAC" + std::to_string(device);
    for (size_t at = plan.find(name); at != std::string::npos; at = plan.find(name)) plan.replace(at, name.size(), Mac(device));
  }
  std::vector<std::string> args{"--json", "apply", WriteFile("plan.csv", plan)};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const CliRun run = RunCli(args);
  EXPECT_EQ(run.status, c.status) << run.err << run.out;
  std::vector<std::string> results;
  std::string messages;
  if (!c.results.empty()) {
    const json document = run.Json();
    for (const json& row : document["rows"]) {
      results.push_back(row["result"]);
      if (row.contains("message")) messages += row["message"].get<std::string>() + "\n";
    }
  }
  EXPECT_EQ(results, c.results) << run.out;
  if (c.message != nullptr) {
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
  }
  for (size_t device = 0; device < c.addresses.size(); ++device) {
    EXPECT_EQ(AddressOf(emulator().ReadState(static_cast<int>(device))), c.addresses[device]) << device;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, ApplyOrder,
    ::testing::Values(
        // Device 1 gives up 10.77.0.3 for .30 and device 0 takes it: device 1 moves first, whatever
        // the plan's order.
        OrderCase{"AnAddressGivenUpIsTakenOnceFree", {"--devices", "2"},
                  "mac,ip\nMAC0,10.77.0.3\nMAC1,10.77.0.30\n", {"--jobs", "1"}, 0, {"ok", "ok"},
                  {"10.77.0.3", "10.77.0.30"}, nullptr},
        // Device 1 refuses its write: it keeps 10.77.0.3, and device 0 must not take it.
        OrderCase{"AnAddressNotGivenUpIsNotTaken", {"--devices", "2", "--set", "1:refuse=1"},
                  "mac,ip\nMAC0,10.77.0.3\nMAC1,10.77.0.30\n", {}, 2, {"invalid", "refused"},
                  {"10.77.0.2", "10.77.0.3"}, "is still reported by 02:77:00:00:00:02"},
        // Two devices swapping addresses would meet on one on the way: refused before anything is written.
        OrderCase{"ASwapIsRefused", {"--devices", "2"}, "mac,ip\nMAC0,10.77.0.3\nMAC1,10.77.0.2\n", {}, 2,
                  {"invalid", "invalid"}, {"10.77.0.2", "10.77.0.3"}, "is already reported by"},
        // Rolling reboots one at a time: a device that does not come back in time keeps its slot, and
        // no further device goes down.
        OrderCase{"ADeviceNotBackStopsFurtherReboots", {"--devices", "3", "--reboot-ms", "600000"},
                  "mac,reboot\nMAC0,yes\nMAC1,yes\nMAC2,yes\n", {"--jobs", "1", "--reboot-timeout", "2"}, 3,
                  {"no-reply", "no-reply", "no-reply"}, {}, "reboot not sent: a device rebooted before did not come back"},
        // A URI cut at a NUL would be another URI: the plan is refused before anything is sent.
        OrderCase{"AUriWithANulIsRefused", {"--devices", "1"},
                  "mac,uri\nMAC0,http://10.77.0.200/api" + std::string(1, '\0') + ".attacker.example/x\n", {}, 2, {},
                  {"10.77.0.2"}, nullptr}),
    [](const ::testing::TestParamInfo<OrderCase>& param) { return std::string(param.param.name); });

// The reboots of the rolling case above: never more than one device down, and the ones that never
// went down got no reboot.
TEST_F(Apply, ARebootTimedOutKeepsItsDeviceCountedDown) {
  StartDevices({"--devices", "3", "--reboot-ms", "600000"});
  const CliRun run = RunCli({"--json", "apply",
                             WriteFile("plan.csv", "mac,reboot\n" + Mac(0) + ",yes\n" + Mac(1) + ",yes\n" + Mac(2) + ",yes\n"),
                             "--jobs", "1", "--reboot-timeout", "2"});
  EXPECT_EQ(run.status, 3) << run.err;
  const json document = run.Json();
  EXPECT_EQ(document["rows"][0]["acknowledged"], json{"reboot"});
  EXPECT_EQ(document["rows"][1]["acknowledged"], json::array());
  int down = 0;
  for (const auto& entry : LogUpToNow()) down += entry.event == "down" ? 1 : 0;
  EXPECT_EQ(down, 1);
  EXPECT_EQ(emulator().ReadState(1).Counter("reboots"), 0);
  EXPECT_EQ(emulator().ReadState(2).Counter("reboots"), 0);
}

// When Ctrl-C comes.
enum class Moment { SEARCH, READ, FILES, REBOOT };

struct InterruptCase {
  const char* name;
  int jobs;
  Moment moment;
};

class ApplyInterrupted : public CliTest, public ::testing::WithParamInterface<InterruptCase> {};

// Ctrl-C at each moment of a rollout, with one row, two or all at once: the rows under way when it
// came are interrupted, and every other row is not-started, its device sent nothing but its read.
TEST_P(ApplyInterrupted, RowsThatNeverBeganAreNotStartedAndWereSentNothing) {
  const InterruptCase& c = GetParam();
  constexpr int ROWS = 4;
  const int running = std::min(c.jobs, ROWS);
  std::vector<std::string> devices{"--devices", std::to_string(ROWS)};
  std::vector<std::string> options{"--jobs", std::to_string(c.jobs)};
  std::string plan;
  for (int device = 0; device < ROWS; ++device) {
    switch (c.moment) {
      case Moment::SEARCH:  // assigns addresses: the search runs its whole time
        plan += Mac(device) + ",10.77.0." + std::to_string(50 + device) + "\n";
        break;
      case Moment::READ:
        plan += Mac(device) + ",door\n";
        break;
      case Moment::FILES:
      case Moment::REBOOT:
        plan += Mac(device) + ",yes\n";
        break;
    }
  }
  switch (c.moment) {
    case Moment::SEARCH: plan = "mac,ip\n" + plan; break;
    case Moment::READ:
      plan = "mac,alias\n" + plan;
      devices.insert(devices.end(), {"--delay", "400"});
      break;
    case Moment::FILES:
      plan = "mac,write-files\n" + plan;
      devices.insert(devices.end(), {"--delay", "3"});
      options.insert(options.end(), {"--page", WriteFile("page.html", std::string(340000, 'p'))});
      break;
    case Moment::REBOOT:
      plan = "mac,reboot\n" + plan;
      devices.insert(devices.end(), {"--reboot-ms", "600000"});
      break;
  }
  StartDevices(devices);
  long before = -1;
  for (const auto& entry : emulator().Log()) before = std::max(before, entry.seq);
  std::vector<std::string> args{"--json", "apply", WriteFile("plan.csv", plan)};
  args.insert(args.end(), options.begin(), options.end());
  CliProcess apply(args);
  ASSERT_TRUE(apply.started());
  using Seen = std::function<bool(const testsupport::EmulatorLogEntry&)>;
  const auto wait_for = [&](const Seen& seen) {
    return emulator().WaitForLog([&](const testsupport::EmulatorLogEntry& e) { return e.seq > before && seen(e); },
                                 std::chrono::seconds(60));
  };
  switch (c.moment) {
    case Moment::SEARCH:
      ASSERT_TRUE(wait_for(Seen([](const auto& e) { return e.cmd == CMD_SEARCH; })));
      break;
    case Moment::READ:
      ASSERT_TRUE(wait_for(Seen([](const auto& e) { return e.outcome == "config-read"; })));
      break;
    case Moment::FILES:
      for (int device = 0; device < running; ++device) {
        ASSERT_TRUE(wait_for(Seen([device](const auto& e) {
          return e.device == device && e.outcome == "block-written" && e.param == 40;
        }))) << device;
      }
      break;
    case Moment::REBOOT:
      for (int device = 0; device < running; ++device) {
        ASSERT_TRUE(wait_for(Seen([device](const auto& e) { return e.device == device && e.event == "down"; })))
            << device;
      }
      break;
  }
  apply.Signal(SIGINT);
  const CliRun run = apply.Wait();
  EXPECT_EQ(run.status, 130) << run.err;
  const json document = run.Json();
  ASSERT_EQ(document["rows"].size(), static_cast<size_t>(ROWS)) << run.out;
  const bool steps_under_way = c.moment == Moment::FILES || c.moment == Moment::REBOOT;
  const std::vector<testsupport::EmulatorLogEntry> log = LogUpToNow();
  for (int device = 0; device < ROWS; ++device) {
    SCOPED_TRACE(device);
    const json& row = document["rows"][static_cast<size_t>(device)];
    EXPECT_EQ(row["status"], 130);
    if (steps_under_way && device < running) {
      EXPECT_EQ(row["result"], "interrupted");
      const std::string message = row["message"];
      EXPECT_EQ(message.rfind(c.moment == Moment::FILES ? "write-files: interrupted after"
                                                        : "reboot: interrupted while waiting",
                              0),
                0u)
          << message;
      continue;
    }
    EXPECT_EQ(row["result"], "not-started");
    EXPECT_EQ(row["message"], "interrupted before the row began");
    for (const auto& entry : log) {
      if (entry.seq > before && entry.device == device) {
        EXPECT_EQ(entry.outcome, "config-read") << entry.line;
        EXPECT_NE(c.moment, Moment::SEARCH) << "a device was sent a command after Ctrl-C in the search";
      }
    }
  }
  EXPECT_NE(run.err.find("interrupted: no further row started"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ApplyInterrupted,
    ::testing::Values(InterruptCase{"Search1", 1, Moment::SEARCH}, InterruptCase{"Search2", 2, Moment::SEARCH},
                      InterruptCase{"Search8", 8, Moment::SEARCH}, InterruptCase{"Read1", 1, Moment::READ},
                      InterruptCase{"Read2", 2, Moment::READ}, InterruptCase{"Read8", 8, Moment::READ},
                      InterruptCase{"Files1", 1, Moment::FILES}, InterruptCase{"Files2", 2, Moment::FILES},
                      InterruptCase{"Files8", 8, Moment::FILES}, InterruptCase{"Reboot1", 1, Moment::REBOOT},
                      InterruptCase{"Reboot2", 2, Moment::REBOOT}, InterruptCase{"Reboot8", 8, Moment::REBOOT}),
    [](const ::testing::TestParamInfo<InterruptCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace clitest
