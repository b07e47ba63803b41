// SPDX-License-Identifier: GPL-3.0-or-later
// The store in one process: the file it makes and the files it refuses, what each table keeps, and
// the queries the commands ask, on a clock the test moves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/text_encoding.h"
#include "store/fleet_store.h"
#include "store/store_schema.h"
#include "store/store_time.h"
#include "tests/store/store_fixture.h"
#include "tests/support/hostile_names.h"

namespace {

using namespace storetest;

// Store times and the test clock s.now count microseconds, so 60 * SECOND is 60,000,000 of them,
// one minute.
constexpr std::int64_t SECOND = 1000000;

// Gives the permission bits with the setuid, setgid and sticky bits. The mask 07777 can give no
// more than 0xFFF, so 0xFFFF cannot be a real mode and stands for a path that stat cannot reach.
unsigned ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFF;
}

// --- The file ---

TEST(StoreFile, ANewStoreAndItsFoldersArePrivateWhateverTheUmask) {
  // The mask 0277 is the hard one: it takes away the owner's write bit as well, so a folder asked
  // for with 0700 would come out as 0500 and a file asked for with 0600 as 0400. The expected
  // modes then hold only if the store sets them apart from the umask.
  for (mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0277}}) {
    TempFolder folder;
    // chmod is not subject to the umask. 0751 differs from the 0700 that new folders get, so a
    // store that tightened the folder it was given would be noticed.
    chmod(folder.path().c_str(), 0751);
    const mode_t before = umask(mask);
    const std::string path = folder / "state/torvexa/fleet.db";
    // Stays open to the end of the loop body. SQLite deletes the -wal and -shm files when the last
    // connection closes in the normal way, and their modes are checked below.
    ClockedStore s;
    const StoreStatus opened = s.Open(path);
    RunId run = 0;
    // One write while the mask is still in force, so that files SQLite makes on a first write are
    // made under it too. If the open failed there is no store to call, and its status is carried
    // on for the check below.
    const StoreStatus written = s.store ? s.store->StartRun(RunFor("set"), &run) : opened;
    // The umask belongs to the whole process, and a failing ASSERT returns from the test at once.
    // It is put back before the first ASSERT so that no later test runs under this one's mask.
    umask(before);
    ASSERT_EQ(Said(opened), "ok") << opened.detail;
    ASSERT_EQ(Said(written), "ok") << written.detail;
    EXPECT_EQ(ModeOf(folder / "state"), 0700u) << "umask " << mask;
    EXPECT_EQ(ModeOf(folder / "state/torvexa"), 0700u) << "umask " << mask;
    EXPECT_EQ(ModeOf(path), 0600u) << "umask " << mask;
    // The WAL and its index hold the same data: they are as private as the file.
    EXPECT_EQ(ModeOf(path + "-wal"), 0600u) << "umask " << mask;
    EXPECT_EQ(ModeOf(path + "-shm"), 0600u) << "umask " << mask;
    // A folder that was there is not the store's to change.
    EXPECT_EQ(ModeOf(folder.path()), 0751u);
    EXPECT_EQ(QueryText(path, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(QueryText(path, "PRAGMA user_version"), std::to_string(STORE_SCHEMA_VERSION));
  }
}

TEST(StoreFile, WhatWasWrittenIsThereWhenOpenedAgain) {
  TempFolder folder;
  const std::string path = folder / "fleet.db";
  RunId run = 0;
  EntryId entry = 0;
  {
    ClockedStore s;
    ASSERT_EQ(Said(s.Open(path)), "ok");
    // The run and the entry go through the first store, which closes at the end of this block. The
    // entry gets no outcome, so what must survive the closing includes its being UNKNOWN.
    ASSERT_TRUE(s.store->StartRun(RunFor("reboot"), &run).ok());
    ASSERT_TRUE(s.store->BeginEntry(Entry(run, Mac(1), RebootRequest()), &entry).ok());
  }
  for (StoreAccess access : {StoreAccess::WRITE, StoreAccess::READ}) {
    ClockedStore s;
    ASSERT_EQ(Said(s.Open(path, access)), "ok");
    std::vector<JournalEntry> entries;
    ASSERT_TRUE(s.store->RunEntries(run, &entries).ok());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, entry);
    EXPECT_EQ(entries[0].outcome.result, JournalResult::UNKNOWN);
  }
}

// Files the store must not use, each left byte for byte as it was, for writing and for reading.
TEST(StoreFile, AFileThatIsNotAStoreOfThisVersionIsRefusedAndLeftAsItWas) {
  // For each case: how to make the file, the word Said must give for the refusal, and a schema
  // version.
  const struct {
    const char* what;
    void (*make)(const std::string& path);
    const char* error;
    // Compared only when the refusal is NEWER_SCHEMA, as that is the one case here whose status is
    // checked for a version.
    int version;
  } cases[] = {
      {"a text file",
       [](const std::string& path) {
         std::string text;
         // This makes 4890 bytes, far more than SQLite's 100-byte header, so the file is refused
         // for what it holds and not for being short.
         for (int i = 0; i < 200; ++i) text += "not a database, line " + std::to_string(i) + "\n";
         FILE* file = std::fopen(path.c_str(), "w");
         std::fputs(text.c_str(), file);
         std::fclose(file);
       },
       "not-a-database", 0},
      {"another program's database",
       [](const std::string& path) { ExecuteOn(path, "CREATE TABLE notes(text); INSERT INTO notes VALUES('mine');"); },
       "not-a-store", 0},
      {"another program's database that counts its own versions",
       [](const std::string& path) { ExecuteOn(path, "CREATE TABLE notes(text); PRAGMA user_version = 1;"); },
       "not-a-store", 1},
      {"a store of a newer version",
       [](const std::string& path) {
         ClockedStore s;
         s.Open(path);
         // The store is closed before its version is changed by path. What follows works on a
         // finished file and not on one with an open writer beside it.
         s.store.reset();
         // A real store in all but its number: one past the version this program knows.
         ExecuteOn(path, "PRAGMA user_version = " + std::to_string(STORE_SCHEMA_VERSION + 1));
       },
       "newer-schema", STORE_SCHEMA_VERSION + 1},
  };
  for (const auto& c : cases) {
    for (StoreAccess access : {StoreAccess::WRITE, StoreAccess::READ}) {
      // A new folder for each access, so that whatever an open for writing does cannot reach the
      // file that is then opened for reading.
      TempFolder folder;
      const std::string path = folder / "fleet.db";
      c.make(path);
      const std::string before = testsupport::ReadFile(path);
      ASSERT_FALSE(before.empty()) << c.what;
      ClockedStore s;
      const StoreStatus status = s.Open(path, access);
      EXPECT_EQ(Said(status), c.error) << c.what;
      if (status.error == StoreError::NEWER_SCHEMA) {
        EXPECT_EQ(status.schema_version, c.version);
      }
      EXPECT_EQ(s.store, nullptr);
      // Compared with == inside EXPECT_TRUE so that a failure prints the case and not the raw
      // bytes of two files.
      EXPECT_TRUE(testsupport::ReadFile(path) == before) << c.what << ": changed";
    }
  }
}

