// SPDX-License-Identifier: GPL-3.0-or-later
// What came of a call to the store, as a value: nothing escapes a call as an exception. Each front
// end says it in its own words; StoreErrorName is the key for scripts.
#pragma once

#include <string>

enum class StoreError {
  NONE,
  ABSENT,          // opened for reading, and there is no file
  CANNOT_OPEN,     // the file or its folder cannot be made or opened (system_errno says why)
  NOT_A_DATABASE,  // the file is not an SQLite database
  NOT_A_STORE,     // a database, but another program's: left as it is
  READ_ONLY,       // the file or its folder cannot be written
  FULL,            // the disk (or the file system's quota) is full
  NEWER_SCHEMA,    // written by a newer version of this program (schema_version): left as it is
  OLDER_SCHEMA,    // opened for reading, of an older schema: opened for writing once, it is migrated
  BUSY,            // other processes kept it locked for longer than the busy time-out
  CORRUPT,         // the database is damaged
  INVALID,         // the store refused what was asked (a run or an entry it does not hold)
  FAILED,          // anything else SQLite reports (sqlite_code, detail)
};

// "absent", "cannot-open", "not-a-database", "not-a-store", "read-only", "full", "newer-schema",
// "older-schema", "busy", "corrupt", "invalid", "failed"; "" for NONE.
const char* StoreErrorName(StoreError error);

struct StoreStatus {
  StoreError error = StoreError::NONE;
  int sqlite_code = 0;     // SQLite's extended result code, when SQLite said it
  int system_errno = 0;    // the system's errno behind it, when there was one
  int schema_version = 0;  // NEWER_SCHEMA, OLDER_SCHEMA: the file's
  std::string detail;      // SQLite's own words (English), for a log line

  bool ok() const { return error == StoreError::NONE; }
};
