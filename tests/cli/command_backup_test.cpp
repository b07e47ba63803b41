// SPDX-License-Identifier: GPL-3.0-or-later
// backup: devices' configurations kept in the store, once each however often they are read alike.
#include <gtest/gtest.h>

#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

using nlohmann::json;

class Backup : public CliTest {};

TEST_F(Backup, EveryDeviceThatAnswersIsKeptOnceUntilItChanges) {
  StartDevices({"--devices", "3"});
  const CliRun first = RunCli({"--json", "backup"});
  ASSERT_EQ(first.status, 0) << first.err;
  const json devices = first.Json()["devices"];
  ASSERT_EQ(devices.size(), 3u) << first.out;
  for (const json& device : devices) {
    EXPECT_EQ(device["result"], "ok");
    EXPECT_TRUE(device["added"].get<bool>());
    EXPECT_EQ(device["config"]["port"], 80);
  }
  EXPECT_EQ(CountOutcome("config-read"), 3);

  // Named devices, by MAC and by address: read alike, confirmed; read changed, kept anew.
  ASSERT_EQ(RunCli({"--no-store", "set", Mac(1), "port=81"}).status, 0);
  const CliRun second = RunCli({"--json", "backup", Mac(0), "10.77.0.3"});
  ASSERT_EQ(second.status, 0) << second.err;
  const json again = second.Json()["devices"];
  ASSERT_EQ(again.size(), 2u);
  EXPECT_FALSE(again[0]["added"].get<bool>());
  EXPECT_EQ(again[0]["snapshot"], devices[0]["snapshot"]);
  EXPECT_TRUE(again[1]["added"].get<bool>());
  EXPECT_EQ(again[1]["config"]["port"], 81);
  const CliRun table = RunCli({"backup", Mac(2)});
  EXPECT_NE(table.out.find("as read before: snapshot " + std::to_string(devices[2]["snapshot"].get<long>()) +
                           " confirmed"),
            std::string::npos)
      << table.out;

  // A device that does not answer is its row's failure; backup without a store is refused.
  const CliRun missing = RunCli({"--json", "backup", Mac(0), "02:77:00:00:00:99"});
  EXPECT_EQ(missing.status, 3) << missing.err;
  EXPECT_EQ(missing.Json()["devices"][1]["result"], "no-reply");
  const CliRun refused = RunCli({"--no-store", "backup"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--no-store leaves it nowhere to keep"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace clitest
