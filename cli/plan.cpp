// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/plan.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "device/device_engine.h"
#include "cli/csv_table.h"

namespace {

// Turns CSV text into checked plan rows, gathering problems so that one pass can report several.
// ParsePlan splits the text into records, ParseRecords has ParseHeader give each column a meaning,
// and ParseCells then fills one row at a time by that list. All of them append to one error list
// whose emptiness decides success, so it must be empty at the start, as ParsePlan makes it. A bad
// header ends the work before any row is read. PlanAddressClashes is a separate pass over finished
// rows, which ParsePlan does not run.
enum class Column { MAC, PASSWORD, FIELD, URI, NEW_PASSWORD, WRITE_FILES, REBOOT };

// One header cell resolved to its meaning. The field member counts only when kind is FIELD; for
// other kinds it just holds its initial zero value.
struct PlanColumn {
  Column kind;
  ConfigField field;
};

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, and a plain char above 127 may
  // be negative, hence the unsigned char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool ColumnFromName(const std::string& header, PlanColumn* column) {
  const std::string name = Lower(header);
  static const std::map<std::string, Column> OTHERS = {
      {"mac", Column::MAC},
      {"password", Column::PASSWORD},
      {"uri", Column::URI},
      {"new-password", Column::NEW_PASSWORD},
      {"new_password", Column::NEW_PASSWORD},
      {"write-files", Column::WRITE_FILES},
      {"write_files", Column::WRITE_FILES},
      {"reboot", Column::REBOOT},
  };
  // These names are tried before the configuration fields. Both spellings of new-password and
  // write-files give the same kind, which is how ParseHeader sees that they are one column.
  auto other = OTHERS.find(name);
  if (other != OTHERS.end()) {
    column->kind = other->second;
    return true;
  }
  if (FieldFromName(name, &column->field)) {
    column->kind = Column::FIELD;
    return true;
  }
  return false;
}

// "yes" or an empty cell.
bool ParseYes(const std::string& cell, bool* value) {
  const std::string text = Lower(cell);
  // "no" counts like an empty cell, in any letter case. Other words, such as "true" or "1", are
  // refused and leave *value untouched.
  if (text.empty() || text == "no") {
    *value = false;
    return true;
  }
  if (text == "yes") {
    *value = true;
    return true;
  }
  return false;
}

std::string At(int line) { return "line " + std::to_string(line) + ": "; }

const char COLUMN_LIST[] =
    "mac, password, alias, ip, port, mask, gateway, mode, target-ip, target-port, uri, new-password, write-files, "
    "reboot";

// What a column means, whatever its spelling: a field by its field, the others by their kind.
std::pair<Column, int> Meaning(const PlanColumn& column) {
  // The second number tells ip from port, which are both of kind FIELD. The other kinds get a
  // fixed -1, so that their unused field cannot take part in the comparison.
  return {column.kind, column.kind == Column::FIELD ? static_cast<int>(column.field) : -1};
}

// The header: what each column means. Two spellings of one column would let one cancel the other
// unseen, so they are refused like a column written twice.
bool ParseHeader(const CsvRecord& header, std::vector<PlanColumn>* columns, std::vector<std::string>* errors) {
  std::map<std::pair<Column, int>, std::string> first_name;
  bool has_mac = false;
  for (const std::string& name : header.fields) {
    PlanColumn column{};
    if (!ColumnFromName(name, &column)) {
      errors->push_back(At(header.line) + "unknown column \"" + name + "\" (columns: " + COLUMN_LIST + ")");
      // From here on columns is shorter than header.fields and the indexes no longer match. The
      // false result keeps ParseRecords from using such a list.
      continue;
    }
    // emplace keeps the earlier entry, so the message can quote the spelling that came first.
    auto [first, inserted] = first_name.emplace(Meaning(column), name);
    if (!inserted) {
      errors->push_back(At(header.line) + (first->second == name
                                               ? "column \"" + name + "\" appears twice"
                                               : "columns \"" + first->second + "\" and \"" + name +
                                                     "\" are the same column; keep one"));
    }
    has_mac = has_mac || column.kind == Column::MAC;
    columns->push_back(column);
  }
  if (!has_mac) errors->push_back(At(header.line) + "the header has no mac column");
  return errors->empty();
}

