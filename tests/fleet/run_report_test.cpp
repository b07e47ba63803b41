// SPDX-License-Identifier: GPL-3.0-or-later
// The acceptance report made from a store written by the test itself, on its clock, no device
// anywhere: each way a device of a run ends, a run that kept no devices (one command, a window's
// session, a run from before the store kept them), and the runs of a period, of some devices.
#include "fleet/run_report.h"

#include <gtest/gtest.h>

#include "fleet/change_journal.h"
#include "tests/store/store_fixture.h"

namespace {

using namespace storetest;

constexpr std::int64_t SECOND = 1000000;

class StoreReport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Said(s.Open(folder / "fleet.db")), "ok"); }

  RunId Start(const std::string& command, bool batch, const std::string& login = "installer") {
    RunStart start = RunFor(command, batch);
    start.origin.login = login;
    RunId run = 0;
    EXPECT_TRUE(s.store->StartRun(start, &run).ok());
    return run;
  }
  // An entry begun now and completed a second later.
  void Entry(RunId run, const MacAddress& mac, const JournalRequest& request, JournalResult result,
             const std::string& message = "", double back = -1) {
    EntryId id = 0;
    ASSERT_TRUE(s.store->BeginEntry(storetest::Entry(run, mac, request), &id).ok());
    s.now += SECOND;
    if (result != JournalResult::UNKNOWN) {
      ASSERT_TRUE(s.store->CompleteEntry(id, JournalOutcome{result, back, message}).ok());
    }
  }
  SnapshotId Read(const MacAddress& mac, const ConfigBlock& block) {
    SnapshotId id = 0;
    EXPECT_TRUE(s.store->AddSnapshot(mac, "10.0.0.9", block, &id).ok());
    return id;
  }
  RunDevice Device(std::int64_t position, const MacAddress& mac, DeviceEnd end = DeviceEnd::UNKNOWN,
                   const std::string& message = "", SnapshotId snapshot = 0) {
    RunDevice device;
    device.position = position;
    device.mac = mac;
    device.ip = "10.0.0.9";
    device.version = "2." + std::to_string(position);
    device.end = end;
    device.message = message;
    device.snapshot = snapshot;
    return device;
  }
  Report Made(const ReportSelection& selection, StoreStatus* status = nullptr) {
    Report report;
    const StoreStatus made = ReportFromStore(*s.store, selection, s.now, &report);
    if (status != nullptr) *status = made;
    EXPECT_TRUE(status != nullptr || made.ok()) << made.detail;
    return report;
  }
  static const ReportDevice* Find(const Report& report, const MacAddress& mac) {
    for (const ReportDevice& device : report.devices) {
      if (device.mac == mac) return &device;
    }
    return nullptr;
  }

  TempFolder folder;
  ClockedStore s;
};

