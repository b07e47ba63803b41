// SPDX-License-Identifier: GPL-3.0-or-later
#include "store/fleet_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "store/sqlite_statement.h"
#include "store/store_schema.h"
#include "store/store_time.h"

namespace {

// The WAL is cut back to this after a checkpoint, so one large batch does not leave it large.
constexpr const char* CONNECTION_SETTINGS =
    "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA journal_size_limit = 4194304;";

StoreError ErrorOfErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return StoreError::READ_ONLY;
    case ENOSPC:
    case EDQUOT:
      return StoreError::FULL;
    default:
      return StoreError::CANNOT_OPEN;
  }
}

StoreStatus SystemFailure(int error, const std::string& what) {
  StoreStatus status;
  status.error = ErrorOfErrno(error);
  status.system_errno = error;
  status.detail = what + ": " + std::strerror(error);
  return status;
}

// What SQLite's result `code` (extended) means here; the connection's message and errno with it.
StoreStatus Failure(sqlite3* db, int code) {
  StoreStatus status;
  status.sqlite_code = code;
  status.system_errno = db != nullptr ? sqlite3_system_errno(db) : 0;
  status.detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  switch (code & 0xff) {
    case SQLITE_NOTADB: status.error = StoreError::NOT_A_DATABASE; break;
    case SQLITE_CORRUPT: status.error = StoreError::CORRUPT; break;
    case SQLITE_READONLY: status.error = StoreError::READ_ONLY; break;
    case SQLITE_FULL: status.error = StoreError::FULL; break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: status.error = StoreError::BUSY; break;
    case SQLITE_CONSTRAINT: status.error = StoreError::INVALID; break;
    case SQLITE_CANTOPEN:
      status.error = status.system_errno != 0 ? ErrorOfErrno(status.system_errno) : StoreError::CANNOT_OPEN;
      break;
    case SQLITE_IOERR:
      status.error = status.system_errno == ENOSPC || status.system_errno == EDQUOT ? StoreError::FULL : StoreError::FAILED;
      break;
    default: status.error = StoreError::FAILED; break;
  }
  return status;
}

StoreStatus Invalid(const char* what) {
  StoreStatus status;
  status.error = StoreError::INVALID;
  status.detail = what;
  return status;
}

// Every folder of `folder` that does not exist yet, made 0700 whatever the umask.
StoreStatus MakeFolders(const std::string& folder) {
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string prefix = folder.substr(0, end);
    struct stat info {};
    if (!prefix.empty() && stat(prefix.c_str(), &info) != 0) {
      if (errno != ENOENT) return SystemFailure(errno, prefix);
      if (mkdir(prefix.c_str(), 0700) == 0) {
        if (chmod(prefix.c_str(), 0700) != 0) return SystemFailure(errno, prefix);
      } else if (errno != EEXIST) {  // made meanwhile by another process: it is that one's to set
        return SystemFailure(errno, prefix);
      }
    }
    if (end == std::string::npos) return StoreStatus();
  }
}

// A file: URI naming `path` for SQLite, every byte but the unreserved ones %-escaped.
std::string FileUri(const std::string& path, const char* query) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += HEX[c >> 4];
      uri += HEX[c & 15];
    }
  }
  return uri + "?" + query;
}

std::int64_t MacValue(const MacAddress& mac) {
  std::int64_t value = 0;
  for (std::uint8_t octet : mac) value = value << 8 | octet;
  return value;
}

MacAddress MacOf(std::int64_t value) {
  MacAddress mac{};
  for (int i = 5; i >= 0; --i) {
    mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  return mac;
}

// The columns every journal query selects, in the order ReadEntry takes them.
#define ENTRY_COLUMNS                                                                                        \
  "SELECT j.id, j.run, j.time_us, j.completed_us, j.mac, j.ip, j.action, j.uri, j.page_bytes, j.page_sha256, " \
  "j.snapshot, j.counterpart, j.outcome, j.back_seconds, j.message, r.login, r.host, r.front_end "           \
  "FROM journal j JOIN runs r ON r.id = j.run "
#define RUN_COLUMNS "SELECT id, started_us, ended_us, login, host, front_end, command, batch FROM runs "
#define SNAPSHOT_COLUMNS "SELECT id, mac, answered_from, block, read_us, confirmed_us FROM snapshots "

}  // namespace

struct StoreConnection {
  // The connection, closed once every statement of it is finalized: declared before them, it is
  // destroyed after them.
  struct Database {
    ~Database() { sqlite3_close(handle); }
    sqlite3* handle = nullptr;
  };

  // Prepares `sql` into a statement of the connection; false on the first failure (kept in *status).
  bool Prepare(Statement& statement, const char* sql, StoreStatus* status) {
    const int code = statement.Prepare(db(), sql);
    if (code != SQLITE_OK) {
      *status = Failure(db(), code);
      return false;
    }
    return true;
  }