// A password cell: any text but a NUL byte or bytes that are not UTF-8.
bool TakePassword(const std::string& cell, const std::string& name, int line, SecretText* password,
                  std::vector<std::string>* errors) {
  std::string error;
  if (!CheckPasswordText(cell, name, &error)) {
    errors->push_back(At(line) + error);
    return false;
  }
  password->text() = cell;
  return true;
}

// One row's cells into *row. False, with every problem in *errors, when a cell is wrong.
bool ParseCells(const CsvRecord& record, const CsvRecord& header, const std::vector<PlanColumn>& columns,
                PlanRow* row, std::vector<std::string>* errors) {
  row->line = record.line;
  bool row_ok = true;
  std::string error;
  // One index serves columns, header and record alike. That needs a header without errors and a
  // record with as many cells as the header, both settled by ParseRecords before the call.
  for (size_t c = 0; c < columns.size(); ++c) {
    const std::string& cell = record.fields[c];
    const std::string& name = header.fields[c];
    switch (columns[c].kind) {
      case Column::MAC:
        if (!ParseMac(cell, &row->mac)) {
          errors->push_back(At(record.line) + "\"" + cell +
                            "\" is not a MAC (02:77:00:00:00:01, 02-77-00-00-00-01 or 027700000001)");
          row_ok = false;
        }
        break;
      case Column::PASSWORD:
        // An empty cell means the global password (so a device without one needs an empty global one).
        row->has_password = !cell.empty();
        // TakePassword stands left of && so that it still runs, and reports, when an earlier cell
        // has already failed the row.
        row_ok = TakePassword(cell, "password", record.line, &row->password, errors) && row_ok;
        break;
      case Column::FIELD: {
        // An empty cell adds no change, so it cannot be used to blank a setting such as the alias.
        if (cell.empty()) break;
        FieldChange change;
        if (!ParseFieldValue(columns[c].field, cell, &change, &error)) {
          errors->push_back(At(record.line) + error);
          row_ok = false;
        } else {
          row->changes.push_back(change);
        }
        break;
      }
      case Column::URI:
        if (cell.empty()) break;
        if (!CheckUri(cell, &error)) {
          errors->push_back(At(record.line) + error);
          row_ok = false;
        }
        // This is set even when CheckUri failed: row_ok is false by then, and ParseRecords drops
        // the whole row.
        row->has_uri = true;
        row->uri = cell;
        break;
      case Column::NEW_PASSWORD:
        if (cell.empty()) break;
        if (!CheckNewPasswordText(cell, &error)) {
          errors->push_back(At(record.line) + "new-password: " + error);
          row_ok = false;
        }
        row->has_new_password = true;
        row_ok = TakePassword(cell, "new-password", record.line, &row->new_password, errors) && row_ok;
        break;
      case Column::WRITE_FILES:
      case Column::REBOOT: {
        // Both yes/no columns share this branch; the reference picks the member that ParseYes
        // writes to.
        bool& flag = columns[c].kind == Column::REBOOT ? row->reboot : row->write_files;
        if (!ParseYes(cell, &flag)) {
          errors->push_back(At(record.line) + name + " \"" + cell + "\": write yes, or leave the cell empty");
          row_ok = false;
        }
        break;
      }
    }
  }
  return row_ok;
}

