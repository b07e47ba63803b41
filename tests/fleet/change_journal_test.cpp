// SPDX-License-Identifier: GPL-3.0-or-later
// A rollout's journal against emulated devices, driven as a front end drives a batch: every step's
// entry in the file before anything of it leaves and completed with what came of it, the
// configurations read before and after kept as snapshots; every planned device named in the run's
// order with how it ended and its last configuration read; a store that cannot take an entry holds
// the writes back (nothing unrecorded leaves); and the rows that sent nothing journaled as such.
#include "fleet/change_journal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <numeric>

#include "fleet/fleet_runner.h"
#include "net/packet.h"
#include "tests/store/store_fixture.h"
#include "tests/support/engine_harness.h"

namespace {

using testsupport::DefaultMac;
using testsupport::DeviceTestBed;
using testsupport::EmulatorLogEntry;
using testsupport::kPatienceMs;
using testsupport::NowMs;

constexpr char kPassword[] = "pw";

class JournaledRollout : public ::testing::Test {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<DeviceTestBed>();
    ASSERT_TRUE(bed_->Start({"--devices", "2", "--password", kPassword, "--reboot-ms", "200", "--set", "1:refuse=5"})) << bed_->error();
    ASSERT_TRUE(h_.engine.Start());
    ASSERT_TRUE(h_.WaitForDevices(2, kPatienceMs));
  }

  // Runs `csv` (MACk for device k) as a batch that writes, journaled through `journal`, to its end.
  std::unique_ptr<Rollout> Run(std::string csv, RunJournal& journal, RolloutJournal** steps) {
    for (int k = 0; k < 2; ++k) {
      const std::string name = "MAC" + std::to_string(k);
      for (std::size_t at; (at = csv.find(name)) != std::string::npos;) csv.replace(at, name.size(), DefaultMac(k));
    }
    RolloutRequest request;
    std::vector<PlanProblem> problems;
    EXPECT_TRUE(ParsePlan(csv, &request.rows, &problems));
    request.password.text() = kPassword;
    request.settings.parallel = 2;
    steps_ = std::make_unique<RolloutJournal>(journal, request.rows.size(), 5000);
    *steps = steps_.get();
    auto rollout = std::make_unique<Rollout>(runner_, std::move(request), nullptr, steps_.get());
    std::vector<int> answering(static_cast<std::size_t>(h_.engine.device_count()));
    std::iota(answering.begin(), answering.end(), 0);
    rollout->Start(h_.engine, answering);
    const std::int64_t deadline = NowMs() + kPatienceMs;
    while (!rollout->ended() && NowMs() < deadline) {
      const bool running = runner_.Running();
      if (!runner_.Poll([&](const JobEvent& event) { rollout->OnJobEvent(event); }) && running) rollout->OnRunEnded();
      if (rollout->ended()) break;
      pollfd watch[2] = {{h_.engine.event_fd(), POLLIN, 0}, {runner_.wake_fd(), POLLIN, 0}};
      const int next = runner_.NextPollMs();
      poll(watch, 2, next < 0 ? 100 : std::min(next, 100));
      h_.engine.Dispatch(h_.Recorder());
    }
    EXPECT_TRUE(rollout->ended());
    steps_->Ended(*rollout);
    return rollout;
  }

  std::vector<EmulatorLogEntry> Writes() {
    std::vector<EmulatorLogEntry> writes;
    for (const EmulatorLogEntry& entry : bed_->emulator().Log()) {
      if (entry.outcome == "config-written" || entry.outcome == "uri-written" || entry.outcome == "reboot") {
        writes.push_back(entry);
      }
    }
    return writes;
  }

  storetest::TempFolder folder_;
  std::unique_ptr<DeviceTestBed> bed_;
  testsupport::EngineHarness h_;
  FleetRunner runner_{h_.engine};
  std::unique_ptr<RolloutJournal> steps_;
};

RunStart Batch() {
  RunStart start;
  start.origin = ThisProcessOrigin(FrontEnd::BATCH_WINDOW);
  start.command = "batch";
  start.batch = true;
  return start;
}

// Each step's entry, in the order of the row's steps, with what came of it; the configuration read
// before the writes is a snapshot older than the first entry, the one read back a snapshot too; a
// planned device that did not answer has an entry that was never sent.
TEST_F(JournaledRollout, EveryStepIsJournaledWithItsOutcomeAndItsBefore) {
  StoreWorker worker(folder_ / "fleet.db", StoreAccess::WRITE);
  RolloutJournal* steps = nullptr;
  std::unique_ptr<Rollout> rollout;
  RunId run = 0;
  {
    RunJournal journal(&worker, Batch());
    rollout = Run("mac,port,uri,reboot\nMAC0,8080,http://x/,yes\n02:77:00:00:00:99,81,,\n", journal, &steps);
    run = journal.id();
  }
  worker.Flush();
  EXPECT_FALSE(steps->failed());
  std::vector<JournalEntry> entries;
  StoredRun stored;
  bool found = false;
  ASSERT_TRUE(worker.Call([&](FleetStore& s) {
    StoreStatus status = s.RunEntries(run, &entries);
    return status.ok() ? s.FindRun(run, &stored, &found) : status;
  }).ok());
  ASSERT_TRUE(found);
  EXPECT_NE(stored.ended_us, 0) << "the run ended with the batch";
  ASSERT_EQ(entries.size(), 4u);
  const JournalEntry& config = entries[0];
  EXPECT_EQ(config.request.action, JournalAction::CONFIG);
  EXPECT_EQ(config.outcome.result, JournalResult::VERIFIED);
  ASSERT_EQ(config.request.changes.size(), 1u);
  EXPECT_EQ(config.request.changes[0].from, "80");
  EXPECT_EQ(entries[1].request.action, JournalAction::URI);
  EXPECT_EQ(entries[1].request.uri, "http://x/");
  EXPECT_EQ(entries[1].outcome.result, JournalResult::ACKNOWLEDGED);
  EXPECT_EQ(entries[2].request.action, JournalAction::REBOOT);
  EXPECT_EQ(entries[2].outcome.result, JournalResult::BACK);
  EXPECT_GE(entries[2].outcome.back_seconds, 0.2);
  EXPECT_EQ(entries[3].mac, (MacAddress{0x02, 0x77, 0, 0, 0, 0x99}));
  EXPECT_EQ(entries[3].outcome.result, JournalResult::NOT_SENT);
  EXPECT_EQ(entries[3].outcome.message, "did not answer the search");
  for (const JournalEntry& entry : entries) EXPECT_EQ(entry.origin.front_end, FrontEnd::BATCH_WINDOW);

  std::vector<Snapshot> snapshots;
  ASSERT_TRUE(worker.Call([&](FleetStore& s) { return s.Snapshots(rollout->rows()[0].plan->mac, &snapshots); }).ok());
  ASSERT_EQ(snapshots.size(), 2u) << "before and read back";
  EXPECT_EQ(FieldPort(snapshots[1].block, ConfigField::PORT), 80);
  EXPECT_LE(snapshots[1].read_us, config.time_us) << "the before is in the file before the write's entry";
  EXPECT_EQ(FieldPort(snapshots[0].block, ConfigField::PORT), 8080);
}

