// SPDX-License-Identifier: GPL-3.0-or-later
// One store shared by the threads of one program, as the jobs of a batch share it: each job's
// entries, outcomes and snapshots written at once, and the history read meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "store/fleet_store.h"
#include "tests/store/store_fixture.h"

namespace {

using namespace storetest;

TEST(StoreThreads, JobsWritingOneStoreAtOnceLoseNothingAndTheHistoryShowsWholeEntries) {
  constexpr int JOBS = 8;
  constexpr int ROWS = 60;
  TempFolder folder;
  std::unique_ptr<FleetStore> store;
  ASSERT_EQ(Said(FleetStore::Open(folder / "fleet.db", StoreAccess::WRITE, &store)), "ok");
  RunId run = 0;
  ASSERT_TRUE(store->StartRun(RunFor("apply", true), &run).ok());
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> jobs;
  for (int job = 0; job < JOBS; ++job) {
    jobs.emplace_back([&, job] {
      HistoryQuery newest;
      newest.limit = 20;
      std::vector<JournalEntry> seen;
      for (int row = 0; row < ROWS; ++row) {
        EntryId id = 0;
        const bool fine =
            store->AddSnapshot(Mac(job), "10.0.0.2", Block("门", static_cast<std::uint8_t>(row))).ok() &&
            store->BeginEntry(Entry(run, Mac(job), ConfigRequest(Block("a", 2), Block("b", 3)), std::to_string(row)), &id)
                .ok() &&
            store->CompleteEntry(id, JournalOutcome{JournalResult::VERIFIED, -1, ""}).ok();
        if (!fine) ++failures;
        // One job also reads, as a window asks for a history while a batch writes: every entry it
        // is given is whole, written with both its changes in one transaction.
        if (job == 0) {
          if (!store->History(newest, &seen).ok()) ++failures;
          for (const JournalEntry& entry : seen) {
            if (entry.request.changes.size() != 2) ++torn;
          }
        }
      }
    });
  }
  for (std::thread& job : jobs) job.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);

  std::vector<JournalEntry> entries;
  ASSERT_TRUE(store->RunEntries(run, &entries).ok());
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(JOBS * ROWS));
  std::map<MacAddress, std::vector<std::string>> rows_of;
  for (const JournalEntry& entry : entries) {
    EXPECT_EQ(entry.outcome.result, JournalResult::VERIFIED);
    rows_of[entry.mac].push_back(entry.ip);
  }
  for (int job = 0; job < JOBS; ++job) {
    const std::vector<std::string>& rows = rows_of[Mac(job)];
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(ROWS));
    for (int row = 0; row < ROWS; ++row) EXPECT_EQ(rows[static_cast<std::size_t>(row)], std::to_string(row));
    std::vector<Snapshot> snapshots;
    ASSERT_TRUE(store->Snapshots(Mac(job), &snapshots).ok());
    EXPECT_EQ(snapshots.size(), static_cast<std::size_t>(ROWS));
  }
}

}  // namespace