// Each way a device of a batch ends, as the batch kept it: done (its read-back the configuration
// shown, its reboot's seconds), failed with the journal's reason, not reached with nothing done,
// found with nothing to change, and never ended because the process died in a reboot.
TEST_F(StoreReport, ARunsDevicesInItsOrderEachAsItEnded) {
  const std::int64_t started = s.now;
  const RunId run = Start("apply", true);
  const MacAddress done = Mac(1), failed = Mac(2), absent = Mac(3), same = Mac(4), died = Mac(5);
  ASSERT_TRUE(s.store
                  ->AddRunDevices(
                      run, {Device(0, done), Device(1, failed), Device(2, absent), Device(3, same), Device(4, died)})
                  .ok());
  Read(done, Block("门1", 1));
  Entry(run, done, ConfigRequest(Block("门1", 1), Block("门1", 31)), JournalResult::VERIFIED);
  const SnapshotId done_read = Read(done, Block("门1", 31));
  Entry(run, done, RebootRequest(), JournalResult::BACK, "", 12.35);
  const SnapshotId failed_read = Read(failed, Block("门2", 32));
  Entry(run, failed, ConfigRequest(Block("门2", 2), Block("门2", 32, 81)), JournalResult::FAILED,
        "read back differs: port");
  const SnapshotId same_read = Read(same, Block("门4", 4));
  Read(died, Block("门5", 5));
  Entry(run, died, RebootRequest(), JournalResult::UNKNOWN);
  ASSERT_TRUE(s.store
                  ->EndRunDevices(run, {Device(0, done, DeviceEnd::DONE, "", done_read),
                                        Device(1, failed, DeviceEnd::FAILED, "read back differs: port", failed_read),
                                        Device(2, absent, DeviceEnd::NOT_REACHED, "did not answer the search"),
                                        Device(3, same, DeviceEnd::DONE, "", same_read)})
                  .ok());
  // Another run afterwards changes nothing of this one's report.
  s.now += 60 * SECOND;
  Entry(Start("set", false), done, UriRequest("http://later/"), JournalResult::ACKNOWLEDGED);
  ReportSelection selection;
  selection.run = run;
  const Report report = Made(selection);

  EXPECT_EQ(report.operator_name, "installer");
  EXPECT_EQ(report.host, "laptop-7");
  EXPECT_EQ(report.from, started / SECOND);
  EXPECT_EQ(report.to, s.now / SECOND) << "never ended: up to now";
  ASSERT_EQ(report.devices.size(), 5u);
  const struct {
    MacAddress mac;
    ReportResult result;
    std::string steps;
    ReadBack read_back;
    RebootCheck reboot;
    std::string reason;
    int ip;  // the last octet of the configuration shown; 0: none
  } expected[] = {
      {done, ReportResult::DONE, "config:ok;reboot:ok", ReadBack::MATCHED, RebootCheck::BACK, "", 31},
      {failed, ReportResult::FAILED, "config:failed", ReadBack::DIFFERED, RebootCheck::NONE, "read back differs: port",
       32},
      {absent, ReportResult::NOT_REACHED, "", ReadBack::NONE, RebootCheck::NONE, "did not answer the search", 0},
      {same, ReportResult::DONE, "", ReadBack::NONE, RebootCheck::NONE, "", 4},
      {died, ReportResult::INTERRUPTED, "reboot:unknown", ReadBack::NONE, RebootCheck::NONE,
       "unfinished: the run ended before it was done with this device", 5},
  };
  for (std::size_t i = 0; i < report.devices.size(); ++i) {
    const ReportDevice& device = report.devices[i];
    EXPECT_EQ(device.mac, expected[i].mac) << i;
    EXPECT_EQ(device.result, expected[i].result) << i;
    EXPECT_EQ(StepsKey(device.steps), expected[i].steps) << i;
    EXPECT_EQ(device.read_back, expected[i].read_back) << i;
    EXPECT_EQ(device.reboot, expected[i].reboot) << i;
    EXPECT_EQ(device.reason, expected[i].reason) << i;
    EXPECT_EQ(device.version, "2." + std::to_string(i)) << i;
    EXPECT_EQ(device.config.has_value(), expected[i].ip != 0) << i;
    if (device.config) {
      EXPECT_EQ(device.config->ip[3], expected[i].ip) << i;
    }
  }
  EXPECT_EQ(report.devices[0].reboot_seconds, 12.35);
  EXPECT_EQ(report.devices[0].config->alias, "门1");
  EXPECT_TRUE(report.devices[2].time) << "nothing was done to it: the time its run gave up on it";
  EXPECT_TRUE(report.devices[4].time) << "its reboot's, sent";
}

// A run that kept no devices (one command, a window's session, a run of the first schema): its
// devices and how each ended are its entries'.
TEST_F(StoreReport, ARunWithoutItsDevicesIsReadFromItsEntries) {
  const RunId run = Start("batch", true);
  Entry(run, Mac(1), UriRequest("http://x/"), JournalResult::ACKNOWLEDGED);
  Entry(run, Mac(2), UriRequest("http://x/"), JournalResult::FAILED, "no reply");
  Entry(run, Mac(3), UriRequest("http://x/"), JournalResult::NOT_SENT, "did not answer the search");
  Entry(run, Mac(4), UriRequest("http://x/"), JournalResult::NOT_SENT, "the run was stopped before it began");
  Entry(run, Mac(5), UriRequest("http://x/"), JournalResult::NOT_SENT, "refused by the guard rails: ip 10.0.0.0");
  Entry(run, Mac(6), RebootRequest(), JournalResult::FAILED, "not back within 60 s");
  Entry(run, Mac(7), UriRequest("http://x/"), JournalResult::UNKNOWN);
  ASSERT_TRUE(s.store->EndRun(run).ok());
  const std::int64_t ended = s.now;
  s.now += 3600 * SECOND;
  ASSERT_TRUE(s.store->RecordRound({SeenDevice{Mac(1), "a", "10.0.0.2", "3.1", "eth0"}}).ok());
  ReportSelection selection;
  selection.run = run;
  const Report report = Made(selection);
  EXPECT_EQ(report.to, ended / SECOND);
  const struct {
    ReportResult result;
    std::string steps;
    std::string reason;
  } expected[] = {
      {ReportResult::DONE, "uri:ok", ""},
      {ReportResult::FAILED, "uri:failed", "no reply"},
      {ReportResult::NOT_REACHED, "", "did not answer the search"},
      {ReportResult::INTERRUPTED, "", "the run was stopped before it began"},
      {ReportResult::FAILED, "", "refused by the guard rails: ip 10.0.0.0"},
      {ReportResult::FAILED, "reboot:failed", "not back within 60 s"},
      {ReportResult::INTERRUPTED, "uri:unknown", "unfinished: the run ended before it was done with this device"},
  };
  ASSERT_EQ(report.devices.size(), 7u);
  for (std::size_t i = 0; i < report.devices.size(); ++i) {
    EXPECT_EQ(report.devices[i].mac, Mac(static_cast<int>(i) + 1));
    EXPECT_EQ(report.devices[i].result, expected[i].result) << i;
    EXPECT_EQ(StepsKey(report.devices[i].steps), expected[i].steps) << i;
    EXPECT_EQ(report.devices[i].reason, expected[i].reason) << i;
  }
  EXPECT_EQ(report.devices[5].reboot, RebootCheck::NOT_BACK);
  EXPECT_EQ(report.devices[0].version, "3.1") << "the inventory's, when the run kept none";
}