bool ParseRecords(const std::vector<CsvRecord>& records, std::vector<PlanRow>* rows,
                  std::vector<std::string>* errors) {
  if (records.empty()) {
    errors->push_back("the plan is empty: it needs a header row with a mac column");
    return false;
  }
  const CsvRecord& header = records[0];
  std::vector<PlanColumn> columns;
  if (!ParseHeader(header, &columns, errors)) return false;

  // Rows are made in place: a moved row would leave its passwords' characters behind.
  rows->reserve(records.size() - 1);
  std::map<MacAddress, int> lines_of_mac;
  for (size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& record = records[r];
    // ParseCells indexes the cells by column, so a short row must be turned away here. With 14
    // columns and 13 cells it would read past the end.
    if (record.fields.size() != columns.size()) {
      errors->push_back(At(record.line) + std::to_string(record.fields.size()) + " cells, the header has " +
                        std::to_string(columns.size()));
      continue;
    }
    // Since reserve made room for every record after the header, this never reallocates and the
    // reference stays valid.
    PlanRow& row = rows->emplace_back();
    if (!ParseCells(record, header, columns, &row, errors)) {
      rows->pop_back();
      continue;
    }
    // Only rows whose cells all passed are entered, so a repeat of a MAC from a rejected row is
    // not reported. A third row with the same MAC is still compared with the first one's line.
    auto [it, inserted] = lines_of_mac.emplace(row.mac, row.line);
    if (!inserted) {
      errors->push_back(At(row.line) + MacText(row.mac) + " is planned already on line " + std::to_string(it->second));
      rows->pop_back();
    }
  }
  // When rows were present but all were rejected, their own errors already explain the empty
  // result.
  if (errors->empty() && rows->empty()) errors->push_back("the plan has a header but no rows");
  return errors->empty();
}

}  // namespace

std::vector<std::string> PlanExportColumns() {
  // mac comes first because ParseHeader refuses a header without it; the rest follow the order of
  // CONFIG_FIELDS.
  std::vector<std::string> columns{"mac"};
  for (ConfigField field : CONFIG_FIELDS) columns.push_back(FieldColumn(field));
  return columns;
}

bool CheckUri(const std::string& uri, std::string* error) {
  // The limit applies to the length in the device's encoding, which can differ from uri.size().
  const std::size_t bytes = DeviceTextBytes(uri);
  if (bytes > DEVICE_TEXT_MAX_BYTES) {
    *error = "the URI takes " + std::to_string(bytes) + " bytes; at most " +
             std::to_string(DEVICE_TEXT_MAX_BYTES) + " fit";
    return false;
  }
  return true;
}

bool CheckNewPasswordText(const std::string& password, std::string* error) {
  // The password is passed as its own repetition, so the two cannot differ. Of the possible
  // results only TOO_LONG fails here; NUL bytes and bad UTF-8 are left to TakePassword.
  if (CheckNewPassword(password, password) == NewPasswordCheck::TOO_LONG) {
    *error = "a device password holds at most " + std::to_string(NEW_PASSWORD_MAX_BYTES) + " bytes";
    return false;
  }
  return true;
}

bool ParsePlan(const std::string& text, std::vector<PlanRow>* rows, std::vector<std::string>* errors) {
  rows->clear();
  errors->clear();
  std::vector<CsvRecord> records;
  std::string error;
  if (!ParseCsv(text, &records, &error)) {
    errors->push_back(error);
    // Even a failed parse may have filled some records, and their cells can hold passwords.
    WipeCsvRecords(&records);
    return false;
  }
  const bool parsed = ParseRecords(records, rows, errors);
  // The wipe has to wait until ParseRecords returns, because it reads the cells by reference; it
  // also comes before the result is looked at, so both outcomes pass through it.
  WipeCsvRecords(&records);
  // A plan is taken whole or not at all: one bad row among a hundred leaves no rows.
  if (!parsed) rows->clear();
  return parsed;
}

std::vector<std::string> PlanAddressClashes(const std::vector<PlanRow>& rows) {
  std::vector<std::string> clashes;
  std::map<Ipv4Address, int> first_line;
  for (const PlanRow& row : rows) {
    for (const FieldChange& change : row.changes) {
      if (change.field != ConfigField::IP) continue;
      auto [it, inserted] = first_line.emplace(change.address, row.line);
      if (!inserted) {
        clashes.push_back(At(row.line) + "ip " + Ipv4Text(change.address) + " is assigned on line " +
                          std::to_string(it->second) + " too");
      }
    }
  }
  return clashes;
}