// The rows are inserted by position, in the column order of the first schema. They have to stay as
// they are when later migrations add or move columns, since they stand for files that already
// exist.
TEST(StoreFile, AStoreOfTheFirstSchemaIsMigratedWithWhatItHolds) {
  TempFolder folder;
  const std::string path = folder / "fleet.db";
  // As the first release left a store: its schema alone, one run with an entry and a snapshot.
  ASSERT_TRUE(ExecuteOn(path, std::string(STORE_MIGRATIONS[0]) +
                                  "INSERT INTO runs VALUES(1, 10, 20, 'installer', 'laptop-7', 'cli', 'apply', 1);"
                                  "INSERT INTO journal(id, run, time_us, mac, ip, action, outcome, back_seconds) "
                                  "VALUES(1, 1, 11, 2, '10.0.0.5', 'reboot', 'back', 1.5);"
                                  "INSERT INTO snapshots VALUES(1, 2, '10.0.0.5', 12, 12, x'00', '', '10.0.0.5', 80, "
                                  "'255.255.255.0', '10.0.0.1', 1, '10.0.0.200', 9000);"));
  // The inserted rows set no version, so this 1 comes from the first migration's own script.
  ASSERT_EQ(QueryText(path, "PRAGMA user_version"), "1");
  const std::string before = testsupport::ReadFile(path);
  {
    // A reader changes nothing: it says the file is older.
    ClockedStore reader;
    const StoreStatus older = reader.Open(path, StoreAccess::READ);
    EXPECT_EQ(Said(older), "older-schema");
    EXPECT_EQ(older.schema_version, 1);
    EXPECT_TRUE(testsupport::ReadFile(path) == before);
  }
  ClockedStore s;
  // Opening for writing, the default here, is what migrates: the same file that the reader refused
  // as older now opens and carries the current version.
  ASSERT_EQ(Said(s.Open(path)), "ok");
  EXPECT_EQ(QueryText(path, "PRAGMA user_version"), std::to_string(STORE_SCHEMA_VERSION));
  StoredRun run;
  bool found = false;
  ASSERT_TRUE(s.store->FindRun(1, &run, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(run.start.command, "apply");
  std::vector<JournalEntry> entries;
  ASSERT_TRUE(s.store->RunEntries(1, &entries).ok());
  ASSERT_EQ(entries.size(), 1u);
  // 1.5 has an exact binary form, so comparing doubles with EXPECT_EQ holds here.
  EXPECT_EQ(entries[0].outcome.back_seconds, 1.5);
  Snapshot snapshot;
  ASSERT_TRUE(s.store->SnapshotById(1, &snapshot, &found).ok());
  EXPECT_TRUE(found);
  // The run of before the migration names no devices; a run after it does.
  std::vector<RunDevice> devices;
  ASSERT_TRUE(s.store->RunDevices(1, &devices).ok());
  EXPECT_TRUE(devices.empty());
  RunDevice device;
  device.mac = Mac(2);
  // A run stored under the first schema must accept devices afterwards. The table for them has to
  // refer to the old run's row, not only to runs started since.
  ASSERT_TRUE(s.store->AddRunDevices(1, {device}).ok());
  ASSERT_TRUE(s.store->RunDevices(1, &devices).ok());
  EXPECT_EQ(devices.size(), 1u);
  // Opened again, nothing more is done to it.
  s.store.reset();
  // A reader refuses an older file, as shown above, so an "ok" here also proves that the migration
  // was written to the file and not just applied to the open connection.
  ASSERT_EQ(Said(s.Open(path, StoreAccess::READ)), "ok");
}

TEST(StoreFile, OpenedForReadingItChangesNothing) {
  TempFolder folder;
  ClockedStore s;
  // No file: none is made.
  EXPECT_EQ(Said(s.Open(folder / "none.db", StoreAccess::READ)), "absent");
  // 0xFFFF is ModeOf's answer for a path that is not there.
  EXPECT_EQ(ModeOf(folder / "none.db"), 0xFFFFu);
  // An empty file (made, but never set up): older than this program, not migrated by a reader.
  FILE* empty = std::fopen((folder / "empty.db").c_str(), "w");
  // Closing it with nothing written leaves zero bytes. SQLite takes such a file for an empty
  // database whose user_version is 0, which is why the answer is "older-schema" with version 0 and
  // not "not-a-database".
  std::fclose(empty);
  const StoreStatus older = s.Open(folder / "empty.db", StoreAccess::READ);
  EXPECT_EQ(Said(older), "older-schema");
  EXPECT_EQ(older.schema_version, 0);
  EXPECT_EQ(testsupport::ReadFile(folder / "empty.db"), "");
  // A store: read, never written.
  {
    ClockedStore writer;
    // The writer closes at the end of this block, so the reader below opens a store that nobody
    // else holds.
    ASSERT_TRUE(writer.Open(folder / "fleet.db").ok());
  }
  ASSERT_EQ(Said(s.Open(folder / "fleet.db", StoreAccess::READ)), "ok");
  RunId run = 0;
  // Opening for reading succeeds, and it is the writing calls that are refused, each with a status
  // of its own.
  EXPECT_EQ(Said(s.store->StartRun(RunFor("set"), &run)), "read-only");
  EXPECT_EQ(Said(s.store->RecordRound({SeenDevice{Mac(1), "a", "10.0.0.2", "2.3", "eth0"}})), "read-only");
}

// --- Devices ---

TEST(StoreDevices, ARoundRecordsEachDeviceAsItAnsweredLastAndWhenItWasFirstSeen) {
  TempFolder folder;
  ClockedStore s;
  ASSERT_TRUE(s.Open(folder / "fleet.db").ok());
  const std::int64_t first = s.now;
  ASSERT_TRUE(s.store->RecordRound({SeenDevice{Mac(1), "门1", "10.0.0.2", "2.3", "eth0"},
                                    SeenDevice{Mac(2), "门2", "10.0.0.3", "2.3", "eth0"}})
                  .ok());
  s.now += 60 * SECOND;
  // The second round has the first device alone. The second must stay in the inventory with its
  // old texts and its old last_seen_us: not answering a round removes nothing.
  ASSERT_TRUE(s.store->RecordRound({SeenDevice{Mac(1), "大门", "10.0.0.9", "2.4", "eth1"}}).ok());
  std::vector<StoredDevice> devices;
  ASSERT_TRUE(s.store->Inventory(&devices).ok());
  // The checks below go by index, so they need Inventory to list Mac(1) before Mac(2), also after
  // the first device was updated.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].last.mac, Mac(1));
  EXPECT_EQ(devices[0].last.alias, "大门");
  EXPECT_EQ(devices[0].last.ip, "10.0.0.9");
  EXPECT_EQ(devices[0].last.version, "2.4");
  EXPECT_EQ(devices[0].last.interface, "eth1");
  EXPECT_EQ(devices[0].first_seen_us, first);
  EXPECT_EQ(devices[0].last_seen_us, first + 60 * SECOND);
  EXPECT_EQ(devices[1].last.alias, "门2");
  EXPECT_EQ(devices[1].last_seen_us, first);
}

// Two processes' clocks, or a round written late: an older answer does not undo a newer one, but
// may tell of an earlier first sighting.
TEST(StoreDevices, AnAnswerOlderThanTheStoredOneOnlyMovesTheFirstSightingBack) {
  TempFolder folder;
  ClockedStore s;
  ASSERT_TRUE(s.Open(folder / "fleet.db").ok());
  const std::int64_t later = s.now;
  ASSERT_TRUE(s.store->RecordRound({SeenDevice{Mac(1), "new", "10.0.0.9", "2.4", "eth1"}}).ok());
  // The clock goes back 30 s before the second round, so the round written later holds the older
  // answer. The newer alias, address, version and interface must stay, and first_seen_us alone
  // moves, to later - 30 s.
  s.now -= 30 * SECOND;
  ASSERT_TRUE(s.store->RecordRound({SeenDevice{Mac(1), "old", "10.0.0.2", "2.3", "eth0"}}).ok());
  std::vector<StoredDevice> devices;
  ASSERT_TRUE(s.store->Inventory(&devices).ok());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].last.alias, "new");
  EXPECT_EQ(devices[0].last.ip, "10.0.0.9");
  EXPECT_EQ(devices[0].last.version, "2.4");
  EXPECT_EQ(devices[0].last.interface, "eth1");
  EXPECT_EQ(devices[0].last_seen_us, later);
  EXPECT_EQ(devices[0].first_seen_us, later - 30 * SECOND);
}

