// SPDX-License-Identifier: GPL-3.0-or-later
// restore: a configuration the store read, written back to the device it came from.
#include <gtest/gtest.h>

#include <thread>

#include "tests/cli/cli_runner.h"

namespace clitest {
namespace {

using nlohmann::json;

class Restore : public CliTest {};

// Backed up, changed behind the tool's back (nothing recorded), the drift shown without a write, then
// written back byte for byte, its address changed back too and followed; the restore is journaled
// with the snapshot it wrote.
TEST_F(Restore, TheDriftIsShownThenTheSnapshotWrittenBackByteForByte) {
  StartDevices({"--devices", "2"});
  const std::vector<std::uint8_t> backed_up = emulator().ReadState(0).config;
  const CliRun backup = RunCli({"--json", "backup", Mac(0)});
  ASSERT_EQ(backup.status, 0) << backup.err;
  const long snapshot = backup.Json()["devices"][0]["snapshot"];
  ASSERT_EQ(RunCli({"--no-store", "set", Mac(0), "alias=改了", "port=9999", "ip=10.77.0.50"}).status, 0);
  // Writes so far (the log counts from the start).
  const int written = CountOutcome("config-written");

  const CliRun dry = RunCli({"restore", Mac(0), "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find(Mac(0) + ": the device against the snapshot of "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("alias \"改了\" -> \"读卡器\"; ip 10.77.0.50 -> 10.77.0.2; port 9999 -> 80"), std::string::npos)
      << dry.out;
  const CliRun dry_json = RunCli({"--json", "restore", Mac(0), "--dry-run"});
  EXPECT_EQ(dry_json.Json()["changes"]["port"], (json{{"from", 9999}, {"to", 80}}));
  EXPECT_EQ(dry_json.Json()["snapshot"]["id"], snapshot);
  EXPECT_EQ(CountOutcome("config-written"), written) << "a dry run writes nothing";

  const CliRun restore = RunCli({"--json", "restore", "10.77.0.50"});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(restore.Json()["ip"], "10.77.0.2");
  EXPECT_EQ(restore.Json()["config"]["port"], 80);
  EXPECT_EQ(emulator().ReadState(0).config, backed_up);
  const json entry = RunCli({"--json", "history", Mac(0)}).Json()[0];
  EXPECT_EQ(entry["action"], "restore");
  EXPECT_EQ(entry["snapshot"], snapshot);
  EXPECT_EQ(entry["result"], "verified");
  EXPECT_EQ(entry["ip"], "10.77.0.50");
  EXPECT_EQ(entry["changes"].size(), 3u);

  // Restored again: nothing differs, nothing is written.
  EXPECT_EQ(RunCli({"restore", Mac(0)}).status, 0);
  EXPECT_EQ(CountOutcome("config-written"), written + 1);
}

// --at takes the last snapshot read at or before it; one read later is passed over.
TEST_F(Restore, AtATimeTheLastSnapshotUpToThenIsWritten) {
  StartDevices({});
  ASSERT_EQ(RunCli({"backup"}).status, 0);
  // The two snapshots a second apart: --at names whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::time_t between = std::time(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(RunCli({"set", Mac(0), "port=8080"}).status, 0);
  struct tm utc {};
  gmtime_r(&between, &utc);
  char at[32];
  std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const CliRun restore = RunCli({"--json", "restore", Mac(0), "--at", at});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(restore.Json()["changes"]["port"], (json{{"from", 8080}, {"to", 80}}));
}

TEST_F(Restore, WithoutASnapshotOrAStoreNothingIsWritten) {
  StartDevices({});
  ExpectRefusedBeforeSending({{{"--no-store", "restore", Mac(0)}, "--no-store leaves nothing to restore"},
                              {{"restore", Mac(0), "--at", "soon"}, "--at: \"soon\" is no time"}});
  const CliRun none = RunCli({"restore", Mac(0)});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("the store has no snapshot of " + Mac(0) + ": nothing to restore"), std::string::npos)
      << none.err;
  ASSERT_EQ(RunCli({"backup"}).status, 0);
  const CliRun before = RunCli({"restore", Mac(0), "--at", "2000-01-01"});
  EXPECT_EQ(before.status, 2);
  EXPECT_NE(before.err.find("read at or before 2000-01-01"), std::string::npos) << before.err;
  EXPECT_EQ(CountOutcome("config-written"), 0);
}

}  // namespace
}  // namespace clitest
