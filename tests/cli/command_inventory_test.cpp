// SPDX-License-Identifier: GPL-3.0-or-later
// inventory: every device the program's searches found, with its last read and its last change.
#include <gtest/gtest.h>

#include "tests/cli/cli_runner.h"
#include "tests/support/hostile_names.h"

namespace clitest {
namespace {

using nlohmann::json;

class Inventory : public CliTest {
 protected:
  json Devices() {
    const CliRun run = RunCli({"--json", "inventory"});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.Json();
  }
};

// Every search records what answered; a read and a change are dated as they happen, and a device
// that no longer answers stays with what it said last.
TEST_F(Inventory, SearchesReadsAndChangesAreDatedPerDevice) {
  StartDevices({"--devices", "2"});
  ASSERT_EQ(RunCli({"search"}).status, 0);
  json devices = Devices();
  ASSERT_EQ(devices.size(), 2u) << devices.dump(1);
  for (int k = 0; k < 2; ++k) {
    const json& device = devices[static_cast<std::size_t>(k)];
    EXPECT_EQ(device["mac"], Mac(k));
    EXPECT_EQ(device["ip"], "10.77.0." + std::to_string(2 + k));
    EXPECT_EQ(device["alias"], k == 0 ? "读卡器" : "读卡器-1");
    EXPECT_EQ(device["version"], "2.3");
    EXPECT_EQ(device["interface"], "tvtool0");
    EXPECT_TRUE(device["first_seen"].is_string());
    EXPECT_LE(device["first_seen"].get<std::string>(), device["last_seen"].get<std::string>());
    EXPECT_TRUE(device["last_snapshot"].is_null());
    EXPECT_TRUE(device["last_change"].is_null());
  }
  ASSERT_EQ(RunCli({"show", Mac(0)}).status, 0);
  ASSERT_EQ(RunCli({"set", Mac(1), "alias=北门"}).status, 0);
  // The search of the next command sees the new alias.
  ASSERT_EQ(RunCli({"search"}).status, 0);
  devices = Devices();
  EXPECT_TRUE(devices[0]["last_snapshot"].is_string()) << "show kept what it read";
  EXPECT_TRUE(devices[0]["last_change"].is_null());
  EXPECT_TRUE(devices[1]["last_snapshot"].is_string()) << "set kept the configuration before and after";
  EXPECT_TRUE(devices[1]["last_change"].is_string());
  EXPECT_EQ(devices[1]["alias"], "北门");

  // A write that failed is no change.
  emulator().Stop();
  ASSERT_TRUE(emulator().Start({"--devices", "2", "--password", PASSWORD, "--set", "0:refuse=1"}));
  EXPECT_EQ(RunCli({"set", Mac(0), "port=81"}).status, 1);
  EXPECT_TRUE(Devices()[0]["last_change"].is_null());
}

// The device's own text is a device's: printable in the table, guarded in CSV (a formula is kept
// from a spreadsheet), and CSV and JSON keep it exactly otherwise.
TEST_F(Inventory, DeviceTextsAreShownAsEveryOutputShowsThem) {
  StartDevices({"--devices", "2", "--set", "0:alias=" + hostile::Names()[0].text, "--set", "1:alias==1+2"});
  ASSERT_EQ(RunCli({"search"}).status, 0);
  const CliRun table = RunCli({"inventory"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(hostile::Names()[0].printable), std::string::npos) << table.out;
  EXPECT_EQ(table.out.rfind("MAC                ALIAS", 0), 0u) << table.out;
  const CliRun csv = RunCli({"inventory", "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
            "mac,alias,ip,version,interface,first_seen,last_seen,last_snapshot,last_change");
  EXPECT_NE(csv.out.find("02:77:00:00:00:02,'=1+2,10.77.0.3,2.3,tvtool0,"), std::string::npos) << csv.out;
  EXPECT_EQ(Devices()[0]["alias"], hostile::Names()[0].text);
  EXPECT_EQ(RunCli({"--json", "inventory", "--csv"}).status, 2);
}

}  // namespace
}  // namespace clitest
