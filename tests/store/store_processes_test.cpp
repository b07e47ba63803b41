// SPDX-License-Identifier: GPL-3.0-or-later
// The store as several programs share it: real processes writing one file at once, and processes
// killed (SIGKILL, no chance to clean up) while they write. Each child opens its own store after the
// fork and says how it fared in its exit status; the parent checks the file afterwards, through the
// store and through SQLite's own integrity check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/fleet_store.h"
#include "tests/store/store_fixture.h"

namespace {

using namespace storetest;

// Runs `body` in a child process, which ends with its result as exit status.
pid_t Child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int status = body();
    std::fflush(stderr);
    _exit(status);
  }
  return pid;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child: false, with the reason on standard error, when a call failed.
bool Fine(const StoreStatus& status, const char* what, int who) {
  if (status.ok()) return true;
  std::fprintf(stderr, "writer %d: %s: %s (%s, SQLite %d)\n", who, what, StoreErrorName(status.error), status.detail.c_str(), status.sqlite_code);
  return false;
}

bool ReadAll(int fd, void* bytes, std::size_t size) {
  auto* at = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t got = read(fd, at, size);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string IntegrityOf(const std::string& path) { return QueryText(path, "PRAGMA integrity_check"); }

// The window, two command lines and the watcher at once: each writes its run's entries (begun and
// completed), search rounds and snapshots, all starting together on a store none of them has set up
// yet (there is no file, or an empty one). Nothing is lost, nothing is doubled, and each writer's
// entries are in its own order.
void WriteAtOnce(bool empty_file) {
  constexpr int WRITERS = 4;
  constexpr int ENTRIES = 150;
  TempFolder folder;
  const std::string path = folder / "fleet.db";
  if (empty_file) std::fclose(std::fopen(path.c_str(), "w"));
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> writers;
  for (int who = 1; who <= WRITERS; ++who) {
    writers.push_back(Child([&, who] {
      close(start[1]);
      char go = 0;
      (void)!read(start[0], &go, 1);  // returns when the parent closes its end: every writer at once
      std::unique_ptr<FleetStore> store;
      if (!Fine(FleetStore::Open(path, StoreAccess::WRITE, &store), "open", who)) return 1;
      RunId run = 0;
      if (!Fine(store->StartRun(RunFor("apply", who % 2 == 0), &run), "start run", who)) return 1;
      for (int i = 0; i < ENTRIES; ++i) {
        EntryId entry = 0;
        if (!Fine(store->BeginEntry(Entry(run, Mac(who), RebootRequest(), std::to_string(i)), &entry), "begin", who) ||
            !Fine(store->CompleteEntry(entry, JournalOutcome{JournalResult::BACK, 1.5, ""}), "complete", who)) {
          return 1;
        }
        if (i % 10 == 0 &&
            (!Fine(store->RecordRound({SeenDevice{Mac(who), "w" + std::to_string(who), "10.0.0." + std::to_string(who),
                                                  std::to_string(i), "eth0"}}),
                   "round", who) ||
             !Fine(store->AddSnapshot(Mac(who), "10.0.0.1", Block("w", static_cast<std::uint8_t>(i / 10))), "snapshot",
                   who))) {
          return 1;
        }
      }
      return Fine(store->EndRun(run), "end run", who) ? 0 : 1;
    }));
  }
  close(start[0]);
  close(start[1]);
  for (pid_t writer : writers) EXPECT_EQ(ExitStatus(writer), 0);

  EXPECT_EQ(IntegrityOf(path), "ok");
  ClockedStore s;
  ASSERT_EQ(Said(s.Open(path, StoreAccess::READ)), "ok");
  std::vector<JournalEntry> entries;
  ASSERT_TRUE(s.store->History(HistoryQuery(), &entries).ok());
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(WRITERS * ENTRIES));
  std::map<RunId, std::vector<std::string>> by_run;
  std::set<EntryId> ids;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    by_run[entry->run].push_back(entry->ip);
    ids.insert(entry->id);
    EXPECT_EQ(entry->outcome.result, JournalResult::BACK);
  }
  EXPECT_EQ(ids.size(), entries.size());
  ASSERT_EQ(by_run.size(), static_cast<std::size_t>(WRITERS));
  for (const auto& run : by_run) {
    std::vector<JournalEntry> of_run;
    ASSERT_TRUE(s.store->RunEntries(run.first, &of_run).ok());
    ASSERT_EQ(of_run.size(), static_cast<std::size_t>(ENTRIES));
    for (int i = 0; i < ENTRIES; ++i) EXPECT_EQ(of_run[static_cast<std::size_t>(i)].ip, std::to_string(i));
    StoredRun stored;
    bool found = false;
    ASSERT_TRUE(s.store->FindRun(run.first, &stored, &found).ok());
    EXPECT_NE(stored.ended_us, 0);
  }
  std::vector<StoredDevice> devices;
  ASSERT_TRUE(s.store->Inventory(&devices).ok());
  ASSERT_EQ(devices.size(), static_cast<std::size_t>(WRITERS));
  for (const StoredDevice& device : devices) {
    std::vector<Snapshot> snapshots;
    ASSERT_TRUE(s.store->Snapshots(device.last.mac, &snapshots).ok());
    EXPECT_EQ(snapshots.size(), static_cast<std::size_t>(ENTRIES / 10));
    EXPECT_EQ(device.last.version, std::to_string(ENTRIES - 10));
  }
}