// A period: the runs started in it and those with an entry in it, each device once with every step
// of its runs and the result of its last; only the devices asked for; its ends as asked.
TEST_F(StoreReport, TheRunsOfAPeriodOfSomeDevices) {
  const RunId before = Start("batch", true, "wang");  // begun before the period, an entry in it
  Entry(before, Mac(1), UriRequest("http://old/"), JournalResult::ACKNOWLEDGED);
  s.now += 3600 * SECOND;
  const std::int64_t since = s.now;
  Entry(before, Mac(2), UriRequest("http://old/"), JournalResult::FAILED, "no reply");
  const RunId first = Start("apply", true, "li");
  Entry(first, Mac(1), RebootRequest(), JournalResult::FAILED, "not back within 60 s");
  Read(Mac(1), Block("门1", 1));
  s.now += 60 * SECOND;
  const RunId second = Start("apply", true, "li");
  const SnapshotId read = Read(Mac(1), Block("门1", 41));
  ASSERT_TRUE(s.store->AddRunDevices(second, {Device(0, Mac(3)), Device(1, Mac(1))}).ok());
  Entry(second, Mac(1), ConfigRequest(Block("门1", 1), Block("门1", 41)), JournalResult::VERIFIED);
  ASSERT_TRUE(s.store
                  ->EndRunDevices(second, {Device(0, Mac(3), DeviceEnd::NOT_REACHED, "did not answer the search"),
                                           Device(1, Mac(1), DeviceEnd::DONE, "", read)})
                  .ok());
  s.now += 60 * SECOND;
  const std::int64_t until = s.now;
  Entry(Start("set", false, "zhao"), Mac(1), UriRequest("http://after/"), JournalResult::ACKNOWLEDGED);

  ReportSelection selection;
  selection.since_us = since;
  selection.until_us = until;
  Report report = Made(selection);
  ASSERT_EQ(report.devices.size(), 3u);
  // In the order each first appears: the run begun before the period first, whole.
  EXPECT_EQ(report.devices[0].mac, Mac(1));
  EXPECT_EQ(report.devices[1].mac, Mac(2));
  EXPECT_EQ(report.devices[2].mac, Mac(3));
  const ReportDevice& both = report.devices[0];
  EXPECT_EQ(StepsKey(both.steps), "uri:ok;reboot:failed;config:ok");
  EXPECT_EQ(both.result, ReportResult::DONE) << "its last run's";
  EXPECT_EQ(both.reason, "");
  EXPECT_EQ(both.reboot, RebootCheck::NOT_BACK) << "the last reboot said";
  EXPECT_EQ(both.read_back, ReadBack::MATCHED);
  ASSERT_TRUE(both.config);
  EXPECT_EQ(both.config->ip[3], 41);
  EXPECT_EQ(report.operator_name, "wang, li");
  EXPECT_EQ(report.from, since / SECOND);
  EXPECT_EQ(report.to, until / SECOND - 1) << "the period's last second";

  // Of some devices only; a device in none of its runs makes an empty report.
  selection.devices = {Mac(3), Mac(2)};
  report = Made(selection);
  ASSERT_EQ(report.devices.size(), 2u);
  EXPECT_EQ(report.devices[0].mac, Mac(2));
  EXPECT_EQ(report.devices[1].mac, Mac(3));
  EXPECT_EQ(report.devices[1].result, ReportResult::NOT_REACHED);
  EXPECT_EQ(report.operator_name, "wang, li");
  selection.devices = {Mac(9)};
  report = Made(selection);
  EXPECT_TRUE(report.devices.empty());
  EXPECT_EQ(report.operator_name, "");

  // Without an end, up to now; without a start, from its first run.
  ReportSelection all;
  report = Made(all);
  EXPECT_EQ(report.devices.size(), 3u);
  EXPECT_EQ(Find(report, Mac(1))->steps.size(), 4u);
  EXPECT_EQ(report.to, s.now / SECOND);
  EXPECT_EQ(report.operator_name, "wang, li, zhao");
}

TEST_F(StoreReport, ARunNotInTheStoreIsRefused) {
  ReportSelection selection;
  selection.run = Start("apply", true) + 1;
  StoreStatus status;
  Made(selection, &status);
  EXPECT_EQ(Said(status), "invalid");
  EXPECT_EQ(status.detail, "no such run");
}

}  // namespace
