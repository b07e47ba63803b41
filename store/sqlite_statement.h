// SPDX-License-Identifier: GPL-3.0-or-later
// A statement prepared once for the life of its connection, with bound parameters only, and the
// use of it that resets it again (a statement left unreset would hold its read transaction open).
// Inside the store's own sources.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLite's result code.
  int Prepare(sqlite3* db, const char* sql);
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// One execution of a prepared statement: parameters bound from 1 on, rows stepped through, and the
// statement reset with its parameters cleared when the use ends.
class StatementUse {
 public:
  explicit StatementUse(Statement& statement) : statement_(statement.get()) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  StatementUse& Int(std::int64_t value);
  StatementUse& Real(double value);
  StatementUse& Text(const std::string& text);
  StatementUse& Blob(const void* bytes, std::size_t size);
  StatementUse& Null();
  // Binds text, or NULL when `present` is false.
  StatementUse& TextOrNull(bool present, const std::string& text);
  StatementUse& IntOrNull(bool present, std::int64_t value);

  // SQLITE_ROW, SQLITE_DONE or the error; the first error in binding when there was one.
  int Step();

  std::int64_t ColumnInt(int column) const { return sqlite3_column_int64(statement_, column); }
  double ColumnReal(int column) const { return sqlite3_column_double(statement_, column); }
  bool ColumnNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  // The column's bytes as they are stored (NUL bytes and all).
  std::string ColumnText(int column) const;
  // Copies at most `size` bytes of a blob into `bytes`; returns the blob's whole size.
  std::size_t ColumnBlob(int column, void* bytes, std::size_t size) const;

 private:
  sqlite3_stmt* statement_;
  int next_ = 1;
  int bind_error_ = SQLITE_OK;
};
