// SPDX-License-Identifier: GPL-3.0-or-later
// The fleet's memory: one SQLite file that the window, command lines and the watcher write at once
// (WAL, a busy time-out, every write in one short transaction), holding every device ever seen,
// every configuration read, the journal of every request that changes a device, and the runs those
// requests belong to. The schema and what each table keeps: store/store_schema.cpp.
//
// Every call says what came of it as a StoreStatus; none throws. A journal entry is written (and
// committed) before its request leaves, and completed after, so a process that dies in between
// leaves it as sent with the outcome unknown.
//
// Durability: WAL with synchronous=NORMAL, every call its own transaction. A commit reaches the
// operating system before the call returns, so a crash or kill of the process loses nothing; a power
// cut may lose the last commits since the last checkpoint, never the file's consistency. The disk is
// waited for only when the WAL is copied into the file (once 1000 pages were written, about 2 MiB),
// never at a commit nor at a close: waiting at every entry (synchronous=FULL) would cost a journal
// entry a disk flush. So the store is three files (fleet.db, fleet.db-wal, fleet.db-shm): a copy of
// fleet.db alone may miss the latest pages; copy it with SQLite (sqlite3 fleet.db ".backup FILE").
//
// Device texts (aliases, versions, interface names) are kept as they came, byte for byte: whoever
// shows them escapes them.
//
// Threads: any thread; calls are taken one at a time. Never use a store in a process forked after
// it was opened: open another there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/addresses.h"
#include "config/config_block.h"
#include "store/journal.h"
#include "store/store_status.h"

// The schema this program writes and reads (PRAGMA user_version).
constexpr int STORE_SCHEMA_VERSION = 2;

enum class StoreAccess {
  WRITE,  // create what is missing (folders 0700, the file 0600), migrate an older schema
  READ,   // change nothing: no file is ABSENT, an older schema OLDER_SCHEMA
};

struct StoreOptions {
  // How long a call waits for other processes' transactions before it gives up with BUSY.
  int busy_timeout_ms = 5000;
  // Microseconds since 1970 (UTC) for every time the store writes; the realtime clock by default.
  std::function<std::int64_t()> clock;
};

// A device as a search answer described it.
struct SeenDevice {
  MacAddress mac{};
  std::string alias;      // UTF-8, or the bytes the device sent when they were not text
  std::string ip;
  std::string version;
  std::string interface;  // the interface its answer came in on
};

// A device of the inventory.
struct StoredDevice {
  SeenDevice last;  // as it answered last
  std::int64_t first_seen_us = 0;
  std::int64_t last_seen_us = 0;
  std::int64_t last_snapshot_us = 0;  // when its configuration was last read; 0: never
  // When the last request that may have changed it was made (any entry but a failed or unsent one);
  // 0: never.
  std::int64_t last_change_us = 0;
};

// A configuration read: reads identical to the one before (same block, same address) are kept once,
// with the time the last of them was made.
struct Snapshot {
  SnapshotId id = 0;
  MacAddress mac{};
  std::string answered_from;  // the address the device answered from
  ConfigBlock block{};        // the 256 bytes as read
  std::int64_t read_us = 0;       // first read
  std::int64_t confirmed_us = 0;  // last read identical to it
};

// A journal entry about to be written.
struct JournalStart {
  RunId run = 0;
  MacAddress mac{};
  std::string ip;  // the address the request goes to
  JournalRequest request;
};

// Which journal entries a history holds: of one device or all, at or after `since_us` and before
// `until_us` (TimeSpan's begin of --since and end of --until), at most `limit` (0: all).
struct HistoryQuery {
  bool one_device = false;
  MacAddress mac{};
  std::int64_t since_us = std::numeric_limits<std::int64_t>::min();
  std::int64_t until_us = std::numeric_limits<std::int64_t>::max();
  std::size_t limit = 0;
};

struct StoreConnection;