// Device texts are data: kept byte for byte (escapes, controls, bytes that are not text, a NUL),
// for whoever shows them to escape.
TEST(StoreDevices, DeviceTextsAreKeptByteForByte) {
  TempFolder folder;
  ClockedStore s;
  ASSERT_TRUE(s.Open(folder / "fleet.db").ok());
  std::vector<SeenDevice> round;
  int k = 0;
  // The same hostile text goes into alias, version and interface, so all three columns are tried.
  // The MACs count up from 1, which lets the result be compared with the round index by index.
  for (const hostile::Name& name : hostile::Names()) {
    round.push_back(SeenDevice{Mac(++k), name.text, "10.0.0." + std::to_string(k), name.text, name.text});
  }
  // The explicit length carries the string past the NUL after its first letter, where a plain
  // const char* would end. The literal has 29 characters, so a length of 30 also takes in its
  // closing NUL, and the alias has to keep a NUL at its very end too.
  const std::string with_nul("a\0b'); DROP TABLE devices; --", 30);
  round.push_back(SeenDevice{Mac(++k), with_nul, "10.0.0.99", "2.3", "eth0"});
  ASSERT_TRUE(s.store->RecordRound(round).ok());
  std::vector<StoredDevice> devices;
  ASSERT_TRUE(s.store->Inventory(&devices).ok());
  ASSERT_EQ(devices.size(), round.size());
  for (std::size_t i = 0; i < round.size(); ++i) {
    EXPECT_TRUE(devices[i].last.alias == round[i].alias) << i;
    EXPECT_TRUE(devices[i].last.version == round[i].version) << i;
    EXPECT_TRUE(devices[i].last.interface == round[i].interface) << i;
  }
}

// --- Snapshots ---

