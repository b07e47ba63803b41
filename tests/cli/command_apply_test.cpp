// SPDX-License-Identifier: GPL-3.0-or-later
// apply: rollout plans against several emulated devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "base/text_encoding.h"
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

}  // namespace
}  // namespace clitest