  // What every write needs, the migration first.
  StoreStatus PrepareTransactions() {
    StoreStatus status;
    const bool prepared = Prepare(begin, "BEGIN IMMEDIATE", &status) && Prepare(commit, "COMMIT", &status) &&
                          Prepare(rollback, "ROLLBACK", &status);
    return prepared ? StoreStatus() : status;
  }

  // The statements on the tables, once the schema is this program's.
  StoreStatus PrepareTables() {
    StoreStatus status;
    const bool prepared =
        Prepare(upsert_device,
                "INSERT INTO devices(mac, alias, ip, version, interface, first_seen_us, last_seen_us) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(mac) DO UPDATE SET "
                "alias = CASE WHEN excluded.last_seen_us >= last_seen_us THEN excluded.alias ELSE alias END, "
                "ip = CASE WHEN excluded.last_seen_us >= last_seen_us THEN excluded.ip ELSE ip END, "
                "version = CASE WHEN excluded.last_seen_us >= last_seen_us THEN excluded.version ELSE version END, "
                "interface = CASE WHEN excluded.last_seen_us >= last_seen_us THEN excluded.interface "
                "ELSE interface END, "
                "first_seen_us = min(first_seen_us, excluded.first_seen_us), "
                "last_seen_us = max(last_seen_us, excluded.last_seen_us)",
                &status) &&
        Prepare(last_snapshot,
                "SELECT id, answered_from, block FROM snapshots WHERE mac = ?1 ORDER BY read_us DESC, id DESC LIMIT 1",
                &status) &&
        Prepare(confirm_snapshot, "UPDATE snapshots SET confirmed_us = max(confirmed_us, ?2) WHERE id = ?1", &status) &&
        Prepare(insert_snapshot,
                "INSERT INTO snapshots(mac, answered_from, read_us, confirmed_us, block, alias, ip, port, mask, "
                "gateway, mode, target_ip, target_port) VALUES(?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                &status) &&
        Prepare(insert_run,
                "INSERT INTO runs(started_us, login, host, front_end, command, batch) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                &status) &&
        Prepare(end_run, "UPDATE runs SET ended_us = ?2 WHERE id = ?1", &status) &&
        Prepare(insert_entry,
                "INSERT INTO journal(run, time_us, mac, ip, action, uri, page_bytes, page_sha256, snapshot, "
                "counterpart) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                &status) &&
        Prepare(insert_change, "INSERT INTO changes(entry, field, from_value, to_value) VALUES(?1, ?2, ?3, ?4)",
                &status) &&
        Prepare(complete_entry,
                "UPDATE journal SET outcome = ?2, back_seconds = ?3, message = ?4, completed_us = ?5 WHERE id = ?1",
                &status) &&
        Prepare(inventory,
                "SELECT d.mac, d.alias, d.ip, d.version, d.interface, d.first_seen_us, d.last_seen_us, "
                "(SELECT s.confirmed_us FROM snapshots s WHERE s.mac = d.mac ORDER BY s.read_us DESC, s.id DESC "
                "LIMIT 1), "
                "(SELECT j.time_us FROM journal j WHERE j.mac = d.mac AND j.outcome NOT IN ('failed', 'not-sent') "
                "ORDER BY j.time_us DESC LIMIT 1) "
                "FROM devices d ORDER BY d.mac",
                &status) &&
        Prepare(device_history,
                ENTRY_COLUMNS "WHERE j.mac = ?1 AND j.time_us >= ?2 AND j.time_us < ?3 "
                              "ORDER BY j.time_us DESC, j.id DESC LIMIT ?4",
                &status) &&
        Prepare(history,
                ENTRY_COLUMNS "WHERE j.time_us >= ?1 AND j.time_us < ?2 ORDER BY j.time_us DESC, j.id DESC LIMIT ?3",
                &status) &&
        Prepare(run_entries, ENTRY_COLUMNS "WHERE j.run = ?1 ORDER BY j.id", &status) &&
        Prepare(entry_changes, "SELECT field, from_value, to_value FROM changes WHERE entry = ?1", &status) &&
        Prepare(last_run, RUN_COLUMNS "ORDER BY id DESC LIMIT 1", &status) &&
        Prepare(last_batch, RUN_COLUMNS "WHERE batch = 1 ORDER BY id DESC LIMIT 1", &status) &&
        Prepare(find_run, RUN_COLUMNS "WHERE id = ?1", &status) &&
        Prepare(snapshot_at,
                SNAPSHOT_COLUMNS "WHERE mac = ?1 AND read_us <= ?2 ORDER BY read_us DESC, id DESC LIMIT 1", &status) &&
        Prepare(snapshots, SNAPSHOT_COLUMNS "WHERE mac = ?1 ORDER BY read_us DESC, id DESC", &status) &&
        Prepare(insert_run_device,
                "INSERT INTO run_devices(run, position, mac, ip, version) VALUES(?1, ?2, ?3, ?4, ?5)", &status) &&
        Prepare(end_run_device,
                "UPDATE run_devices SET ending = ?3, message = ?4, snapshot = ?5, ended_us = ?6 "
                "WHERE run = ?1 AND position = ?2",
                &status) &&
        Prepare(run_devices,
                "SELECT position, mac, ip, version, ending, message, snapshot, ended_us FROM run_devices "
                "WHERE run = ?1 ORDER BY position",
                &status) &&
        Prepare(runs_between, RUN_COLUMNS "WHERE started_us >= ?1 AND started_us < ?2 ORDER BY started_us, id",
                &status) &&
        Prepare(snapshot_by_id, SNAPSHOT_COLUMNS "WHERE id = ?1", &status) &&
        Prepare(last_uri,
                "SELECT uri FROM journal WHERE mac = ?1 AND action = 'uri' AND outcome IN ('acknowledged', 'verified') "
                "ORDER BY time_us DESC, id DESC LIMIT 1",
                &status);
    return prepared ? StoreStatus() : status;
  }

  sqlite3* db() const { return database.handle; }

  Database database;
  StoreOptions options;

  Statement begin, commit, rollback;
  Statement upsert_device;
  Statement last_snapshot, confirm_snapshot, insert_snapshot;
  Statement insert_run, end_run, insert_entry, insert_change, complete_entry;
  Statement inventory, device_history, history, run_entries, entry_changes;
  Statement last_run, last_batch, find_run;
  Statement snapshot_at, snapshots, last_uri;
  Statement insert_run_device, end_run_device, run_devices, runs_between, snapshot_by_id;
};

#undef ENTRY_COLUMNS
#undef RUN_COLUMNS
#undef SNAPSHOT_COLUMNS

namespace {

// One write transaction: BEGIN IMMEDIATE takes the write lock at once (waiting for others up to the
// busy time-out), so a transaction never fails halfway for want of it. Rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(StoreConnection& connection) : connection_(connection) {}
  ~WriteTransaction() {
    if (!sqlite3_get_autocommit(connection_.db())) StatementUse(connection_.rollback).Step();
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  StoreStatus Begin() { return Run(connection_.begin); }
  StoreStatus Commit() { return Run(connection_.commit); }

 private:
  StoreStatus Run(Statement& statement) {
    StatementUse use(statement);
    const int code = use.Step();
    return code == SQLITE_DONE ? StoreStatus() : Failure(connection_.db(), code);
  }

  StoreConnection& connection_;
};

// Steps a statement that returns no rows.
StoreStatus Execute(StoreConnection& connection, StatementUse& use) {
  const int code = use.Step();
  return code == SQLITE_DONE ? StoreStatus() : Failure(connection.db(), code);
}

StoreStatus ExecuteScript(sqlite3* db, const char* sql) {
  const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return code == SQLITE_OK ? StoreStatus() : Failure(db, code);
}

// One integer a constant query gives (a pragma, a count).
StoreStatus QueryInt(sqlite3* db, const char* sql, std::int64_t* value) {
  Statement statement;
  int code = statement.Prepare(db, sql);
  if (code != SQLITE_OK) return Failure(db, code);
  StatementUse use(statement);
  code = use.Step();
  if (code != SQLITE_ROW) return Failure(db, code);
  *value = use.ColumnInt(0);
  return StoreStatus();
}

// What the file says it is.
struct FileKind {
  std::int64_t application_id = 0;
  std::int64_t version = 0;
  std::int64_t objects = 0;  // tables, indexes, views, triggers
};

StoreStatus ReadKind(sqlite3* db, FileKind* kind) {
  StoreStatus status = QueryInt(db, "PRAGMA application_id", &kind->application_id);
  if (status.ok()) status = QueryInt(db, "PRAGMA user_version", &kind->version);
  if (status.ok()) status = QueryInt(db, "SELECT count(*) FROM sqlite_schema", &kind->objects);
  return status;
}

// The same in one read transaction, so that a store another process is making is seen before it
// was made or after, never half made.
StoreStatus ReadKindAtOnce(sqlite3* db, FileKind* kind) {
  StoreStatus status = ExecuteScript(db, "BEGIN");
  if (status.ok()) status = ReadKind(db, kind);
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, status.ok() ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  return status;
}

// Whether a file of this kind may be used: ours (or empty), and of a schema this program knows.
StoreStatus CheckKind(const FileKind& kind) {
  StoreStatus status;
  const bool empty = kind.application_id == 0 && kind.version == 0 && kind.objects == 0;
  if (!empty && kind.application_id != STORE_APPLICATION_ID) {
    status.error = StoreError::NOT_A_STORE;
  } else if (kind.version > STORE_SCHEMA_VERSION) {
    status.error = StoreError::NEWER_SCHEMA;
  }
  status.schema_version = static_cast<int>(kind.version);
  return status;
}

// Takes the file to STORE_SCHEMA_VERSION in one transaction, unless another process did meanwhile.
StoreStatus Migrate(StoreConnection& connection) {
  WriteTransaction transaction(connection);
  StoreStatus status = transaction.Begin();
  FileKind kind;
  if (status.ok()) status = ReadKind(connection.db(), &kind);
  if (status.ok()) status = CheckKind(kind);
  for (std::int64_t version = kind.version; status.ok() && version < STORE_SCHEMA_VERSION; ++version) {
    status = ExecuteScript(connection.db(), STORE_MIGRATIONS[version]);
  }
  if (status.ok() && kind.version < STORE_SCHEMA_VERSION) status = transaction.Commit();
  return status;
}

sqlite3* OpenDatabase(const std::string& name, int flags, StoreStatus* status) {
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    *status = Failure(db, code);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  // The file is data, not code: no schema of it may run functions with side effects, nor write
  // what would corrupt it.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // The last connection to close leaves the WAL as it is instead of copying it into the file: that
  // copy waits for the disk twice, and a command would pay it at every end. The WAL is copied once
  // it holds 1000 pages (SQLite's checkpoint after a commit), and the next connection to open takes
  // it up as it finds it.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

// Opens a file that is there, and (for writing) sets it up: WAL, the connection's settings, the
// schema migrated.
StoreStatus OpenExisting(const std::string& path, StoreAccess access, StoreConnection& connection) {
  StoreStatus status;
  const int flags = access == StoreAccess::WRITE ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  connection.database.handle = OpenDatabase(path, flags, &status);
  if (connection.db() == nullptr) return status;
  sqlite3_busy_timeout(connection.db(), connection.options.busy_timeout_ms);
  // SQLite opens a file it may not write for reading, without a word.
  if (access == StoreAccess::WRITE && sqlite3_db_readonly(connection.db(), "main") == 1) {
    status.error = StoreError::READ_ONLY;
    status.detail = "the file cannot be written";
    return status;
  }
  FileKind kind;
  status = ReadKindAtOnce(connection.db(), &kind);
  if (access == StoreAccess::READ && (status.sqlite_code & 0xff) == SQLITE_CANTOPEN) {
    // A WAL file in a folder this process cannot write, without the shared-memory file a writer
    // would leave: nobody can be writing it, so it is read as it lies, unless its WAL holds pages
    // the file does not (reading the file alone would show an older store).
    struct stat wal {};
    if (stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
      status.error = StoreError::READ_ONLY;
      status.detail = "its WAL cannot be read without writing beside it";
      return status;
    }
    sqlite3_close(connection.database.handle);
    connection.database.handle = OpenDatabase(FileUri(path, "immutable=1"), flags | SQLITE_OPEN_URI, &status);
    if (connection.db() == nullptr) return status;
    status = ReadKindAtOnce(connection.db(), &kind);
  }
  if (!status.ok()) return status;
  status = CheckKind(kind);
  if (status.ok()) status = connection.PrepareTransactions();
  if (!status.ok()) return status;
  if (access == StoreAccess::READ) {
    if (kind.version < STORE_SCHEMA_VERSION) {
      status.error = StoreError::OLDER_SCHEMA;
      status.schema_version = static_cast<int>(kind.version);
    }
  } else {
    // WAL: readers never wait for the writer, and writers of several processes take turns.
    status = ExecuteScript(connection.db(), "PRAGMA journal_mode = WAL");
    if (status.ok()) status = ExecuteScript(connection.db(), CONNECTION_SETTINGS);
    if (status.ok() && kind.version < STORE_SCHEMA_VERSION) status = Migrate(connection);
  }
  if (!status.ok()) return status;
  return connection.PrepareTables();
}

// The schema written into a new file with a rollback journal, so that at the commit the file holds
// all of it (a WAL would hold it until a checkpoint, which may still find the disk full when the
// connection closes), and only then turned to WAL.
StoreStatus SetUpNewFile(const std::string& made) {
  StoreConnection connection;
  StoreStatus status;
  connection.database.handle = OpenDatabase(made, SQLITE_OPEN_READWRITE, &status);
  if (connection.db() == nullptr) return status;
  status = connection.PrepareTransactions();
  // Pages of 2 KiB: what a commit writes into the WAL is whole pages, and an entry touches five
  // (the journal, its three indexes, the changes); 4 KiB pages write twice the bytes for the same
  // file size and queries.
  if (status.ok()) status = ExecuteScript(connection.db(), "PRAGMA page_size = 2048");
  if (status.ok()) status = Migrate(connection);
  if (status.ok()) status = ExecuteScript(connection.db(), "PRAGMA journal_mode = WAL");
  return status;
}

// A new store is made whole under a name of its own beside `path`, 0600 whatever the umask (its WAL
// and shared-memory files take their mode from it), and then linked to `path`: another process finds
// no store there or a whole one, never an empty file that it would set up at the same time (two
// processes turning one empty file to WAL at once refuse each other, whatever the busy time-out).
StoreStatus MakeStore(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    StoreStatus folders = MakeFolders(path.substr(0, slash));
    if (!folders.ok()) return folders;
  }
  std::string made = path + ".new-XXXXXX";
  const int fd = mkstemp(&made[0]);
  if (fd < 0) return SystemFailure(errno, made);
  StoreStatus status = fchmod(fd, 0600) == 0 ? StoreStatus() : SystemFailure(errno, made);
  close(fd);
  if (status.ok()) status = SetUpNewFile(made);
  struct stat wal {};
  if (status.ok() && stat((made + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
    status.error = StoreError::FAILED;
    status.detail = "the new store's WAL was left behind";
  }
  if (status.ok() && link(made.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    // A file system without hard links.
    if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 && errno != EEXIST) {
      status = SystemFailure(errno, path);
    }
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((made + suffix).c_str());
  return status;
}

StoreStatus OpenConnection(const std::string& path, StoreAccess access, StoreConnection& connection) {
  if (::access(path.c_str(), F_OK) != 0) {
    if (errno != ENOENT) return SystemFailure(errno, path);
    if (access == StoreAccess::READ) {
      StoreStatus absent;
      absent.error = StoreError::ABSENT;
      return absent;
    }
    StoreStatus made = MakeStore(path);
    if (!made.ok()) return made;
  }
  return OpenExisting(path, access, connection);
}

// A block is kept without the zero bytes at its end (most of the 214 bytes no field uses), and read
// back with them.
std::size_t StoredSize(const ConfigBlock& block) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&block);
  std::size_t size = sizeof block;
  while (size > 0 && bytes[size - 1] == 0) --size;
  return size;
}

void FillBlock(const StatementUse& row, int column, ConfigBlock* block) {
  *block = ConfigBlock();
  row.ColumnBlob(column, block, sizeof *block);
}

Snapshot ReadSnapshot(const StatementUse& row) {
  Snapshot snapshot;
  snapshot.id = row.ColumnInt(0);
  snapshot.mac = MacOf(row.ColumnInt(1));
  snapshot.answered_from = row.ColumnText(2);
  FillBlock(row, 3, &snapshot.block);
  snapshot.read_us = row.ColumnInt(4);
  snapshot.confirmed_us = row.ColumnInt(5);
  return snapshot;
}

StoredRun ReadRun(const StatementUse& row) {
  StoredRun run;
  run.id = row.ColumnInt(0);
  run.started_us = row.ColumnInt(1);
  run.ended_us = row.ColumnNull(2) ? 0 : row.ColumnInt(2);
  run.start.origin.login = row.ColumnText(3);
  run.start.origin.host = row.ColumnText(4);
  FrontEndFromName(row.ColumnText(5), &run.start.origin.front_end);
  run.start.command = row.ColumnText(6);
  run.start.batch = row.ColumnInt(7) != 0;
  return run;
}

JournalEntry ReadEntry(const StatementUse& row) {
  JournalEntry entry;
  entry.id = row.ColumnInt(0);
  entry.run = row.ColumnInt(1);
  entry.time_us = row.ColumnInt(2);
  entry.completed_us = row.ColumnNull(3) ? 0 : row.ColumnInt(3);
  entry.mac = MacOf(row.ColumnInt(4));
  entry.ip = row.ColumnText(5);
  JournalRequest& request = entry.request;
  JournalActionFromName(row.ColumnText(6), &request.action);
  request.uri = row.ColumnText(7);
  request.page_bytes = row.ColumnInt(8);
  request.page_sha256 = row.ColumnText(9);
  request.snapshot = row.ColumnInt(10);
  request.has_counterpart = !row.ColumnNull(11);
  if (request.has_counterpart) request.counterpart = MacOf(row.ColumnInt(11));
  JournalResultFromName(row.ColumnText(12), &entry.outcome.result);
  entry.outcome.back_seconds = row.ColumnNull(13) ? -1 : row.ColumnReal(13);
  entry.outcome.message = row.ColumnText(14);
  entry.origin.login = row.ColumnText(15);
  entry.origin.host = row.ColumnText(16);
  FrontEndFromName(row.ColumnText(17), &entry.origin.front_end);
  return entry;
}

// The position of a field in show order, for sorting the changes the store keeps by name.
int ShowOrder(ConfigField field) {
  return static_cast<int>(std::find(std::begin(CONFIG_FIELDS), std::end(CONFIG_FIELDS), field) - std::begin(CONFIG_FIELDS));
}

// The entries `use` selects, with their changes.
StoreStatus ReadEntries(StoreConnection& connection, StatementUse& use, std::vector<JournalEntry>* entries) {
  entries->clear();
  int code;
  while ((code = use.Step()) == SQLITE_ROW) entries->push_back(ReadEntry(use));
  if (code != SQLITE_DONE) return Failure(connection.db(), code);
  for (JournalEntry& entry : *entries) {
    StatementUse changes(connection.entry_changes);
    changes.Int(entry.id);
    while ((code = changes.Step()) == SQLITE_ROW) {
      RecordedChange change;
      FieldFromName(changes.ColumnText(0), &change.field);
      change.from = changes.ColumnText(1);
      change.to = changes.ColumnText(2);
      entry.request.changes.push_back(change);
    }
    if (code != SQLITE_DONE) return Failure(connection.db(), code);
    std::sort(entry.request.changes.begin(), entry.request.changes.end(),
              [](const RecordedChange& a, const RecordedChange& b) { return ShowOrder(a.field) < ShowOrder(b.field); });
  }
  return StoreStatus();
}

// At most one row of `use` read by `read`.
template <typename Row, typename Read>
StoreStatus ReadOne(StoreConnection& connection, StatementUse& use, Read read, Row* row, bool* found) {
  *found = false;
  const int code = use.Step();
  if (code == SQLITE_ROW) {
    *row = read(use);
    *found = true;
    return StoreStatus();
  }
  return code == SQLITE_DONE ? StoreStatus() : Failure(connection.db(), code);
}

}  // namespace

const char* StoreErrorName(StoreError error) {
  switch (error) {
    case StoreError::NONE: return "";
    case StoreError::ABSENT: return "absent";
    case StoreError::CANNOT_OPEN: return "cannot-open";
    case StoreError::NOT_A_DATABASE: return "not-a-database";
    case StoreError::NOT_A_STORE: return "not-a-store";
    case StoreError::READ_ONLY: return "read-only";
    case StoreError::FULL: return "full";
    case StoreError::NEWER_SCHEMA: return "newer-schema";
    case StoreError::OLDER_SCHEMA: return "older-schema";
    case StoreError::BUSY: return "busy";
    case StoreError::CORRUPT: return "corrupt";
    case StoreError::INVALID: return "invalid";
    case StoreError::FAILED: return "failed";
  }
  return "failed";
}

StoreStatus FleetStore::Open(const std::string& path, StoreAccess access, std::unique_ptr<FleetStore>* store,
                             StoreOptions options) {
  store->reset();
  auto connection = std::make_unique<StoreConnection>();
  connection->options = std::move(options);
  if (!connection->options.clock) connection->options.clock = RealtimeMicroseconds;
  // SQLite gives up at once, busy time-out or not, where waiting could deadlock: two processes
  // setting up one file that is not in WAL mode yet. Such an open is tried again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connection->options.busy_timeout_ms);
  StoreStatus status = OpenConnection(path, access, *connection);
  while (status.error == StoreError::BUSY && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    StoreOptions kept = std::move(connection->options);
    connection = std::make_unique<StoreConnection>();
    connection->options = std::move(kept);
    status = OpenConnection(path, access, *connection);
  }
  if (status.ok()) store->reset(new FleetStore(std::move(connection)));
  return status;
}

FleetStore::FleetStore(std::unique_ptr<StoreConnection> connection) : connection_(std::move(connection)) {}

FleetStore::~FleetStore() = default;

std::int64_t FleetStore::Now() const { return connection_->options.clock(); }

StoreStatus FleetStore::Write(const WriteWork& work) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteTransaction transaction(*connection_);
  StoreStatus status = transaction.Begin();
  if (status.ok()) status = work(*connection_);
  return status.ok() ? transaction.Commit() : status;
}

StoreStatus FleetStore::RecordRound(const std::vector<SeenDevice>& devices) {
  return Write([&](StoreConnection& c) {
    const std::int64_t now = Now();
    StoreStatus status;
    for (std::size_t i = 0; status.ok() && i < devices.size(); ++i) {
      const SeenDevice& device = devices[i];
      StatementUse use(c.upsert_device);
      use.Int(MacValue(device.mac)).Text(device.alias).Text(device.ip).Text(device.version).Text(device.interface);
      use.Int(now);
      status = Execute(c, use);
    }
    return status;
  });
}

StoreStatus FleetStore::AddSnapshot(const MacAddress& mac, const std::string& answered_from, const ConfigBlock& block,
                                    SnapshotId* id, bool* added) {
  return Write([&](StoreConnection& c) {
    SnapshotId same = 0;
    {
      StatementUse last(c.last_snapshot);
      last.Int(MacValue(mac));
      const int code = last.Step();
      if (code == SQLITE_ROW) {
        ConfigBlock previous;
        FillBlock(last, 2, &previous);
        if (last.ColumnText(1) == answered_from && std::memcmp(&previous, &block, sizeof block) == 0) {
          same = last.ColumnInt(0);
        }
      } else if (code != SQLITE_DONE) {
        return Failure(c.db(), code);
      }
    }
    const bool insert_new = same == 0;
    StoreStatus status;
    if (!insert_new) {
      StatementUse confirm(c.confirm_snapshot);
      confirm.Int(same).Int(Now());
      status = Execute(c, confirm);
    } else {
      StatementUse insert(c.insert_snapshot);
      insert.Int(MacValue(mac)).Text(answered_from).Int(Now()).Blob(&block, StoredSize(block));
      insert.Text(FieldText(block, ConfigField::ALIAS)).Text(FieldText(block, ConfigField::IP));
      insert.Int(FieldPort(block, ConfigField::PORT)).Text(FieldText(block, ConfigField::MASK));
      insert.Text(FieldText(block, ConfigField::GATEWAY)).Int(block.work_mode);
      insert.Text(FieldText(block, ConfigField::TARGET_IP)).Int(FieldPort(block, ConfigField::TARGET_PORT));
      status = Execute(c, insert);
      same = sqlite3_last_insert_rowid(c.db());
    }
    if (status.ok()) {
      if (id != nullptr) *id = same;
      if (added != nullptr) *added = insert_new;
    }
    return status;
  });
}

StoreStatus FleetStore::StartRun(const RunStart& run, RunId* id) {
  return Write([&](StoreConnection& c) {
    StatementUse insert(c.insert_run);
    insert.Int(Now()).Text(run.origin.login).Text(run.origin.host).Text(FrontEndName(run.origin.front_end));
    insert.Text(run.command).Int(run.batch ? 1 : 0);
    StoreStatus status = Execute(c, insert);
    if (status.ok()) *id = sqlite3_last_insert_rowid(c.db());
    return status;
  });
}

StoreStatus FleetStore::EndRun(RunId run) {
  return Write([&](StoreConnection& c) {
    StatementUse end(c.end_run);
    end.Int(run).Int(Now());
    StoreStatus status = Execute(c, end);
    return status.ok() && sqlite3_changes(c.db()) == 0 ? Invalid("no such run") : status;
  });
}

StoreStatus FleetStore::BeginEntry(const JournalStart& start, EntryId* id) {
  const JournalRequest& request = start.request;
  const JournalAction action = request.action;
  // Only what the action carries: nothing of a password request but the fact.
  const bool changes = action == JournalAction::CONFIG || action == JournalAction::RESTORE ||
                       action == JournalAction::REPLACE;
  const bool files = action == JournalAction::FILES;
  return Write([&](StoreConnection& c) {
    StoreStatus status;
    {
      StatementUse insert(c.insert_entry);
      insert.Int(start.run).Int(Now()).Int(MacValue(start.mac)).Text(start.ip).Text(JournalActionName(action));
      insert.TextOrNull(action == JournalAction::URI, request.uri);
      insert.IntOrNull(files, request.page_bytes).TextOrNull(files, request.page_sha256);
      insert.IntOrNull(action == JournalAction::RESTORE && request.snapshot != 0, request.snapshot);
      insert.IntOrNull(action == JournalAction::REPLACE && request.has_counterpart, MacValue(request.counterpart));
      status = Execute(c, insert);
    }
    const EntryId made = sqlite3_last_insert_rowid(c.db());
    for (std::size_t i = 0; changes && status.ok() && i < request.changes.size(); ++i) {
      const RecordedChange& change = request.changes[i];
      StatementUse insert(c.insert_change);
      insert.Int(made).Text(FieldKey(change.field)).Text(change.from).Text(change.to);
      status = Execute(c, insert);
    }
    if (status.ok()) *id = made;
    return status;
  });
}

StoreStatus FleetStore::CompleteEntry(EntryId entry, const JournalOutcome& outcome) {
  return Write([&](StoreConnection& c) {
    StatementUse complete(c.complete_entry);
    complete.Int(entry).Text(JournalResultName(outcome.result));
    if (outcome.result == JournalResult::BACK) {
      complete.Real(outcome.back_seconds);
    } else {
      complete.Null();
    }
    complete.TextOrNull(!outcome.message.empty(), outcome.message).Int(Now());
    StoreStatus status = Execute(c, complete);
    return status.ok() && sqlite3_changes(c.db()) == 0 ? Invalid("no such entry") : status;
  });
}

StoreStatus FleetStore::AddRunDevices(RunId run, const std::vector<RunDevice>& devices) {
  return Write([&](StoreConnection& c) {
    StoreStatus status;
    for (std::size_t i = 0; status.ok() && i < devices.size(); ++i) {
      const RunDevice& device = devices[i];
      StatementUse insert(c.insert_run_device);
      insert.Int(run).Int(device.position).Int(MacValue(device.mac)).Text(device.ip).Text(device.version);
      status = Execute(c, insert);
    }
    return status;
  });
}

StoreStatus FleetStore::EndRunDevices(RunId run, const std::vector<RunDevice>& ends) {
  return Write([&](StoreConnection& c) {
    const std::int64_t now = Now();
    StoreStatus status;
    for (std::size_t i = 0; status.ok() && i < ends.size(); ++i) {
      const RunDevice& device = ends[i];
      StatementUse end(c.end_run_device);
      end.Int(run).Int(device.position).Text(DeviceEndName(device.end));
      end.TextOrNull(!device.message.empty(), device.message).IntOrNull(device.snapshot != 0, device.snapshot);
      end.Int(now);
      status = Execute(c, end);
      if (status.ok() && sqlite3_changes(c.db()) == 0) status = Invalid("no such device of the run");
    }
    return status;
  });
}

StoreStatus FleetStore::Inventory(std::vector<StoredDevice>* devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreConnection& c = *connection_;
  devices->clear();
  StatementUse use(c.inventory);
  int code;
  while ((code = use.Step()) == SQLITE_ROW) {
    StoredDevice device;
    device.last.mac = MacOf(use.ColumnInt(0));
    device.last.alias = use.ColumnText(1);
    device.last.ip = use.ColumnText(2);
    device.last.version = use.ColumnText(3);
    device.last.interface = use.ColumnText(4);
    device.first_seen_us = use.ColumnInt(5);
    device.last_seen_us = use.ColumnInt(6);
    device.last_snapshot_us = use.ColumnInt(7);
    device.last_change_us = use.ColumnInt(8);
    devices->push_back(device);
  }
  return code == SQLITE_DONE ? StoreStatus() : Failure(c.db(), code);
}

StoreStatus FleetStore::History(const HistoryQuery& query, std::vector<JournalEntry>* entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreConnection& c = *connection_;
  const std::int64_t limit = query.limit == 0 ? -1 : static_cast<std::int64_t>(query.limit);
  StatementUse use(query.one_device ? c.device_history : c.history);
  if (query.one_device) use.Int(MacValue(query.mac));
  use.Int(query.since_us).Int(query.until_us).Int(limit);
  return ReadEntries(c, use, entries);
}

StoreStatus FleetStore::RunEntries(RunId run, std::vector<JournalEntry>* entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  StatementUse use(connection_->run_entries);
  use.Int(run);
  return ReadEntries(*connection_, use, entries);
}

StoreStatus FleetStore::LastRun(bool batch_only, StoredRun* run, bool* found) {
  std::lock_guard<std::mutex> lock(mutex_);
  StatementUse use(batch_only ? connection_->last_batch : connection_->last_run);
  return ReadOne(*connection_, use, ReadRun, run, found);
}

StoreStatus FleetStore::FindRun(RunId id, StoredRun* run, bool* found) {
  std::lock_guard<std::mutex> lock(mutex_);
  StatementUse use(connection_->find_run);
  use.Int(id);
  return ReadOne(*connection_, use, ReadRun, run, found);
}

StoreStatus FleetStore::Runs(std::int64_t since_us, std::int64_t until_us, std::vector<StoredRun>* runs) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreConnection& c = *connection_;
  runs->clear();
  StatementUse use(c.runs_between);
  use.Int(since_us).Int(until_us);
  int code;
  while ((code = use.Step()) == SQLITE_ROW) runs->push_back(ReadRun(use));
  return code == SQLITE_DONE ? StoreStatus() : Failure(c.db(), code);
}

StoreStatus FleetStore::RunDevices(RunId run, std::vector<RunDevice>* devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreConnection& c = *connection_;
  devices->clear();
  StatementUse use(c.run_devices);
  use.Int(run);
  int code;
  while ((code = use.Step()) == SQLITE_ROW) {
    RunDevice device;
    device.position = use.ColumnInt(0);
    device.mac = MacOf(use.ColumnInt(1));
    device.ip = use.ColumnText(2);
    device.version = use.ColumnText(3);
    DeviceEndFromName(use.ColumnText(4), &device.end);
    device.message = use.ColumnText(5);
    device.snapshot = use.ColumnInt(6);
    device.ended_us = use.ColumnInt(7);
    devices->push_back(device);
  }
  return code == SQLITE_DONE ? StoreStatus() : Failure(c.db(), code);
}

StoreStatus FleetStore::SnapshotById(SnapshotId id, Snapshot* snapshot, bool* found) {
  std::lock_guard<std::mutex> lock(mutex_);
  StatementUse use(connection_->snapshot_by_id);
  use.Int(id);
  return ReadOne(*connection_, use, ReadSnapshot, snapshot, found);
}

StoreStatus FleetStore::SnapshotAt(const MacAddress& mac, std::int64_t at_us, Snapshot* snapshot, bool* found) {
  std::lock_guard<std::mutex> lock(mutex_);
  StatementUse use(connection_->snapshot_at);
  use.Int(MacValue(mac)).Int(at_us);
  return ReadOne(*connection_, use, ReadSnapshot, snapshot, found);
}

StoreStatus FleetStore::Snapshots(const MacAddress& mac, std::vector<Snapshot>* snapshots) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreConnection& c = *connection_;
  snapshots->clear();
  StatementUse use(c.snapshots);
  use.Int(MacValue(mac));
  int code;
  while ((code = use.Step()) == SQLITE_ROW) snapshots->push_back(ReadSnapshot(use));
  return code == SQLITE_DONE ? StoreStatus() : Failure(c.db(), code);
}

StoreStatus FleetStore::LastUri(const MacAddress& mac, std::string* uri, bool* found) {
  std::lock_guard<std::mutex> lock(mutex_);
  StatementUse use(connection_->last_uri);
  use.Int(MacValue(mac));
  return ReadOne(*connection_, use, [](const StatementUse& row) { return row.ColumnText(0); }, uri, found);
}