TEST(StoreSnapshots, AReadLikeTheDevicesLastIsKeptOnceWithTheTimeItWasLastConfirmed) {
  TempFolder folder;
  ClockedStore s;
  ASSERT_TRUE(s.Open(folder / "fleet.db").ok());
  const ConfigBlock first = Block("门1", 2);
  const ConfigBlock second = Block("门1", 2, 8080);
  const std::int64_t t0 = s.now;
  // One read after another of the same device, with whether it must add a snapshot. The blocks are
  // held by reference, so first and second have to outlive the table.
  struct Read {
    const char* what;
    const ConfigBlock& block;
    const char* from;
    bool added;
  } reads[] = {
      {"the first read", first, "10.0.0.2", true},
      {"the same again", first, "10.0.0.2", false},
      {"the same once more", first, "10.0.0.2", false},
      {"another port", second, "10.0.0.2", true},
      {"the first block again: like an older one, not like the last", first, "10.0.0.2", true},
      {"the same block from another address", first, "10.0.0.7", true},
  };
  // Holds one id for each read, not for each snapshot: the first three are equal and the other
  // three differ, so ids[3] is the read with port 8080.
  std::vector<SnapshotId> ids;
  for (const Read& read : reads) {
    SnapshotId id = 0;
    bool added = false;
    ASSERT_TRUE(s.store->AddSnapshot(Mac(1), read.from, read.block, &id, &added).ok()) << read.what;
    EXPECT_EQ(added, read.added) << read.what;
    ids.push_back(id);
    // The reads fall at t0, +10, +20, +30, +40 and +50 s. The times checked below all follow from
    // this step.
    s.now += 10 * SECOND;
  }
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ids[0]);
  // A read of another device is not compared with this one's.
  bool added = false;
  // Same address and same block as the last read of Mac(1), so if the comparison left out the MAC,
  // this would count as a repeat. The id is not wanted, and the store takes a null pointer for it.
  ASSERT_TRUE(s.store->AddSnapshot(Mac(2), "10.0.0.7", first, nullptr, &added).ok());
  EXPECT_TRUE(added);

  std::vector<Snapshot> snapshots;
  ASSERT_TRUE(s.store->Snapshots(Mac(1), &snapshots).ok());
  // Six reads less the two repeats. Index 3 is therefore the oldest, read at t0, and index 0 the
  // one read at +50 s.
  ASSERT_EQ(snapshots.size(), 4u);  // newest first
  EXPECT_EQ(snapshots[3].id, ids[0]);
  EXPECT_EQ(snapshots[3].read_us, t0);
  // The last repeat came at +20 s. It moves confirmed_us and leaves read_us at t0.
  EXPECT_EQ(snapshots[3].confirmed_us, t0 + 20 * SECOND);
  EXPECT_EQ(snapshots[2].read_us, t0 + 30 * SECOND);
  EXPECT_EQ(snapshots[0].answered_from, "10.0.0.7");
  // The raw bytes are compared, so the parts of the block that have no decoded column must come
  // back as well.
  EXPECT_EQ(std::memcmp(&snapshots[3].block, &first, sizeof first), 0) << "all 256 bytes";
  EXPECT_EQ(std::memcmp(&snapshots[2].block, &second, sizeof second), 0);
  // A block that ends in zero bytes (kept without them) reads back whole, and like itself.
  ConfigBlock zero_tail = first;
  zero_tail.unused[213] = 0;
  // A byte that is not zero ahead of the zero end: shortening the block has to stop at the last
  // such byte and must not drop zeros between meaningful ones.
  zero_tail.unused[100] = 7;
  SnapshotId tail_id = 0;
  ASSERT_TRUE(s.store->AddSnapshot(Mac(3), "10.0.0.2", zero_tail, &tail_id, &added).ok());
  // The same block again: the shortened stored form has to count as equal to the whole block, or
  // each read of such a device would add a snapshot.
  ASSERT_TRUE(s.store->AddSnapshot(Mac(3), "10.0.0.2", zero_tail, nullptr, &added).ok());
  EXPECT_FALSE(added);
  zero_tail.unused[213] = 1;
  ASSERT_TRUE(s.store->AddSnapshot(Mac(3), "10.0.0.2", zero_tail, nullptr, &added).ok());
  EXPECT_TRUE(added) << "a last byte that is no longer zero";
  // Put back to the first form, because the older of the two snapshots is compared with it below.
  zero_tail.unused[213] = 0;
  std::vector<Snapshot> tails;
  ASSERT_TRUE(s.store->Snapshots(Mac(3), &tails).ok());
  ASSERT_EQ(tails.size(), 2u);
  EXPECT_EQ(tails[1].id, tail_id);
  EXPECT_EQ(std::memcmp(&tails[1].block, &zero_tail, sizeof zero_tail), 0);

  // The snapshot at or before a time: the one read last by then.
  const struct {
    std::int64_t at;
    bool found;
    SnapshotId id;
  } ats[] = {
      {t0 - 1, false, 0},
      {t0, true, ids[0]},
      {t0 + 25 * SECOND, true, ids[0]},  // confirmed at +20 s, the port changed at +30 s
      {t0 + 30 * SECOND, true, ids[3]},
      {t0 + 49 * SECOND, true, ids[4]},
      {std::numeric_limits<std::int64_t>::max(), true, ids[5]},
  };
  for (const auto& at : ats) {
    Snapshot snapshot;
    // Starts as the opposite of what is expected, so a call that leaves it alone fails the check
    // in both directions.
    bool found = !at.found;
    ASSERT_TRUE(s.store->SnapshotAt(Mac(1), at.at, &snapshot, &found).ok());
    EXPECT_EQ(found, at.found) << at.at - t0;
    if (found) {
      EXPECT_EQ(snapshot.id, at.id) << at.at - t0;
    }
  }
  // The decoded fields beside the bytes, for people reading the file with sqlite3.
  EXPECT_EQ(QueryText(folder / "fleet.db", "SELECT alias || ' ' || ip || ':' || port || ' ' || mask || ' ' || "
                                           "gateway || ' ' || mode || ' ' || target_ip || ':' || target_port "
                                           "FROM snapshots WHERE id = " + std::to_string(ids[3])),
            "门1 10.0.0.2:8080 255.255.255.0 10.0.0.1 1 10.0.0.200:9000");
}

// --- Runs and the journal ---

class Journal : public ::testing::Test {
 protected:
  // Each test starts with a new store and one batch run in it. A failed ASSERT here is fatal, so
  // googletest does not go on to the test body.
  void SetUp() override {
    ASSERT_EQ(Said(s.Open(folder / "fleet.db")), "ok");
    ASSERT_TRUE(s.store->StartRun(RunFor("apply", true), &run).ok());
  }

  // Writes an entry in the fixture's run and gives its id. EXPECT is used because the ASSERT
  // macros return without a value and do not compile in a function that returns one.
  EntryId Begin(const MacAddress& mac, const JournalRequest& request, const std::string& ip = "10.0.0.5") {
    EntryId id = 0;
    const StoreStatus status = s.store->BeginEntry(Entry(run, mac, request, ip), &id);
    EXPECT_TRUE(status.ok()) << status.detail;
    return id;
  }
  // A back time of -1 means that none was measured. JournalResult::BACK is the result that is
  // given a real one in these tests.
  void Complete(EntryId id, JournalResult result, const std::string& message = "", double back = -1) {
    const StoreStatus status = s.store->CompleteEntry(id, JournalOutcome{result, back, message});
    EXPECT_TRUE(status.ok()) << status.detail;
  }
  std::vector<JournalEntry> RunEntries() {
    std::vector<JournalEntry> entries;
    EXPECT_TRUE(s.store->RunEntries(run, &entries).ok());
    return entries;
  }

  // Declared before s and so destroyed after it: the store is closed before its folder object
  // goes.
  TempFolder folder;
  ClockedStore s;
  RunId run = 0;
};

