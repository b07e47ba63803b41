// SPDX-License-Identifier: GPL-3.0-or-later
// What the store's tests share: a folder of their own, a store opened in it on a clock the test
// moves, configuration blocks and requests to write, and the file's bytes and SQLite's own view of
// it, read without the store.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/text_encoding.h"
#include "config/config_block.h"
#include "store/fleet_store.h"
#include "tests/support/read_file.h"

namespace storetest {

// A fresh folder under TMPDIR (or /tmp), removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/torvexa-store-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline MacAddress Mac(int k) { return MacAddress{0x02, 0x77, 0x00, 0x00, static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)}; }

// A block as a device of that alias (UTF-8) and address reports it, its unknown bytes not all zero
// (the store keeps all 256).
inline ConfigBlock Block(const std::string& alias, std::uint8_t last_octet, std::uint16_t port = 8000) {
  ConfigBlock block{};
  const std::string device_text = ToGb18030(alias.c_str());
  std::memcpy(block.alias, device_text.data(), device_text.size() < 20 ? device_text.size() : 20);
  block.work_mode = 1;
  const std::uint8_t ip[4] = {10, 0, 0, last_octet};
  std::memcpy(block.device_ip, ip, 4);
  const std::uint8_t mask[4] = {255, 255, 255, 0};
  std::memcpy(block.netmask, mask, 4);
  const std::uint8_t gateway[4] = {10, 0, 0, 1};
  std::memcpy(block.gateway, gateway, 4);
  StoreConfigPort(block.service_port, port);
  const std::uint8_t target[4] = {10, 0, 0, 200};
  std::memcpy(block.target_ip, target, 4);
  StoreConfigPort(block.target_port, 9000);
  block.unused[0] = 0xA5;
  block.unused[213] = 0x5A;
  return block;
}

// A store on a clock the test sets: every time it writes is `now`.
struct ClockedStore {
  std::int64_t now = 1748736000LL * 1000000;  // 2025-06-01T00:00:00Z
  std::unique_ptr<FleetStore> store;

  StoreStatus Open(const std::string& path, StoreAccess access = StoreAccess::WRITE) {
    StoreOptions options;
    options.clock = [this] { return now; };
    return FleetStore::Open(path, access, &store, options);
  }
};

inline RunStart RunFor(const std::string& command, bool batch = false) {
  RunStart run;
  run.origin.login = "installer";
  run.origin.host = "laptop-7";
  run.origin.front_end = batch ? FrontEnd::BATCH_WINDOW : FrontEnd::CLI;
  run.command = command;
  run.batch = batch;
  return run;
}

inline JournalStart Entry(RunId run, const MacAddress& mac, const JournalRequest& request,
                          const std::string& ip = "10.0.0.5") {
  JournalStart start;
  start.run = run;
  start.mac = mac;
  start.ip = ip;
  start.request = request;
  return start;
}

// The store's file and its WAL, as bytes: what a reader of the disk would find.
inline std::string FileBytes(const std::string& path) {
  return testsupport::ReadFile(path) + testsupport::ReadFile(path + "-wal");
}

// One value a query gives, read by SQLite itself rather than the store ("" when it gives none).
inline std::string QueryText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// Runs a statement on the file as another program would.
inline bool ExecuteOn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  bool done = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

// Sets the process's time zone for the test (POSIX rules, no zone files needed), and puts the
// previous one back after it.
class TimeZone {
 public:
  explicit TimeZone(const char* rule) {
    const char* before = std::getenv("TZ");
    had_ = before != nullptr;
    if (had_) before_ = before;
    setenv("TZ", rule, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", before_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string before_;
};

// "ok", or the error's key ("full", "read-only", ...): what a test expects, readable when it fails.
inline std::string Said(const StoreStatus& status) { return status.ok() ? "ok" : StoreErrorName(status.error); }

}  // namespace storetest
