// SPDX-License-Identifier: GPL-3.0-or-later
// Figures of the store, printed, never asserted:
//   build    a store of --entries journal entries (1 000 000) over --devices devices (1 000), written
//            through the store's own calls as runs of 100 rows would write them over a year: the
//            search round of each run; per row the snapshot read before the write, the configuration
//            entry begun, acknowledged and verified; a URI every 5th row, a reboot every 10th, files
//            every 20th, a password every 50th. The cost of the journal per row (its snapshot, its
//            entries begun and completed), near the start and near the end. Kept in --dir for the
//            next run.
//   size     bytes per journal entry: the whole file, and each table with its indexes (dbstat).
//   calls    each writing call alone, on the full store.
//   queries  on the full store, opened afresh (the system's page cache warm, SQLite's cold): the
//            history of one device (about entries/devices entries), of one device for a week, of
//            everyone for a day; the inventory; the snapshot at a time; the last URI; a run's
//            entries.
//   cold     the history of one device on a store opened afresh, its file's pages first dropped
//            from the system's cache (posix_fadvise), as after a reboot.
//   apply    the store's share of an `apply` of 100 rows with 16 jobs, as a rollout makes it: a run
//            that reads every row, then a run that writes each row and reads it back, each exchange
//            3.3 ms (the emulator's --delay 3 as bench/cli measures it). With the store: opened, the
//            search round, the run, each read's snapshot, each write's entry begun before it and
//            completed after the read-back (or also at the acknowledgement), the run ended, the
//            store closed; against the same runs without it, in interleaved rounds.
// Usage: build-rel/bench/store/bench_store [--dir DIR] [--entries N] [--devices D] [build] [size]
//        [calls] [queries] [cold] [apply]   (all by default; the store lies on DIR's file system, so put
//        DIR on the disk a user's home would be on)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/text_encoding.h"
#include "config/config_block.h"
#include "store/fleet_store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t SECOND = 1000000;
constexpr std::int64_t START_US = 1735689600LL * SECOND;  // 2025-01-01T00:00:00Z
constexpr std::int64_t YEAR_US = 365LL * 86400 * SECOND;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

MacAddress Mac(int k) {
  return MacAddress{0x02, 0x77, 0x00, static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 8),
                    static_cast<std::uint8_t>(k)};
}

ConfigBlock Block(int device, int version) {
  ConfigBlock block{};
  const std::string alias = ToGb18030(("读卡器-" + std::to_string(device) + "-" + std::to_string(version % 10)).c_str());
  std::memcpy(block.alias, alias.data(), std::min<std::size_t>(alias.size(), CONFIG_ALIAS_BYTES));
  block.work_mode = 1;
  const std::uint8_t ip[4] = {10, 77, static_cast<std::uint8_t>(device / 250), static_cast<std::uint8_t>(device % 250 + 2)};
  std::memcpy(block.device_ip, ip, 4);
  const std::uint8_t mask[4] = {255, 255, 0, 0};
  std::memcpy(block.netmask, mask, 4);
  const std::uint8_t gateway[4] = {10, 77, 0, 1};
  std::memcpy(block.gateway, gateway, 4);
  StoreConfigPort(block.service_port, static_cast<std::uint16_t>(8000 + version % 10));
  const std::uint8_t target[4] = {10, 77, 255, 1};
  std::memcpy(block.target_ip, target, 4);
  StoreConfigPort(block.target_port, 9000);
  return block;
}

bool Check(const StoreStatus& status, const char* what) {
  if (status.ok()) return true;
  std::fprintf(stderr, "%s: %s (%s)\n", what, StoreErrorName(status.error), status.detail.c_str());
  return false;
}

struct Settings {
  std::string dir = ".";
  long entries = 1000000;
  int devices = 1000;
};

std::string StorePath(const Settings& settings) {
  return settings.dir + "/bench-store-" + std::to_string(settings.entries) + "-" + std::to_string(settings.devices) +
         ".db";
}