TEST_F(Journal, AnEntryIsUnknownFromBeforeItsRequestLeavesUntilItsOutcomeIsWritten) {
  const std::int64_t sent = s.now;
  const EntryId id = Begin(Mac(1), ConfigRequest(Block("a", 2), Block("b", 2)));
  std::vector<JournalEntry> entries = RunEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome.result, JournalResult::UNKNOWN);
  EXPECT_EQ(entries[0].time_us, sent);
  // Zero stands for an entry that has no outcome yet.
  EXPECT_EQ(entries[0].completed_us, 0);
  // Login, host and front end are read back with the entry itself, and the front end is the one
  // FindRun reports for a batch run.
  EXPECT_EQ(entries[0].origin.login, "installer");
  EXPECT_EQ(entries[0].origin.host, "laptop-7");
  EXPECT_EQ(entries[0].origin.front_end, FrontEnd::BATCH_WINDOW);

  // Acknowledged, then read back: the last outcome written stands, with its time.
  const struct {
    // The order is not one a real request would go through: NOT_SENT follows BACK and FAILED. The
    // store takes any outcome after any other and does not rank them.
    JournalOutcome outcome;
  } steps[] = {
      {{JournalResult::ACKNOWLEDGED, -1, ""}},
      {{JournalResult::VERIFIED, -1, ""}},
      {{JournalResult::BACK, 12.5, ""}},
      {{JournalResult::FAILED, -1, "read back differs: ip"}},
      {{JournalResult::NOT_SENT, -1, ""}},
  };
  for (const auto& step : steps) {
    // The clock moves before each outcome, so a completed_us left over from the step before would
    // show. time_us has to stay at the time of the entry itself.
    s.now += SECOND;
    ASSERT_TRUE(s.store->CompleteEntry(id, step.outcome).ok());
    entries = RunEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].outcome.result, step.outcome.result);
    // After BACK with 12.5 s comes FAILED with -1: the old back time has to be cleared, not kept
    // because the new outcome has none. The message goes the same way one step later.
    EXPECT_EQ(entries[0].outcome.back_seconds, step.outcome.back_seconds);
    EXPECT_EQ(entries[0].outcome.message, step.outcome.message);
    EXPECT_EQ(entries[0].completed_us, s.now);
    EXPECT_EQ(entries[0].time_us, sent);
  }
}

TEST_F(Journal, EachActionKeepsWhatWasAskedOfIt) {
  ConfigBlock before = Block("旧名", 2, 8000);
  ConfigBlock after = Block("旧名", 2, 8080);
  after.netmask[2] = 0;  // mask and port: stored by name, returned in show order (port first)
  const std::string page = "<html>abc</html>";
  const MacAddress old_unit = Mac(9);
  const struct {
    JournalRequest request;
  } requests[] = {
      {ConfigRequest(before, after)}, {UriRequest("http://10.0.0.200:9000/cards?door=1&x='y'")},
      {PasswordRequest()},           {FilesRequest(page)},
      {RebootRequest()},             {EraseRequest()},
      {RestoreRequest(after, before, 0)},
      {ReplaceRequest(Block("", 2), before, old_unit)},
  };
  // Written in table order for one device, so entry i must match request i in all the checks
  // below.
  for (const auto& r : requests) Begin(Mac(1), r.request);
  const std::vector<JournalEntry> entries = RunEntries();
  ASSERT_EQ(entries.size(), sizeof requests / sizeof requests[0]);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].request.action, requests[i].request.action) << i;
  }
  const JournalRequest& config = entries[0].request;
  // Only the two fields that differ are recorded. Alias and address are equal in both blocks and
  // leave no change behind.
  ASSERT_EQ(config.changes.size(), 2u);
  EXPECT_EQ(config.changes[0].field, ConfigField::PORT);
  EXPECT_EQ(config.changes[0].from, "8000");
  EXPECT_EQ(config.changes[0].to, "8080");
  EXPECT_EQ(config.changes[1].field, ConfigField::MASK);
  EXPECT_EQ(config.changes[1].from, "255.255.255.0");
  EXPECT_EQ(config.changes[1].to, "255.255.0.0");
  EXPECT_EQ(entries[1].request.uri, "http://10.0.0.200:9000/cards?door=1&x='y'");
  EXPECT_TRUE(entries[2].request.changes.empty());
  EXPECT_EQ(entries[2].request.uri, "");
  // "<html>" is 6 bytes, "abc" 3 and "</html>" 7. An entry is checked for the size and the digest
  // of the page, which is enough to tell which page was sent.
  EXPECT_EQ(entries[3].request.page_bytes, 16);
  // sha256sum of the page, worked out apart from the program.
  EXPECT_EQ(entries[3].request.page_sha256, "b85ab20056789d77e47addaa5c8da24543100b24d0e3395418275cf63c7b0bc9");
  EXPECT_TRUE(entries[4].request.changes.empty());
  EXPECT_EQ(entries[6].request.changes.size(), 2u);
  // The restore goes from after to before, so its port change runs from 8080 back to 8000, the
  // reverse of the config entry above.
  EXPECT_EQ(entries[6].request.changes[0].from, "8080");
  const JournalRequest& replace = entries[7].request;
  EXPECT_TRUE(replace.has_counterpart);
  // The entry stands under the new unit, Mac(1), and the counterpart names the unit it replaces.
  EXPECT_EQ(replace.counterpart, old_unit);
  // The blank block and the old unit's block were built alike but for the name, so the alias is
  // the one change.
  ASSERT_EQ(replace.changes.size(), 1u);
  EXPECT_EQ(replace.changes[0].field, ConfigField::ALIAS);
  EXPECT_EQ(replace.changes[0].to, "旧名");
}

TEST_F(Journal, ARestoreNamesTheSnapshotItWroteBack) {
  SnapshotId snapshot = 0;
  ASSERT_TRUE(s.store->AddSnapshot(Mac(1), "10.0.0.2", Block("a", 2), &snapshot).ok());
  Begin(Mac(1), RestoreRequest(Block("b", 2), Block("a", 2), snapshot));
  EXPECT_EQ(RunEntries()[0].request.snapshot, snapshot);
  // A snapshot the store does not hold is refused, and nothing is written.
  EntryId id = 0;
  // The new store holds a single snapshot, so snapshot + 7 cannot be one of its ids.
  EXPECT_EQ(Said(s.store->BeginEntry(Entry(run, Mac(1), RestoreRequest(Block("b", 2), Block("a", 2), snapshot + 7)),
                                     &id)),
            "invalid");
  EXPECT_EQ(RunEntries().size(), 1u);
}