// Every planned row is one of the run's devices, in the plan's order, whether anything was sent to it
// or not: how it ended, why not done, and the configuration last read from it.
TEST_F(JournaledRollout, TheRunNamesEveryPlannedDeviceWithHowItEndedAndItsLastRead) {
  StoreWorker worker(folder_ / "fleet.db", StoreAccess::WRITE);
  RolloutJournal* steps = nullptr;
  std::unique_ptr<Rollout> rollout;
  RunId run = 0;
  {
    RunJournal journal(&worker, Batch());
    // MAC1 refuses the URI's command.
    rollout = Run("mac,port,uri\nMAC0,8080,\n02:77:00:00:00:99,81,\nMAC1,,http://x/\n", journal, &steps);
    run = journal.id();
  }
  worker.Flush();
  std::vector<RunDevice> devices;
  std::vector<Snapshot> first;
  std::vector<Snapshot> last;
  ASSERT_TRUE(worker.Call([&](FleetStore& s) {
    StoreStatus status = s.RunDevices(run, &devices);
    if (status.ok()) status = s.Snapshots(rollout->rows()[0].plan->mac, &first);
    return status.ok() ? s.Snapshots(rollout->rows()[2].plan->mac, &last) : status;
  }).ok());
  ASSERT_EQ(devices.size(), 3u);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(last.size(), 1u);
  const struct {
    DeviceEnd end;
    const char* message;
    SnapshotId snapshot;
    bool answered;
  } expected[] = {
      {DeviceEnd::DONE, "", first[0].id, true},  // the read-back, not the read before
      {DeviceEnd::NOT_REACHED, "did not answer the search", 0, false},
      {DeviceEnd::FAILED, "refused: the device could not verify the password", last[0].id, true},
  };
  for (std::size_t r = 0; r < devices.size(); ++r) {
    EXPECT_EQ(devices[r].position, static_cast<std::int64_t>(r));
    EXPECT_EQ(devices[r].mac, rollout->plan()[r].mac) << r;
    EXPECT_EQ(devices[r].end, expected[r].end) << r;
    EXPECT_EQ(devices[r].message, expected[r].message) << r;
    EXPECT_EQ(devices[r].snapshot, expected[r].snapshot) << r;
    EXPECT_EQ(!devices[r].ip.empty(), expected[r].answered) << r;
    EXPECT_EQ(!devices[r].version.empty(), expected[r].answered) << r;
    EXPECT_NE(devices[r].ended_us, 0) << r;
  }
  EXPECT_EQ(devices[0].ip, rollout->rows()[0].device.ip);
}

// A store that takes no entry: the rows are read, nothing is written to any device, and each row
// says why; the journal keeps the store's word for it.
TEST_F(JournaledRollout, WhatCannotBeRecordedDoesNotLeave) {
  const std::string path = folder_ / "fleet.db";
  {
    StoreWorker made(path, StoreAccess::WRITE);
    ASSERT_TRUE(made.WaitOpened().ok());
  }
  // Opened for reading only: every write it is asked for is refused.
  StoreWorker worker(path, StoreAccess::READ);
  ASSERT_TRUE(worker.WaitOpened().ok());
  RolloutJournal* steps = nullptr;
  RunJournal journal(&worker, Batch());
  const std::unique_ptr<Rollout> rollout = Run("mac,port,reboot\nMAC0,8080,\nMAC1,,yes\n", journal, &steps);
  StoreStatus why;
  EXPECT_TRUE(steps->failed(&why));
  EXPECT_EQ(storetest::Said(why), "read-only") << why.detail;
  EXPECT_EQ(Writes().size(), 0u) << "nothing unrecorded left";
  for (std::size_t r = 0; r < 2; ++r) {
    EXPECT_TRUE(rollout->rows()[r].was_read()) << "reads go either way";
    const RowVerdict verdict = rollout->Verdict(r);
    EXPECT_EQ(verdict.kind, RowVerdict::Kind::HELD) << r;
    EXPECT_EQ(rollout->rows()[r].held, RolloutRow::Held::NOT_RECORDED) << r;
  }
  EXPECT_EQ(rollout->Verdict(0).step, FleetStep::CONFIG);
  EXPECT_EQ(rollout->Verdict(1).step, FleetStep::REBOOT);
}

}  // namespace