class FleetStore {
 public:
  // Opens the store at `path` (see store/store_path.h). On success *store holds it.
  static StoreStatus Open(const std::string& path, StoreAccess access, std::unique_ptr<FleetStore>* store,
                          StoreOptions options = StoreOptions());
  ~FleetStore();
  FleetStore(const FleetStore&) = delete;
  FleetStore& operator=(const FleetStore&) = delete;

  // Devices. One search round's answers, in one transaction: each device's alias, address, version
  // and interface as it answered (unless the store has a later answer already), its first time seen
  // kept.
  StoreStatus RecordRound(const std::vector<SeenDevice>& devices);

  // Snapshots. A configuration read from `mac`, which answered from `answered_from`. *id (when
  // given): the snapshot that holds it; *added: whether it differs from the device's last one.
  StoreStatus AddSnapshot(const MacAddress& mac, const std::string& answered_from, const ConfigBlock& block,
                          SnapshotId* id = nullptr, bool* added = nullptr);

  // Runs and the journal. A run is started before its first entry and ended after its last.
  StoreStatus StartRun(const RunStart& run, RunId* id);
  StoreStatus EndRun(RunId run);
  // Written before the request's first datagram leaves: the entry's outcome is UNKNOWN until
  // CompleteEntry. INVALID when the run does not exist.
  StoreStatus BeginEntry(const JournalStart& start, EntryId* id);
  // The entry's outcome so far; the last one written stands (acknowledged, then verified).
  StoreStatus CompleteEntry(EntryId entry, const JournalOutcome& outcome);

  // The devices a run of a plan is about, in its order, written before anything is read from them
  // (one transaction; positions, MACs, addresses and versions). INVALID when the run does not exist.
  StoreStatus AddRunDevices(RunId run, const std::vector<RunDevice>& devices);
  // How devices of the run ended: each one's end, message and snapshot, by its position, in one
  // transaction; the last end written stands. INVALID for a position the run does not have.
  StoreStatus EndRunDevices(RunId run, const std::vector<RunDevice>& ends);

  // Queries.
  // Every device ever seen, by MAC.
  StoreStatus Inventory(std::vector<StoredDevice>* devices);
  // Journal entries, newest first (of one microsecond, the last written first).
  StoreStatus History(const HistoryQuery& query, std::vector<JournalEntry>* entries);
  // The entries of a run, in the order they were written.
  StoreStatus RunEntries(RunId run, std::vector<JournalEntry>* entries);
  // The last run started (of batches only, with `batch_only`); *found false when there is none.
  StoreStatus LastRun(bool batch_only, StoredRun* run, bool* found);
  StoreStatus FindRun(RunId id, StoredRun* run, bool* found);
  // Runs started at or after `since_us` and before `until_us`, oldest first.
  StoreStatus Runs(std::int64_t since_us, std::int64_t until_us, std::vector<StoredRun>* runs);
  // The devices of a run, in its order; none for a run that planned none (one command on one
  // device), or that was made before the store kept them.
  StoreStatus RunDevices(RunId run, std::vector<RunDevice>* devices);
  // The last snapshot of `mac` read at or before `at_us`.
  StoreStatus SnapshotAt(const MacAddress& mac, std::int64_t at_us, Snapshot* snapshot, bool* found);
  StoreStatus SnapshotById(SnapshotId id, Snapshot* snapshot, bool* found);
  // Every snapshot of `mac`, newest first.
  StoreStatus Snapshots(const MacAddress& mac, std::vector<Snapshot>* snapshots);
  // The URI last written to `mac` that the device acknowledged.
  StoreStatus LastUri(const MacAddress& mac, std::string* uri, bool* found);

 private:
  // The statements of one write.
  using WriteWork = std::function<StoreStatus(StoreConnection&)>;

  explicit FleetStore(std::unique_ptr<StoreConnection> connection);
  std::int64_t Now() const;
  // Runs `work` in a write transaction of its own, committed before it returns.
  StoreStatus Write(const WriteWork& work);

  std::mutex mutex_;  // one call at a time: the connection's statements are shared
  std::unique_ptr<StoreConnection> connection_;
};