TEST(StoreProcesses, WritersInSeveralProcessesLoseNothing) {
  for (bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "an empty file" : "no file");
    WriteAtOnce(empty_file);
  }
}

// A file write takes seconds; the process is killed in the middle of it.
TEST(StoreProcesses, AProcessKilledDuringARequestLeavesItsEntrySentWithTheOutcomeUnknown) {
  TempFolder folder;
  const std::string path = folder / "fleet.db";
  int reported[2];
  int never[2];
  ASSERT_EQ(pipe(reported), 0);
  ASSERT_EQ(pipe(never), 0);
  const pid_t writer = Child([&] {
    close(reported[0]);
    close(never[1]);
    std::unique_ptr<FleetStore> store;
    RunId run = 0;
    EntryId entry = 0;
    if (!Fine(FleetStore::Open(path, StoreAccess::WRITE, &store), "open", 1) ||
        !Fine(store->StartRun(RunFor("write-files"), &run), "start run", 1) ||
        !Fine(store->BeginEntry(Entry(run, Mac(1), FilesRequest("<html></html>")), &entry), "begin", 1)) {
      return 1;
    }
    (void)!write(reported[1], &entry, sizeof entry);
    char nothing = 0;
    (void)!read(never[0], &nothing, 1);  // the blocks going out, until the kill
    return 0;
  });
  close(reported[1]);
  close(never[0]);
  EntryId entry = 0;
  ASSERT_TRUE(ReadAll(reported[0], &entry, sizeof entry)) << "the writer did not begin its entry";
  close(reported[0]);
  kill(writer, SIGKILL);
  EXPECT_EQ(ExitStatus(writer), 128 + SIGKILL);
  close(never[1]);

  EXPECT_EQ(IntegrityOf(path), "ok");
  ClockedStore s;
  ASSERT_EQ(Said(s.Open(path)), "ok");
  StoredRun run;
  bool found = false;
  ASSERT_TRUE(s.store->LastRun(false, &run, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(run.ended_us, 0) << "the run never ended";
  std::vector<JournalEntry> entries;
  ASSERT_TRUE(s.store->RunEntries(run.id, &entries).ok());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, entry);
  EXPECT_EQ(entries[0].request.action, JournalAction::FILES);
  EXPECT_EQ(entries[0].outcome.result, JournalResult::UNKNOWN);
  EXPECT_EQ(entries[0].completed_us, 0);
  // The store goes on as before.
  EXPECT_TRUE(s.store->CompleteEntry(entry, JournalOutcome{JournalResult::FAILED, -1, "interrupted"}).ok());
}

// Writers killed wherever they happen to be (inside a transaction of a whole search round, between
// an entry and its outcome, in a checkpoint), one after another on one file: every entry a writer
// was told was written is there, completed unless it was the last it began, and the file is whole.
TEST(StoreProcesses, WritersKilledAnywhereLoseNoEntryTheyWereToldWasWritten) {
  TempFolder folder;
  const std::string path = folder / "fleet.db";
  std::vector<EntryId> told;
  for (int round = 0; round < 5; ++round) {
    int reported[2];
    ASSERT_EQ(pipe(reported), 0);
    const pid_t writer = Child([&, round] {
      close(reported[0]);
      std::unique_ptr<FleetStore> store;
      RunId run = 0;
      if (!Fine(FleetStore::Open(path, StoreAccess::WRITE, &store), "open", round) ||
          !Fine(store->StartRun(RunFor("apply", true), &run), "start run", round)) {
        return 1;
      }
      std::vector<SeenDevice> devices;
      for (int k = 0; k < 256; ++k) devices.push_back(SeenDevice{Mac(k), "门" + std::to_string(k), "10.1.0.1", "2.3", "eth0"});
      for (int i = 0;; ++i) {
        EntryId entry = 0;
        if (!Fine(store->BeginEntry(Entry(run, Mac(i % 256), ConfigRequest(Block("a", 2), Block("b", 3))), &entry),
                  "begin", round)) {
          return 1;
        }
        if (write(reported[1], &entry, sizeof entry) != sizeof entry) return 1;
        if (!Fine(store->CompleteEntry(entry, JournalOutcome{JournalResult::VERIFIED, -1, ""}), "complete", round) ||
            !Fine(store->RecordRound(devices), "round", round) ||
            !Fine(store->AddSnapshot(Mac(i % 256), "10.1.0.1", Block("b", static_cast<std::uint8_t>(i))), "snapshot",
                  round)) {
          return 1;
        }
      }
    });
    close(reported[1]);
    // Each writer is killed after a different number of entries.
    const int wanted = 20 + 17 * round;
    for (int i = 0; i < wanted; ++i) {
      EntryId entry = 0;
      ASSERT_TRUE(ReadAll(reported[0], &entry, sizeof entry)) << "writer " << round << " stopped";
      told.push_back(entry);
    }
    kill(writer, SIGKILL);
    EXPECT_EQ(ExitStatus(writer), 128 + SIGKILL);
    // What it wrote after the last report the parent took in.
    for (EntryId entry = 0; ReadAll(reported[0], &entry, sizeof entry);) told.push_back(entry);
    close(reported[0]);
    ASSERT_EQ(IntegrityOf(path), "ok") << "after kill " << round;
  }

  ClockedStore s;
  ASSERT_EQ(Said(s.Open(path)), "ok");
  std::vector<JournalEntry> entries;
  ASSERT_TRUE(s.store->History(HistoryQuery(), &entries).ok());
  std::map<EntryId, const JournalEntry*> stored;
  for (const JournalEntry& entry : entries) stored[entry.id] = &entry;
  std::map<RunId, EntryId> last_of_run;
  for (const JournalEntry& entry : entries) last_of_run[entry.run] = std::max(last_of_run[entry.run], entry.id);
  for (EntryId id : told) {
    ASSERT_EQ(stored.count(id), 1u) << "entry " << id << " was reported written";
    const JournalEntry& entry = *stored[id];
    EXPECT_EQ(entry.request.changes.size(), 2u) << id;
    if (id != last_of_run[entry.run]) {
      EXPECT_EQ(entry.outcome.result, JournalResult::VERIFIED) << id;
    }
  }
}

}  // namespace
