// SPDX-License-Identifier: GPL-3.0-or-later
#include "store/sqlite_statement.h"

#include <cstring>

// Runs SQLite statements whose parameters are bound in order and whose rows are read by column. A
// StatementUse binds from its first parameter on, chaining calls, then steps; a binding error is
// held until Step reports it. Since the parameter counter does not rewind, another execution needs
// a new StatementUse.
int Statement::Prepare(sqlite3* db, const char* sql) {
  sqlite3_finalize(statement_);
  statement_ = nullptr;
  return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
}

namespace {

// The first error wins: if the second bind fails and the third succeeds, the second's code
// remains.
int Kept(int error, int result) { return error != SQLITE_OK ? error : result; }

}  // namespace

StatementUse& StatementUse::Int(std::int64_t value) {
  bind_error_ = Kept(bind_error_, sqlite3_bind_int64(statement_, next_++, value));
  return *this;
}

StatementUse& StatementUse::Real(double value) {
  bind_error_ = Kept(bind_error_, sqlite3_bind_double(statement_, next_++, value));
  return *this;
}

StatementUse& StatementUse::Text(const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be gone before Step.
  bind_error_ = Kept(bind_error_, sqlite3_bind_text64(statement_, next_++, text.data(), text.size(),
                                                      SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

StatementUse& StatementUse::Blob(const void* bytes, std::size_t size) {
  bind_error_ = Kept(bind_error_, sqlite3_bind_blob64(statement_, next_++, bytes, size, SQLITE_TRANSIENT));
  return *this;
}

StatementUse& StatementUse::Null() {
  bind_error_ = Kept(bind_error_, sqlite3_bind_null(statement_, next_++));
  return *this;
}

StatementUse& StatementUse::TextOrNull(bool present, const std::string& text) {
  return present ? Text(text) : Null();
}

StatementUse& StatementUse::IntOrNull(bool present, std::int64_t value) { return present ? Int(value) : Null(); }

int StatementUse::Step() {
  // A failed bind stops execution here; otherwise the statement would run with that parameter
  // NULL.
  if (bind_error_ != SQLITE_OK) return bind_error_;
  return sqlite3_step(statement_);
}

std::string StatementUse::ColumnText(int column) const {
  const void* bytes = sqlite3_column_blob(statement_, column);
  // Asked after the blob pointer, the order SQLite advises, so the size belongs to those bytes.
  const int size = sqlite3_column_bytes(statement_, column);
  if (bytes == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::size_t StatementUse::ColumnBlob(int column, void* bytes, std::size_t size) const {
  const void* stored = sqlite3_column_blob(statement_, column);
  const int stored_size = sqlite3_column_bytes(statement_, column);
  if (stored == nullptr || stored_size <= 0) return 0;
  const std::size_t whole = static_cast<std::size_t>(stored_size);
  // With a 256-byte buffer, 300 stored bytes copy 256 and return 300, which reveals the cut; 10
  // stored bytes leave the other 246 untouched.
  std::memcpy(bytes, stored, whole < size ? whole : size);
  return whole;
}
