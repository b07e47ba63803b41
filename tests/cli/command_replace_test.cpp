// SPDX-License-Identifier: GPL-3.0-or-later
// replace: a new unit given the stored configuration of the one it replaces.
#include <gtest/gtest.h>

#include "base/text_encoding.h"
#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

using nlohmann::json;

const char NEW_MAC[] = "02:77:00:00:00:09";

class Replace : public CliTest {};

// The old unit set up and gone, a new one at factory settings: the new one gets the old one's
// configuration (its address followed), its URI and, asked for, a new password and a reboot; the
// journal has the replacement on both MACs.
TEST_F(Replace, TheNewUnitGetsTheGoneUnitsConfigurationAndUri) {
  StartDevices({"--reboot-ms", "300"});
  ASSERT_EQ(RunCli({"set", Mac(0), "alias=门厅", "port=8080", "ip=10.77.0.20", "mode=tcp-client",
                    "target-ip=10.77.0.200", "target-port=9000"})
                .status,
            0);
  ASSERT_EQ(RunCli({"uri", Mac(0), "http://10.77.0.200/api"}).status, 0);
  const std::vector<std::uint8_t> old_config = emulator().ReadState(0).config;
  emulator().Stop();
  ASSERT_TRUE(emulator().Start({"--mac", NEW_MAC, "--password", PASSWORD, "--reboot-ms", "300"}));
  const std::string new_password = WriteFile("new-password", "新口令-7\n");

  const CliRun dry = RunCli({"replace", Mac(0), NEW_MAC, "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("the configuration of " + Mac(0) + " would give it: alias \"读卡器\" -> \"门厅\""),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(CountOutcome("config-written"), 0);

  const CliRun run = RunCli({"--json", "replace", Mac(0), NEW_MAC, "--new-password-file", new_password, "--reboot"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Json()["done"], (json{"config", "uri", "new-password", "reboot"})) << run.out;
  const auto now = emulator().ReadState(0);
  EXPECT_EQ(now.config, old_config);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(now.uri.data())), "http://10.77.0.200/api");
  EXPECT_EQ(std::string(now.password.begin(), now.password.end()), ToGb18030("新口令-7"));
  EXPECT_EQ(now.Counter("reboots"), 1);

  const json old_entries = RunCli({"--json", "history", Mac(0)}).Json();
  ASSERT_FALSE(old_entries.empty());
  EXPECT_EQ(old_entries[0]["action"], "replace");
  EXPECT_EQ(old_entries[0]["counterpart"], NEW_MAC);
  EXPECT_EQ(old_entries[0]["result"], "verified");
  std::vector<std::string> actions;
  for (const json& entry : RunCli({"--json", "history", NEW_MAC}).Json()) actions.push_back(entry["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"reboot", "password", "uri", "replace"}));
  EXPECT_EQ(RunCli({"--json", "history", NEW_MAC}).Json()[3]["counterpart"], Mac(0));
}

// The old unit still answering, the store without its configuration, no store at all, a wrong MAC:
// nothing is written.
TEST_F(Replace, WhileTheOldUnitAnswersOrUnknownNothingIsWritten) {
  StartDevices({"--devices", "2"});
  // Before anything is sent, not even a search.
  ExpectRefusedBeforeSending({{{"replace", "02:77:00:00:00:77", Mac(1)}, "the store has no configuration of 02:77:00:00:00:77"},
                              {{"--no-store", "replace", Mac(0), Mac(1)}, "--no-store leaves none"},
                              {{"replace", "10.77.0.2", Mac(1)}, "OLD-MAC: \"10.77.0.2\" is no MAC"},
                              {{"replace", Mac(0), Mac(1), "--page", "x.html"}, "--page goes with --write-files"}});
  ASSERT_EQ(RunCli({"backup"}).status, 0);
  const CliRun answering = RunCli({"replace", Mac(0), Mac(1)});
  EXPECT_EQ(answering.status, 2);
  EXPECT_NE(answering.err.find(Mac(0) + " still answers the search (at 10.77.0.2): the two would share an address"),
            std::string::npos)
      << answering.err;
  EXPECT_EQ(CountOutcome("config-written"), 0);
  // Forced, it is written, guard rails and all.
  const CliRun forced = RunCli({"replace", Mac(0), Mac(1), "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(emulator().ReadState(1).config, emulator().ReadState(0).config);
}

}  // namespace
}  // namespace clitest