// Whatever a careless caller leaves in a password request, the store keeps only the fact.
TEST_F(Journal, NoPasswordReachesTheFileInAnyForm) {
  const std::string password = "门禁-Secret-9271";
  // Every other text field and the changes are then filled with the password, and page_bytes with
  // a number, so each must come back empty or zero.
  JournalRequest request = PasswordRequest();
  request.uri = password;
  request.changes.push_back(RecordedChange{ConfigField::ALIAS, password, password});
  request.page_sha256 = password;
  request.page_bytes = 12345;
  const EntryId id = Begin(Mac(1), request);
  Complete(id, JournalResult::VERIFIED);
  const std::vector<JournalEntry> entries = RunEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].request.action, JournalAction::PASSWORD);
  EXPECT_TRUE(entries[0].request.changes.empty());
  EXPECT_EQ(entries[0].request.uri, "");
  EXPECT_EQ(entries[0].request.page_sha256, "");
  EXPECT_EQ(entries[0].request.page_bytes, 0);

  const std::string gb18030 = ToGb18030(password.c_str());
  // The Chinese characters make the two encodings differ. Were they equal, the second search below
  // would only repeat the first.
  ASSERT_NE(gb18030, password);
  const std::string path = folder / "fleet.db";
  for (const char* when : {"while it is open", "once it is closed"}) {
    const std::string bytes = FileBytes(path);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(password), std::string::npos) << "UTF-8, " << when;
    EXPECT_EQ(bytes.find(gb18030), std::string::npos) << "GB18030, " << when;
    // The ASCII part has the same bytes in UTF-8 and GB18030. This finds the password even where
    // its Chinese part was stored in some other form.
    EXPECT_EQ(bytes.find("Secret-9271"), std::string::npos) << when;
    // The first pass closes the store here, and the second searches what closing left behind.
    // Resetting the empty pointer at the end of that pass does nothing.
    s.store.reset();
  }
  // The schema itself refuses what the store would not write: a URI is a URI entry's alone.
  EXPECT_FALSE(ExecuteOn(path, "INSERT INTO journal(run, time_us, mac, ip, action, uri) VALUES(1, 0, 1, '', "
                               "'password', 'secret')"));
  // The same insert but for the action and the text of the URI. That it succeeds shows the one
  // before was refused for its action and not for a column left out.
  EXPECT_TRUE(ExecuteOn(path, "INSERT INTO journal(run, time_us, mac, ip, action, uri) VALUES(1, 0, 1, '', "
                              "'uri', 'http://x')"));
}

TEST_F(Journal, AnUnknownRunOrEntryIsRefused) {
  EntryId id = 0;
  EXPECT_EQ(Said(s.store->BeginEntry(Entry(run + 1, Mac(1), RebootRequest()), &id)), "invalid");
  EXPECT_EQ(Said(s.store->CompleteEntry(12345, JournalOutcome{JournalResult::VERIFIED, -1, ""})), "invalid");
  EXPECT_EQ(Said(s.store->EndRun(run + 1)), "invalid");
  EXPECT_TRUE(RunEntries().empty());
}

TEST_F(Journal, ARunNamesItsDevicesInItsOrderAndHowEachEnded) {
  RunDevice first;
  first.position = 0;
  first.mac = Mac(7);
  first.ip = "10.0.0.7";
  first.version = "V2.3";
  RunDevice second;
  second.position = 1;
  second.mac = Mac(3);  // not found: no address
  // Mac(7) is put before Mac(3) on purpose: the order read back must be that of position, not of
  // the address.
  ASSERT_TRUE(s.store->AddRunDevices(run, {first, second}).ok());
  SnapshotId snapshot = 0;
  ASSERT_TRUE(s.store->AddSnapshot(Mac(7), "10.0.0.7", Block("门7", 7), &snapshot).ok());
  s.now += SECOND;
  // Ending a device goes by its position in the run. The copy of first keeps position 0, so the
  // other device must stay UNKNOWN.
  RunDevice failed = first;
  failed.end = DeviceEnd::FAILED;
  failed.message = "not back within 60 s";
  failed.snapshot = snapshot;
  ASSERT_TRUE(s.store->EndRunDevices(run, {failed}).ok());

  std::vector<RunDevice> devices;
  ASSERT_TRUE(s.store->RunDevices(run, &devices).ok());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].mac, Mac(7));
  EXPECT_EQ(devices[0].version, "V2.3");
  EXPECT_EQ(devices[0].end, DeviceEnd::FAILED);
  EXPECT_EQ(devices[0].message, "not back within 60 s");
  EXPECT_EQ(devices[0].snapshot, snapshot);
  EXPECT_EQ(devices[0].ended_us, s.now);
  EXPECT_EQ(devices[1].mac, Mac(3));
  EXPECT_EQ(devices[1].ip, "");
  EXPECT_EQ(devices[1].end, DeviceEnd::UNKNOWN) << "not ended yet";
  EXPECT_EQ(devices[1].ended_us, 0);

  // The last end written stands; a message and a snapshot it does not give are gone.
  RunDevice done = first;
  done.end = DeviceEnd::DONE;
  ASSERT_TRUE(s.store->EndRunDevices(run, {done}).ok());
  ASSERT_TRUE(s.store->RunDevices(run, &devices).ok());
  EXPECT_EQ(devices[0].end, DeviceEnd::DONE);
  EXPECT_EQ(devices[0].message, "");
  EXPECT_EQ(devices[0].snapshot, 0);

  // A position or a run that is not there is refused, and nothing of the call is kept.
  RunDevice absent = second;
  absent.position = 2;
  RunDevice reached = second;
  reached.end = DeviceEnd::NOT_REACHED;
  // The valid device comes first and the missing position 2 second. The call has to undo what it
  // already did for position 1, which is read back as UNKNOWN below.
  EXPECT_EQ(Said(s.store->EndRunDevices(run, {reached, absent})), "invalid");
  EXPECT_EQ(Said(s.store->AddRunDevices(run + 1, {first})), "invalid");
  EXPECT_EQ(Said(s.store->AddRunDevices(run, {first})), "invalid") << "a position twice";
  ASSERT_TRUE(s.store->RunDevices(run, &devices).ok());
  EXPECT_EQ(devices[1].end, DeviceEnd::UNKNOWN);
  EXPECT_EQ(devices.size(), 2u);

  Snapshot read;
  bool found = false;
  ASSERT_TRUE(s.store->SnapshotById(snapshot, &read, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(read.answered_from, "10.0.0.7");
  // An id that does not exist is not an error: the call succeeds and says so through found.
  ASSERT_TRUE(s.store->SnapshotById(snapshot + 1, &read, &found).ok());
  EXPECT_FALSE(found);
}

TEST_F(Journal, TheRunsOfAPeriodAreThoseStartedInItOldestFirst) {
  const std::int64_t t0 = s.now;  // the fixture's run
  RunId later = 0;
  RunId last = 0;
  s.now += 10 * SECOND;
  ASSERT_TRUE(s.store->StartRun(RunFor("set"), &later).ok());
  s.now += 10 * SECOND;
  ASSERT_TRUE(s.store->StartRun(RunFor("apply", true), &last).ok());
  const struct {
    // since belongs to the period and until does not. The run started exactly at t0 + 10 s is
    // therefore missing from the period ending there, and an end of t0 + 20 s + 1 µs is needed to
    // take in the run started at t0 + 20 s.
    std::int64_t since, until;
    std::vector<RunId> runs;
  } periods[] = {
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), {run, later, last}},
      {t0, t0 + 10 * SECOND, {run}},  // the end is not in it
      {t0 + 1, t0 + 20 * SECOND + 1, {later, last}},
      {t0 + 21 * SECOND, std::numeric_limits<std::int64_t>::max(), {}},
  };
  for (const auto& period : periods) {
    std::vector<StoredRun> runs;
    ASSERT_TRUE(s.store->Runs(period.since, period.until, &runs).ok());
    std::vector<RunId> ids;
    for (const StoredRun& r : runs) ids.push_back(r.id);
    EXPECT_EQ(ids, period.runs) << period.since - t0;
  }
}