long long FileBytes(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

std::int64_t fake_now = START_US;

StoreStatus OpenOnFakeClock(const std::string& path, std::unique_ptr<FleetStore>* store) {
  StoreOptions options;
  options.clock = [] { return fake_now; };
  return FleetStore::Open(path, StoreAccess::WRITE, store, options);
}

// One row as a rollout writes it: the snapshot read before, the configuration entry begun,
// acknowledged and verified, and the row's other steps. Returns the journal entries written.
int WriteRow(FleetStore& store, RunId run, int device, int row, int* version, bool* ok) {
  const std::string ip = "10.77." + std::to_string(device / 250) + "." + std::to_string(device % 250 + 2);
  const ConfigBlock before = Block(device, *version);
  const ConfigBlock after = Block(device, ++*version);
  *ok = *ok && Check(store.AddSnapshot(Mac(device), ip, before), "snapshot");
  int entries = 0;
  auto entry = [&](const JournalRequest& request, std::initializer_list<JournalOutcome> outcomes) {
    JournalStart start;
    start.run = run;
    start.mac = Mac(device);
    start.ip = ip;
    start.request = request;
    EntryId id = 0;
    *ok = *ok && Check(store.BeginEntry(start, &id), "begin");
    for (const JournalOutcome& outcome : outcomes) *ok = *ok && Check(store.CompleteEntry(id, outcome), "complete");
    ++entries;
  };
  entry(ConfigRequest(before, after),
        {JournalOutcome{JournalResult::ACKNOWLEDGED, -1, ""}, JournalOutcome{JournalResult::VERIFIED, -1, ""}});
  if (row % 5 == 0) entry(UriRequest("http://10.77.255.1:9000/cards?reader=" + std::to_string(device)), {JournalOutcome{JournalResult::VERIFIED, -1, ""}});
  if (row % 20 == 0) entry(FilesRequest("<html>page " + std::to_string(row % 3) + "</html>"), {JournalOutcome{JournalResult::ACKNOWLEDGED, -1, ""}});
  if (row % 50 == 0) entry(PasswordRequest(), {JournalOutcome{JournalResult::VERIFIED, -1, ""}});
  if (row % 10 == 0) entry(RebootRequest(), {JournalOutcome{JournalResult::BACK, 11.5, ""}});
  return entries;
}

long CountEntries(const std::string& path) {
  sqlite3* db = nullptr;
  long count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM journal", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = static_cast<long>(sqlite3_column_int64(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

bool Build(const Settings& settings) {
  const std::string path = StorePath(settings);
  const long have = CountEntries(path);
  if (have >= settings.entries) {
    std::printf("build    %s holds %ld entries already (delete it to build again)\n", path.c_str(), have);
    return true;
  }
  std::remove(path.c_str());
  std::unique_ptr<FleetStore> store;
  if (!Check(OpenOnFakeClock(path, &store), "open")) return false;
  std::mt19937 random(33);
  std::vector<int> versions(static_cast<std::size_t>(settings.devices), 0);
  const std::int64_t step = YEAR_US / settings.entries;
  long written = 0;
  long rows = 0;
  bool ok = true;
  std::vector<double> first_rows;
  std::vector<double> last_rows;
  const Clock::time_point began = Clock::now();
  for (int run_number = 0; ok && written < settings.entries; ++run_number) {
    RunStart start;
    start.origin = RunOrigin{"installer", "laptop-7", run_number % 3 == 0 ? FrontEnd::BATCH_WINDOW : FrontEnd::CLI};
    start.command = "apply";
    start.batch = true;
    // The search before the run: the devices it will write answer.
    std::vector<int> planned;
    std::vector<SeenDevice> round;
    for (int row = 0; row < 100; ++row) {
      const int device = static_cast<int>(random() % static_cast<unsigned>(settings.devices));
      planned.push_back(device);
      round.push_back(SeenDevice{Mac(device), "读卡器-" + std::to_string(device),
                                 "10.77." + std::to_string(device / 250) + "." + std::to_string(device % 250 + 2), "2.3",
                                 "eth1"});
    }
    ok = Check(store->RecordRound(round), "round");
    RunId run = 0;
    ok = ok && Check(store->StartRun(start, &run), "run");
    for (int row = 0; ok && row < 100 && written < settings.entries; ++row) {
      const int device = planned[static_cast<std::size_t>(row)];
      const Clock::time_point row_began = Clock::now();
      const int entries = WriteRow(*store, run, device, row, &versions[static_cast<std::size_t>(device)], &ok);
      const double us = Us(Clock::now() - row_began);
      if (written < 20000) first_rows.push_back(us);
      if (written >= settings.entries - 20000) last_rows.push_back(us);
      written += entries;
      ++rows;
      fake_now += step * entries;
    }
    ok = ok && Check(store->EndRun(run), "end run");
    if (run_number % 1000 == 0) {
      std::fprintf(stderr, "\r  %ld entries", written);
      std::fflush(stderr);
    }
  }
  std::fprintf(stderr, "\n");
  store.reset();
  const double seconds = Ms(Clock::now() - began) / 1000;
  std::printf("build    %ld entries in %.0f s (%.1f µs per entry, every call its own transaction)\n", written, seconds,
              seconds * 1e6 / static_cast<double>(written));
  std::printf("         the journal per row (its snapshot, %.2f entries begun and completed):\n",
              static_cast<double>(written) / static_cast<double>(rows));
  std::printf("           in the first 20 000 entries: median %.0f µs, p99 %.0f µs\n", Quantile(first_rows, 0.5),
              Quantile(first_rows, 0.99));
  std::printf("           in the last 20 000:          median %.0f µs, p99 %.0f µs\n", Quantile(last_rows, 0.5),
              Quantile(last_rows, 0.99));
  return ok;
}

void Size(const Settings& settings) {
  const std::string path = StorePath(settings);
  const long entries = CountEntries(path);
  if (entries <= 0) {
    std::printf("size     no store at %s\n", path.c_str());
    return;
  }
  const long long bytes = FileBytes(path);
  std::printf("size     %lld bytes, %ld entries: %.0f bytes per entry, snapshots and devices included\n", bytes, entries,
              static_cast<double>(bytes) / static_cast<double>(entries));
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
  sqlite3_stmt* statement = nullptr;
  // Each table with its indexes.
  const char* sql =
      "SELECT coalesce((SELECT tbl_name FROM sqlite_schema s WHERE s.name = d.name), d.name), sum(pgsize), count(*) "
      "FROM dbstat d GROUP BY 1 ORDER BY 2 DESC";
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const double table_bytes = static_cast<double>(sqlite3_column_int64(statement, 1));
      std::printf("           %-14s %6.1f MB  %5.1f bytes per entry\n", sqlite3_column_text(statement, 0), table_bytes / 1e6,
                  table_bytes / static_cast<double>(entries));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// Runs `query` `times` times and prints its median, p90 and maximum.
template <typename Query>
void Time(const char* what, int times, Query query) {
  std::vector<double> ms;
  double rows = 0;
  for (int i = 0; i < times; ++i) {
    const Clock::time_point began = Clock::now();
    rows += static_cast<double>(query(i));
    ms.push_back(Ms(Clock::now() - began));
  }
  std::printf("           %-44s median %7.3f ms, p90 %7.3f ms, max %7.3f ms  (%.1f rows on average)\n", what,
              Quantile(ms, 0.5), Quantile(ms, 0.9), *std::max_element(ms.begin(), ms.end()), rows / times);
}

// Each writing call alone, one thread, on the full store: what one call costs its caller.
void Calls(const Settings& settings) {
  const std::string path = StorePath(settings);
  std::vector<double> open_ms;
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<FleetStore> store;
    const Clock::time_point began = Clock::now();
    if (!Check(FleetStore::Open(path, StoreAccess::WRITE, &store), "open")) return;
    open_ms.push_back(Ms(Clock::now() - began));
  }
  std::unique_ptr<FleetStore> store;
  if (!Check(FleetStore::Open(path, StoreAccess::WRITE, &store), "open")) return;
  RunStart start;
  start.origin = ThisProcessOrigin(FrontEnd::CLI);
  start.command = "bench";
  RunId run = 0;
  if (!Check(store->StartRun(start, &run), "run")) return;
  std::vector<double> snapshot, begin, complete, round;
  std::vector<SeenDevice> devices;
  for (int k = 0; k < 100; ++k) devices.push_back(SeenDevice{Mac(k), "读卡器-" + std::to_string(k), "10.77.0.2", "2.3", "eth1"});
  for (int i = 0; i < 2000; ++i) {
    const int device = i % settings.devices;
    Clock::time_point began = Clock::now();
    store->AddSnapshot(Mac(device), "10.77.0.2", Block(device, 1000 + i));
    snapshot.push_back(Us(Clock::now() - began));
    JournalStart entry;
    entry.run = run;
    entry.mac = Mac(device);
    entry.ip = "10.77.0.2";
    entry.request = ConfigRequest(Block(device, i), Block(device, i + 1));
    EntryId id = 0;
    began = Clock::now();
    store->BeginEntry(entry, &id);
    begin.push_back(Us(Clock::now() - began));
    began = Clock::now();
    store->CompleteEntry(id, JournalOutcome{JournalResult::VERIFIED, -1, ""});
    complete.push_back(Us(Clock::now() - began));
    if (i % 20 == 0) {
      began = Clock::now();
      store->RecordRound(devices);
      round.push_back(Us(Clock::now() - began));
    }
  }
  std::printf("calls    one thread, on the full store (median, p99):\n");
  std::printf("           open for writing      %7.0f µs %7.0f µs\n", Quantile(open_ms, 0.5) * 1000, Quantile(open_ms, 0.99) * 1000);
  std::printf("           AddSnapshot           %7.0f µs %7.0f µs\n", Quantile(snapshot, 0.5), Quantile(snapshot, 0.99));
  std::printf("           BeginEntry, 2 changes %7.0f µs %7.0f µs\n", Quantile(begin, 0.5), Quantile(begin, 0.99));
  std::printf("           CompleteEntry         %7.0f µs %7.0f µs\n", Quantile(complete, 0.5), Quantile(complete, 0.99));
  std::printf("           RecordRound, 100      %7.0f µs %7.0f µs\n", Quantile(round, 0.5), Quantile(round, 0.99));
}

// Drops the file's pages from the system's page cache (those not dirty), as after a reboot: only
// this file's, so that nothing else on the machine is slowed.
void DropFromCache(const std::string& path) {
  for (const char* suffix : {"", "-wal"}) {
    const int fd = open((path + suffix).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

// History of one device, each time on a store opened afresh from a file the system has to read
// from the disk again.
void ColdHistory(const Settings& settings) {
  const std::string path = StorePath(settings);
  std::mt19937 random(11);
  std::vector<double> ms;
  std::size_t rows = 0;
  for (int i = 0; i < 10; ++i) {
    DropFromCache(path);
    std::unique_ptr<FleetStore> store;
    const Clock::time_point began = Clock::now();
    if (!Check(FleetStore::Open(path, StoreAccess::READ, &store), "open")) return;
    HistoryQuery query;
    query.one_device = true;
    query.mac = Mac(static_cast<int>(random() % static_cast<unsigned>(settings.devices)));
    std::vector<JournalEntry> entries;
    store->History(query, &entries);
    ms.push_back(Ms(Clock::now() - began));
    rows += entries.size();
  }
  std::printf("cold     history of one device, the store opened after its file left the system's cache:\n"
              "           median %.1f ms, max %.1f ms (%zu rows on average, opening included)\n",
              Quantile(ms, 0.5), *std::max_element(ms.begin(), ms.end()), rows / ms.size());
}

void Queries(const Settings& settings) {
  const std::string path = StorePath(settings);
  std::unique_ptr<FleetStore> store;
  const Clock::time_point opening = Clock::now();
  if (!Check(FleetStore::Open(path, StoreAccess::READ, &store), "open")) return;
  const double open_ms = Ms(Clock::now() - opening);
  std::printf("queries  on %ld entries of %d devices; the store opened in %.2f ms\n", CountEntries(path), settings.devices,
              open_ms);
  std::mt19937 random(7);
  std::vector<JournalEntry> entries;
  auto device = [&] { return Mac(static_cast<int>(random() % static_cast<unsigned>(settings.devices))); };
  {
    HistoryQuery query;
    query.one_device = true;
    query.mac = device();
    const Clock::time_point began = Clock::now();
    store->History(query, &entries);
    std::printf("           %-44s %7.3f ms  (%zu rows)\n", "first history after opening", Ms(Clock::now() - began),
                entries.size());
  }
  Time("history of one device", 200, [&](int) {
    HistoryQuery query;
    query.one_device = true;
    query.mac = device();
    store->History(query, &entries);
    return entries.size();
  });
  Time("history of one device, one week", 200, [&](int i) {
    HistoryQuery query;
    query.one_device = true;
    query.mac = device();
    query.since_us = START_US + (i % 50) * 7 * 86400 * SECOND;
    query.until_us = query.since_us + 7 * 86400 * SECOND;
    store->History(query, &entries);
    return entries.size();
  });
  Time("history of everyone, one day", 50, [&](int i) {
    HistoryQuery query;
    query.since_us = START_US + (i * 7 % 360) * 86400 * SECOND;
    query.until_us = query.since_us + 86400 * SECOND;
    store->History(query, &entries);
    return entries.size();
  });
  std::vector<StoredDevice> devices;
  Time("inventory", 10, [&](int) {
    store->Inventory(&devices);
    return devices.size();
  });
  Time("snapshot of one device at a time (found)", 200, [&](int i) {
    Snapshot snapshot;
    bool found = false;
    store->SnapshotAt(device(), START_US + (i % 300) * 86400 * SECOND, &snapshot, &found);
    return static_cast<std::size_t>(found);
  });
  Time("last URI of one device (found)", 200, [&](int) {
    std::string uri;
    bool found = false;
    store->LastUri(device(), &uri, &found);
    return static_cast<std::size_t>(found);
  });
  Time("the last batch and its entries", 20, [&](int) {
    StoredRun run;
    bool found = false;
    store->LastRun(true, &run, &found);
    store->RunEntries(run.id, &entries);
    return entries.size();
  });
}

// Runs `row` for rows 0..rows-1 on `jobs` threads, each taking the next row, as a runner's run.
template <typename Row>
void RunJobs(int rows, int jobs, Row row) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < rows;) row(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The store's share of an apply of 100 rows, 16 at once, as a rollout makes it: a run that reads
// every row (one exchange each), then a run that writes each row and reads it back (two exchanges),
// each exchange 3.3 ms. With the store: opened, the search round recorded, the run started, the
// snapshot of each read, each write's entry begun before it and completed after the read-back (and,
// with `acknowledged`, also once the write was acknowledged), the run ended, the store closed.
double ApplyOnce(const std::string& path, bool with_store, bool acknowledged) {
  constexpr int ROWS = 100;
  constexpr int JOBS = 16;
  const auto exchange = std::chrono::microseconds(3300);
  const Clock::time_point began = Clock::now();
  std::unique_ptr<FleetStore> store;
  RunId run = 0;
  std::atomic<bool> ok{true};
  auto check = [&](const StoreStatus& status, const char* what) {
    if (!Check(status, what)) ok = false;
  };
  auto ip = [](int row) { return "10.77.0." + std::to_string(row + 2); };
  if (with_store) {
    check(FleetStore::Open(path, StoreAccess::WRITE, &store), "open");
    if (!store) return -1;
    std::vector<SeenDevice> round;
    for (int k = 0; k < ROWS; ++k) round.push_back(SeenDevice{Mac(k), "读卡器-" + std::to_string(k), ip(k), "2.3", "eth1"});
    check(store->RecordRound(round), "round");
    RunStart start;
    start.origin = ThisProcessOrigin(FrontEnd::CLI);
    start.command = "apply";
    start.batch = true;
    check(store->StartRun(start, &run), "run");
  }
  const Clock::time_point reads_began = Clock::now();
  RunJobs(ROWS, JOBS, [&](int row) {
    std::this_thread::sleep_for(exchange);
    if (store) check(store->AddSnapshot(Mac(row), ip(row), Block(row, 0)), "snapshot");
  });
  const Clock::time_point writes_began = Clock::now();
  RunJobs(ROWS, JOBS, [&](int row) {
    EntryId id = 0;
    if (store) {
      JournalStart entry;
      entry.run = run;
      entry.mac = Mac(row);
      entry.ip = ip(row);
      entry.request = ConfigRequest(Block(row, 0), Block(row, 1));
      check(store->BeginEntry(entry, &id), "begin");
    }
    std::this_thread::sleep_for(exchange);
    if (store && acknowledged) check(store->CompleteEntry(id, JournalOutcome{JournalResult::ACKNOWLEDGED, -1, ""}), "ack");
    std::this_thread::sleep_for(exchange);
    if (store) check(store->CompleteEntry(id, JournalOutcome{JournalResult::VERIFIED, -1, ""}), "verified");
  });
  const Clock::time_point writes_ended = Clock::now();
  if (store) check(store->EndRun(run), "end run");
  store.reset();
  const Clock::time_point ended = Clock::now();
  if (std::getenv("BENCH_STORE_PHASES") != nullptr) {
    std::fprintf(stderr, "  %s: before %.2f ms, reads %.2f ms, writes %.2f ms, after %.2f ms\n",
                 with_store ? "with" : "without", Ms(reads_began - began), Ms(writes_began - reads_began),
                 Ms(writes_ended - writes_began), Ms(ended - writes_ended));
  }
  return ok ? Ms(ended - began) : -1;
}

void Apply(const Settings& settings) {
  const std::string path = StorePath(settings);
  std::printf("apply    100 rows, 16 jobs, a read run and a write run of 3.3 ms exchanges, on the store of %ld entries,\n"
              "         9 interleaved rounds:\n",
              CountEntries(path));
  for (bool acknowledged : {false, true}) {
    std::vector<double> with;
    std::vector<double> without;
    std::vector<double> ratios;
    for (int round = 0; round < 9; ++round) {
      const double a = ApplyOnce(path, false, acknowledged);
      const double b = ApplyOnce(path, true, acknowledged);
      if (a < 0 || b < 0) return;
      without.push_back(a);
      with.push_back(b);
      ratios.push_back(b / a);
    }
    std::printf("           %s: without the store %.1f ms, with it %.1f ms (medians): %.3fx; per round %.3f-%.3fx\n",
                acknowledged ? "outcome written at the acknowledgement and after the read-back"
                             : "outcome written once, after the read-back                   ",
                Quantile(without, 0.5), Quantile(with, 0.5), Quantile(with, 0.5) / Quantile(without, 0.5),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      settings.dir = argv[++i];
    } else if (arg == "--entries" && i + 1 < argc) {
      settings.entries = std::atol(argv[++i]);
    } else if (arg == "--devices" && i + 1 < argc) {
      settings.devices = std::atoi(argv[++i]);
    } else {
      sections.push_back(arg);
    }
  }
  if (settings.entries <= 0 || settings.devices <= 0) {
    std::fprintf(stderr, "usage: bench_store [--dir DIR] [--entries N] [--devices D] [build] [size] [queries] [apply]\n");
    return 2;
  }
  auto wanted = [&](const char* name) {
    return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
  };
  if (wanted("build") || wanted("size") || wanted("calls") || wanted("queries") || wanted("cold") || wanted("apply")) {
    if (!Build(settings)) return 1;
  }
  if (wanted("size")) Size(settings);
  if (wanted("calls")) Calls(settings);
  if (wanted("queries")) Queries(settings);
  if (wanted("cold")) ColdHistory(settings);
  if (wanted("apply")) Apply(settings);
  return 0;
}