TEST_F(Journal, TheLastRunIsTheLastStartedAndTheLastBatchTheLastOfThose) {
  StoredRun found_run;
  bool found = false;
  s.now += SECOND;
  // Started after the fixture's run and not a batch. The last run and the last batch are now
  // different runs, and mixing them up would show.
  RunId single = 0;
  ASSERT_TRUE(s.store->StartRun(RunFor("set"), &single).ok());
  ASSERT_TRUE(s.store->LastRun(false, &found_run, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(found_run.id, single);
  EXPECT_EQ(found_run.start.command, "set");
  EXPECT_FALSE(found_run.start.batch);
  // The flag true limits the search to batches, so the newer single run is passed over and the
  // older batch is found.
  ASSERT_TRUE(s.store->LastRun(true, &found_run, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(found_run.id, run);
  EXPECT_EQ(found_run.start.command, "apply");
  EXPECT_EQ(found_run.ended_us, 0) << "still running";
  s.now += SECOND;
  ASSERT_TRUE(s.store->EndRun(run).ok());
  ASSERT_TRUE(s.store->FindRun(run, &found_run, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(found_run.ended_us, s.now);
  // The clock moved one second twice since the fixture started this run. Ending the run must not
  // change its start.
  EXPECT_EQ(found_run.started_us, s.now - 2 * SECOND);
  EXPECT_EQ(found_run.start.origin.front_end, FrontEnd::BATCH_WINDOW);
  ASSERT_TRUE(s.store->FindRun(single + 1, &found_run, &found).ok());
  EXPECT_FALSE(found);

  TempFolder other;
  ClockedStore empty;
  ASSERT_TRUE(empty.Open(other / "fleet.db").ok());
  // Set to true first, so that LastRun on a store without runs has to clear it.
  found = true;
  ASSERT_TRUE(empty.store->LastRun(false, &found_run, &found).ok());
  EXPECT_FALSE(found);
}

TEST_F(Journal, TheLastUriIsTheLastOneTheDeviceTook) {
  std::string uri;
  bool found = true;
  ASSERT_TRUE(s.store->LastUri(Mac(1), &uri, &found).ok());
  EXPECT_FALSE(found);
  // Written one second apart in this order. ACKNOWLEDGED already counts as taken, so /2 replaces
  // /1, and the three newer ones for this device do not count.
  const struct {
    MacAddress mac;
    const char* uri;
    JournalResult result;
  } writes[] = {
      {Mac(1), "http://a/1", JournalResult::VERIFIED},
      {Mac(1), "http://a/2", JournalResult::ACKNOWLEDGED},
      {Mac(1), "http://a/3", JournalResult::FAILED},    // refused: the device kept /2
      {Mac(1), "http://a/4", JournalResult::UNKNOWN},   // never answered
      {Mac(1), "http://a/5", JournalResult::NOT_SENT},
      {Mac(2), "http://b/1", JournalResult::VERIFIED},  // another device's
  };
  for (const auto& w : writes) {
    s.now += SECOND;
    const EntryId id = Begin(w.mac, UriRequest(w.uri));
    // An UNKNOWN result is made by leaving the entry without an outcome, as when the program stops
    // between sending and hearing the answer.
    if (w.result != JournalResult::UNKNOWN) Complete(id, w.result);
  }
  s.now += SECOND;
  // A newer entry that succeeded but is no URI entry, so the query has to look at the action as
  // well as at the result.
  Complete(Begin(Mac(1), RebootRequest()), JournalResult::BACK, "", 9);
  ASSERT_TRUE(s.store->LastUri(Mac(1), &uri, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(uri, "http://a/2");
}

TEST_F(Journal, TheInventoryTellsEachDevicesLastSnapshotAndLastChange) {
  ASSERT_TRUE(s.store->RecordRound({SeenDevice{Mac(1), "a", "10.0.0.2", "2.3", "eth0"},
                                    SeenDevice{Mac(2), "b", "10.0.0.3", "2.3", "eth0"}})
                  .ok());
  const std::int64_t t0 = s.now;
  ASSERT_TRUE(s.store->AddSnapshot(Mac(1), "10.0.0.2", Block("a", 2)).ok());
  s.now = t0 + 5 * SECOND;
  // An equal read adds no snapshot but confirms the first, so the inventory is to tell +5 s, the
  // time of the confirmation, and not t0.
  ASSERT_TRUE(s.store->AddSnapshot(Mac(1), "10.0.0.2", Block("a", 2)).ok());  // confirmed
  s.now = t0 + 10 * SECOND;
  Complete(Begin(Mac(1), UriRequest("http://x")), JournalResult::VERIFIED);
  s.now = t0 + 20 * SECOND;
  Begin(Mac(1), RebootRequest());  // outcome unknown: it may have rebooted
  s.now = t0 + 30 * SECOND;
  Complete(Begin(Mac(1), ConfigRequest(Block("a", 2), Block("c", 2))), JournalResult::FAILED, "refused");
  s.now = t0 + 40 * SECOND;
  Complete(Begin(Mac(1), EraseRequest()), JournalResult::NOT_SENT);
  std::vector<StoredDevice> devices;
  ASSERT_TRUE(s.store->Inventory(&devices).ok());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].last_snapshot_us, t0 + 5 * SECOND);
  // Of the entries at +10, +20, +30 and +40 s, the last two failed or were not sent and changed
  // nothing. The unknown one at +20 s counts, since the request may have been carried out.
  EXPECT_EQ(devices[0].last_change_us, t0 + 20 * SECOND);
  // The second device has no snapshot and no entry, and zero stands for both.
  EXPECT_EQ(devices[1].last_snapshot_us, 0);
  EXPECT_EQ(devices[1].last_change_us, 0);
}

// --- History ---

// Entries of three devices at 10 s steps; two of them written at the same microsecond.
class History : public Journal {
 protected:
  // The base SetUp has to come first: it opens the store and starts the run that Begin writes
  // into. The clock does not move by itself, so t0 is also the start of that run.
  void SetUp() override {
    Journal::SetUp();
    t0 = s.now;
    const struct {
      int device;
      std::int64_t at_s;
      const char* ip;
    } writes[] = {
        {1, 0, "e0"}, {2, 10, "e1"}, {1, 20, "e2"}, {3, 30, "e3"}, {1, 30, "e4"}, {2, 40, "e5"}, {1, 50, "e6"},
    };
    for (const auto& w : writes) {
      s.now = t0 + w.at_s * SECOND;
      Begin(Mac(w.device), RebootRequest(), w.ip);  // the address names the entry
    }
  }
  // Joins the addresses with spaces in the order returned, so one string checks both which entries
  // came and their order. No entries give an empty string.
  std::string Names(const HistoryQuery& query) {
    std::vector<JournalEntry> entries;
    const StoreStatus status = s.store->History(query, &entries);
    EXPECT_TRUE(status.ok()) << status.detail;
    std::string names;
    for (const JournalEntry& entry : entries) names += (names.empty() ? "" : " ") + entry.ip;
    return names;
  }
  // Device 0 leaves the query open to all devices. A negative bound leaves the query's own default
  // in place, while 0 is a real bound at t0. A limit of 0 means no limit.
  HistoryQuery Query(int device, std::int64_t since_s, std::int64_t until_s, std::size_t limit = 0) {
    HistoryQuery query;
    query.one_device = device != 0;
    if (device != 0) query.mac = Mac(device);
    if (since_s >= 0) query.since_us = t0 + since_s * SECOND;
    if (until_s >= 0) query.until_us = t0 + until_s * SECOND;
    query.limit = limit;
    return query;
  }

  std::int64_t t0 = 0;
};

TEST_F(History, NewestFirstOfOneDeviceOrAllFromSinceUpToUntil) {
  // e3 and e4 carry the same time, and the one written later, e4, is to come first. The limit
  // counts after the other conditions: device 1 before +50 s has e4, e2 and e0, and a limit of 2
  // leaves "e4 e2".
  const struct {
    const char* what;
    int device;  // 0: all
    std::int64_t since_s, until_s;  // -1: open
    std::size_t limit;
    const char* entries;
  } cases[] = {
      {"everything", 0, -1, -1, 0, "e6 e5 e4 e3 e2 e1 e0"},
      {"one device", 1, -1, -1, 0, "e6 e4 e2 e0"},
      {"another", 2, -1, -1, 0, "e5 e1"},
      {"a device without entries", 7, -1, -1, 0, ""},
      {"since is included, until is not", 0, 10, 40, 0, "e4 e3 e2 e1"},
      {"one device between two times", 1, 20, 50, 0, "e4 e2"},
      {"an empty span", 0, 30, 30, 0, ""},
      {"since only", 1, 30, -1, 0, "e6 e4"},
      {"until only", 1, -1, 21, 0, "e2 e0"},
      {"the newest few", 0, -1, -1, 3, "e6 e5 e4"},
      {"the newest few of a device in a span", 1, -1, 50, 2, "e4 e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(Query(c.device, c.since_s, c.until_s, c.limit)), c.entries) << c.what;
}

// The command line's --since and --until as they reach the query: a date is the whole day.
TEST_F(History, ADateForUntilIncludesThatWholeDay) {
  // A date names a day in the local time zone, so the zone is fixed to UTC for this test, where t0
  // falls on midnight.
  TimeZone utc("UTC0");
  // t0 is 2025-06-01T00:00:00Z.
  const struct {
    // The four times lie one microsecond on either side of the two midnights. 86400 s is the whole
    // day, so t0 + 86400 * SECOND already belongs to the next one.
    std::int64_t at_us;
    const char* ip;
  } around[] = {
      {t0 - 1, "before"}, {t0, "first"}, {t0 + 86400 * SECOND - 1, "last"}, {t0 + 86400 * SECOND, "after"},
  };
  for (const auto& a : around) {
    s.now = a.at_us;
    // The fixture writes nothing for Mac(5), so the query sees these four entries alone.
    Begin(Mac(5), RebootRequest(), a.ip);
  }
  TimeSpan since;
  TimeSpan until;
  ASSERT_TRUE(ParseTimeText("2025-06-01", &since));
  ASSERT_TRUE(ParseTimeText("2025-06-01", &until));
  HistoryQuery query;
  query.one_device = true;
  query.mac = Mac(5);
  query.since_us = since.begin_us;
  // Both bounds come from the same date text: since takes the beginning of its span and until the
  // end. The end is the next midnight and until is not included, so "last" is in and "after" is
  // out.
  query.until_us = until.end_us;
  EXPECT_EQ(Names(query), "last first");
}

}  // namespace
