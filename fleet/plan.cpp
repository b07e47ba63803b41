// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/plan.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "base/csv_text.h"
#include "base/printable_text.h"
#include "device/command_session.h"

namespace {

// VERSION: what a device reports and no plan can set; a device list's column, read and left alone.
enum class Column { MAC, PASSWORD, FIELD, URI, NEW_PASSWORD, WRITE_FILES, REBOOT, VERSION };

// `field` means something only when `kind` is FIELD. Meaning() leaves it out for the other kinds.
struct PlanColumn {
  Column kind;
  ConfigField field;
};

std::string Lower(std::string text) {
  // tolower is undefined for negative values, which a plain char can have for bytes of 0x80 and
  // above, hence the unsigned char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Case does not matter: "MAC" and "mac" are one column. The fixed names are looked up first, so a
// configuration field of the same name would never be reached. When it returns false, the column's
// kind has not been set.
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
      {"version", Column::VERSION},
  };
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
  // A written "no" counts as an empty cell, in any case of letters. Other texts, such as "1" or
  // "true", are refused and leave *value untouched.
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

// Fills in what every problem has. Callers push it and then set the details of its kind through
// problems->back().
PlanProblem Problem(PlanProblem::Kind kind, int line) {
  PlanProblem problem;
  problem.kind = kind;
  problem.line = line;
  return problem;
}

// What a column means, whatever its spelling: a field by its field, the others by their kind.
std::pair<Column, int> Meaning(const PlanColumn& column) {
  // The -1 makes all columns of one non-field kind compare equal, while two fields stay apart by
  // their number.
  return {column.kind, column.kind == Column::FIELD ? static_cast<int>(column.field) : -1};
}

// The header: what each column means. Two spellings of one column would let one cancel the other
// unseen, so they are refused like a column written twice.
bool ParseHeader(const CsvRecord& header, std::vector<PlanColumn>* columns, std::vector<PlanProblem>* problems) {
  // Maps each meaning to the spelling that came first. "mac" twice is COLUMN_TWICE; "new-password"
  // followed by "new_password" is SAME_COLUMN, with the first spelling as other_name.
  std::map<std::pair<Column, int>, std::string> first_name;
  bool has_mac = false;
  for (const std::string& name : header.fields) {
    PlanColumn column{};
    if (!ColumnFromName(name, &column)) {
      problems->push_back(Problem(PlanProblem::UNKNOWN_COLUMN, header.line));
      problems->back().name = name;
      continue;
    }
    auto [first, inserted] = first_name.emplace(Meaning(column), name);
    if (!inserted) {
      problems->push_back(Problem(first->second == name ? PlanProblem::COLUMN_TWICE : PlanProblem::SAME_COLUMN,
                                  header.line));
      problems->back().name = name;
      problems->back().other_name = first->second;
    }
    has_mac = has_mac || column.kind == Column::MAC;
    columns->push_back(column);
  }
  if (!has_mac) problems->push_back(Problem(PlanProblem::NO_MAC_COLUMN, header.line));
  // An unknown name adds no entry to `columns`, which would shift the later ones against the
  // cells. Such a header is a problem and ends the parse here, so ParseCells sees `columns` and
  // the header only in step. The test relies on `problems` having been empty at the start, as
  // ParsePlan leaves it.
  return problems->empty();
}

// A password cell: any text but a NUL byte or bytes that are not UTF-8.
bool TakePassword(const std::string& cell, const std::string& name, int line, SecretText* password,
                  std::vector<PlanProblem>* problems) {
  const SecretTextProblem text = CheckSecretText(cell);
  if (text != SecretTextProblem::NONE) {
    problems->push_back(Problem(PlanProblem::PASSWORD_NOT_TEXT, line));
    problems->back().name = name;
    problems->back().text = text;
    return false;
  }
  // A device's buffer holds 255 bytes: a longer password would be cut without a word.
  const std::size_t bytes = std::max(cell.size(), DeviceTextBytes(cell));
  // Both the cell's own length and its length as device text must stay within the limit. The
  // larger one is tested and reported.
  if (bytes > DEVICE_TEXT_MAX_BYTES) {
    problems->push_back(Problem(PlanProblem::PASSWORD_TOO_LONG, line));
    problems->back().name = name;
    problems->back().count = bytes;
    return false;
  }
  // Reached only by a cell that passed both checks; a refused one leaves *password as it was.
  password->text() = cell;
  return true;
}

// One row's cells into *row. False, with every problem in *problems, when a cell is wrong.
bool ParseCells(const CsvRecord& record, const CsvRecord& header, const std::vector<PlanColumn>& columns,
                PlanRow* row, std::vector<PlanProblem>* problems) {
  // Goes on after a wrong cell, so that one pass reports everything wrong with the row. A row that
  // failed may be half filled, and the caller drops it.
  row->line = record.line;
  bool row_ok = true;
  // Needs as many cells as columns; ParseRecords checks that before the call.
  for (size_t c = 0; c < columns.size(); ++c) {
    const std::string& cell = record.fields[c];
    const std::string& name = header.fields[c];
    switch (columns[c].kind) {
      case Column::MAC:
        if (!ParseMac(cell, &row->mac)) {
          problems->push_back(Problem(PlanProblem::NOT_A_MAC, record.line));
          problems->back().cell = cell;
          row_ok = false;
        }
        break;
      case Column::PASSWORD:
        // An empty cell means the global password (so a device without one needs an empty global one).
        row->has_password = !cell.empty();
        // The call stands left of the && so that it runs, and reports, even when an earlier cell
        // has already failed.
        row_ok = TakePassword(cell, "password", record.line, &row->password, problems) && row_ok;
        break;
      case Column::FIELD: {
        // An empty cell leaves the device's field as it is: no change is recorded.
        if (cell.empty()) break;
        FieldChange change;
        FieldProblem field;
        if (!ParseFieldValue(columns[c].field, cell, &change, &field)) {
          problems->push_back(Problem(PlanProblem::BAD_FIELD, record.line));
          problems->back().field = field;
          row_ok = false;
        } else {
          row->changes.push_back(change);
        }
        break;
      }
      case Column::URI: {
        if (cell.empty()) break;
        std::size_t bytes = 0;
        // The length is measured only for a cell that is proper text, so a cell gets one URI
        // problem at most.
        if (const SecretTextProblem text = CheckSecretText(cell); text != SecretTextProblem::NONE) {
          problems->push_back(Problem(PlanProblem::URI_NOT_TEXT, record.line));
          problems->back().text = text;
          row_ok = false;
        } else if (!UriFits(cell, &bytes)) {
          problems->push_back(Problem(PlanProblem::URI_TOO_LONG, record.line));
          problems->back().count = bytes;
          row_ok = false;
        }
        row->has_uri = true;
        row->uri = cell;
        break;
      }
      case Column::NEW_PASSWORD:
        if (cell.empty()) break;
        // Checked apart from TakePassword, which tests the text and its length as any password's.
        // One cell can therefore bring a problem from each.
        if (!NewPasswordFits(cell)) {
          problems->push_back(Problem(PlanProblem::NEW_PASSWORD_TOO_LONG, record.line));
          row_ok = false;
        }
        row->has_new_password = true;
        row_ok = TakePassword(cell, "new-password", record.line, &row->new_password, problems) && row_ok;
        break;
      case Column::WRITE_FILES:
      case Column::REBOOT: {
        // Both columns hold a yes or no, so they share the parsing and differ only in the flag it
        // fills.
        bool& flag = columns[c].kind == Column::REBOOT ? row->reboot : row->write_files;
        if (!ParseYes(cell, &flag)) {
          problems->push_back(Problem(PlanProblem::NOT_YES, record.line));
          problems->back().name = name;
          problems->back().cell = cell;
          row_ok = false;
        }
        break;
      }
      case Column::VERSION:
        break;
    }
  }
  return row_ok;
}

bool ParseRecords(const std::vector<CsvRecord>& records, std::vector<PlanRow>* rows,
                  std::vector<PlanProblem>* problems) {
  if (records.empty()) {
    problems->push_back(Problem(PlanProblem::EMPTY, 0));
    return false;
  }
  const CsvRecord& header = records[0];
  std::vector<PlanColumn> columns;
  if (!ParseHeader(header, &columns, problems)) return false;

  // Rows are made in place: a moved row would leave its passwords' characters behind.
  rows->reserve(records.size() - 1);
  std::map<MacAddress, int> lines_of_mac;
  for (size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& record = records[r];
    // A row with too few or too many cells is reported and skipped, and the rows after it are
    // still read, so that one call finds their problems too.
    if (record.fields.size() != columns.size()) {
      problems->push_back(Problem(PlanProblem::CELL_COUNT, record.line));
      problems->back().count = record.fields.size();
      problems->back().expected = columns.size();
      continue;
    }
    // The space reserved above is enough for every record after the header, so `row` stays valid
    // and no earlier row moves.
    PlanRow& row = rows->emplace_back();
    if (!ParseCells(record, header, columns, &row, problems)) {
      rows->pop_back();
      continue;
    }
    auto [it, inserted] = lines_of_mac.emplace(row.mac, row.line);
    if (!inserted) {
      problems->push_back(Problem(PlanProblem::MAC_TWICE, row.line));
      problems->back().mac = row.mac;
      problems->back().other_line = it->second;
      rows->pop_back();
    }
  }
  // For a plan of a header alone. When rows were there but all were wrong, their own problems
  // already say so.
  if (problems->empty() && rows->empty()) problems->push_back(Problem(PlanProblem::NO_ROWS, 0));
  return problems->empty();
}

}  // namespace

// Gives the steps in a fixed order, whatever the order of the plan's columns: a row with `reboot`
// and a URI gives URI, then REBOOT. Field changes in row.changes add no step here.
std::vector<FleetStep> PlannedSteps(const PlanRow& row) {
  std::vector<FleetStep> steps;
  if (row.has_uri) steps.push_back(FleetStep::URI);
  if (row.has_new_password) steps.push_back(FleetStep::NEW_PASSWORD);
  if (row.write_files) steps.push_back(FleetStep::WRITE_FILES);
  if (row.reboot) steps.push_back(FleetStep::REBOOT);
  return steps;
}

// PlanCsv fills its rows in this same order, "mac" and then CONFIG_FIELDS; the two must change
// together, or cells land under the wrong names.
std::vector<std::string> PlanExportColumns() {
  std::vector<std::string> columns{"mac"};
  for (ConfigField field : CONFIG_FIELDS) columns.push_back(FieldColumn(field));
  return columns;
}

std::string PlanCsv(const std::vector<PlanDevice>& devices, std::vector<std::size_t>* unwritten_aliases,
                    bool printable) {
  // Takes the cells by value, so rewriting them for display touches only the copy. It happens
  // before CsvLine builds the line, so that any quoting fits the final text.
  auto line = [printable](std::vector<std::string> cells) {
    if (printable) {
      for (std::string& cell : cells) cell = PrintableText(cell);
    }
    return CsvLine(cells);
  };
  std::string text = CsvLine(PlanExportColumns());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    std::vector<std::string> cells{devices[i].mac};
    for (ConfigField field : CONFIG_FIELDS) {
      std::string cell = FieldText(devices[i].config, field);
      // An alias that is not valid UTF-8 cannot be written unchanged, so its cell stays empty and
      // the device's index is noted. Read back as a plan, the empty cell leaves the device's alias
      // alone. Indexes are added to the caller's list, which is not cleared first.
      if (field == ConfigField::ALIAS && ValidUtf8Text(cell) != cell) {
        unwritten_aliases->push_back(i);
        cell.clear();
      }
      cells.push_back(cell);
    }
    text += line(cells);
  }
  return text;
}

bool UriFits(const std::string& uri, std::size_t* bytes) {
  *bytes = DeviceTextBytes(uri);
  // A text of exactly the limit still fits. *bytes is set either way, so the caller can report the
  // length.
  return *bytes <= DEVICE_TEXT_MAX_BYTES;
}

bool NewPasswordFits(const std::string& password) {
  // Given as its own repetition, as there is no second entry to compare. Only TOO_LONG counts
  // here; any other verdict passes as fitting.
  return CheckNewPassword(password, password) != NewPasswordCheck::TOO_LONG;
}

// Goes from text to CSV records to rows, all or nothing: with a single problem *rows comes back
// empty, while *problems lists what was found. Shared addresses are not looked for here;
// PlanAddressClashes does that.
bool ParsePlan(const std::string& text, std::vector<PlanRow>* rows, std::vector<PlanProblem>* problems) {
  rows->clear();
  problems->clear();
  std::vector<CsvRecord> records;
  CsvProblem csv;
  // Passwords are taken as written: a blank or an apostrophe at their edge is part of them.
  const auto password_column = [](const std::string& name) {
    PlanColumn column{};
    // An unknown header name is simply no password column at this point; ParseHeader reports it
    // later.
    return ColumnFromName(name, &column) && (column.kind == Column::PASSWORD || column.kind == Column::NEW_PASSWORD);
  };
  if (!ParseCsv(text, &records, &csv, password_column)) {
    problems->push_back(Problem(PlanProblem::NOT_CSV, csv.line));
    problems->back().csv = csv;
    // The records hold the passwords in plain text, so they are wiped on this way out as well as
    // after parsing.
    WipeCsvRecords(&records);
    return false;
  }
  // Kept in a variable so that the records can be wiped between the parsing and the return.
  const bool parsed = ParseRecords(records, rows, problems);
  WipeCsvRecords(&records);
  if (!parsed) rows->clear();
  return parsed;
}

// ParsePlan sets these flags only for cells that are not empty, so a plan with an empty password
// column holds none.
bool PlanHoldsPasswords(const std::vector<PlanRow>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const PlanRow& row) { return row.has_password || row.has_new_password; });
}

std::vector<PlanProblem> PlanAddressClashes(const std::vector<PlanRow>& rows) {
  std::vector<PlanProblem> clashes;
  std::map<Ipv4Address, int> first_line;
  for (const PlanRow& row : rows) {
    for (const FieldChange& change : row.changes) {
      if (change.field != ConfigField::IP) continue;
      auto [it, inserted] = first_line.emplace(change.address, row.line);
      if (!inserted) {
        clashes.push_back(Problem(PlanProblem::ADDRESS_TWICE, row.line));
        clashes.back().ip = change.address;
        clashes.back().other_line = it->second;
      }
    }
  }
  return clashes;
}

namespace {

// `from` and `to` must be two objects: the wipe comes first and would take the source with it.
void CopySecret(const SecretText& from, SecretText* to) {
  to->Wipe();
  to->Append(from.text().data(), from.text().size());
}

// A plan's value of a field replaces the choice's.
void SetChange(std::vector<FieldChange>& changes, const FieldChange& change) {
  // Keeps at most one change per field. A replaced change stays at its place in the list.
  auto same = std::find_if(changes.begin(), changes.end(), [&](const FieldChange& c) { return c.field == change.field; });
  if (same != changes.end()) {
    *same = change;
  } else {
    changes.push_back(change);
  }
}

}  // namespace

// Makes one row per chosen device, in the order of `devices`; imported rows for other devices are
// left out. A plan's field values, URI and new password win over the choices. False only when the
// sequential addresses run out, and then *rows is empty.
bool MergePlanChoices(const PlanChoices& choices, const std::vector<PlanRow>& imported,
                      const std::vector<ChosenDevice>& devices, bool reads_only, std::vector<PlanRow>* rows) {
  rows->clear();
  // Made in place: a moved row would leave its passwords' characters behind.
  rows->reserve(devices.size());
  // 64 bits wide, so that counting past the highest IPv4 address shows as a larger number instead
  // of wrapping to 0.
  const std::uint64_t first = Ipv4Value(choices.first_ip);
  std::uint64_t assigned = 0;
  for (const ChosenDevice& device : devices) {
    auto planned =
        std::find_if(imported.begin(), imported.end(), [&](const PlanRow& p) { return p.mac == device.mac; });
    const PlanRow* plan = planned != imported.end() ? &*planned : nullptr;
    PlanRow& row = rows->emplace_back();
    row.line = device.line;
    row.mac = device.mac;
    // Only a plan gives a row its own password; other rows keep has_password unset, which stands
    // for the global one.
    if (plan != nullptr && plan->has_password) {
      row.has_password = true;
      CopySecret(plan->password, &row.password);
    }
    // For reads, a row carries just its line, MAC and password.
    if (reads_only) continue;
    // The choices for every device; a plan's cells go over them for its devices.
    row.changes = choices.changes;
    if (plan != nullptr) {
      for (const FieldChange& change : plan->changes) SetChange(row.changes, change);
    }
    // Looks at the merged changes, so an address from the plan or from the choices keeps a device
    // out of the sequence. `assigned` counts only addresses handed out: starting at n, with the
    // second of three answering devices having its own, the first gets n and the third n + 1.
    if (choices.sequential && device.answered && !ChangesIp(row.changes)) {
      const std::uint64_t value = first + assigned++;
      // Starting at 0xFFFFFFFE, two devices get an address and a third would need 0x100000000. The
      // whole merge is then given up, not just that row.
      if (value > 0xFFFFFFFFu) {
        rows->clear();
        return false;
      }
      FieldChange ip;
      ip.field = ConfigField::IP;
      ip.address = Ipv4FromValue(static_cast<std::uint32_t>(value));
      row.changes.push_back(ip);
    }
    const bool plan_uri = plan != nullptr && plan->has_uri;
    row.has_uri = plan_uri || choices.has_uri;
    row.uri = plan_uri ? plan->uri : (choices.has_uri ? choices.uri : std::string());
    if (plan != nullptr && plan->has_new_password) {
      row.has_new_password = true;
      CopySecret(plan->new_password, &row.new_password);
    } else if (choices.has_new_password) {
      row.has_new_password = true;
      CopySecret(choices.new_password, &row.new_password);
    }
    // Either side can ask for these steps and neither can take them back: a plan's "no" does not
    // cancel a choice made for all devices.
    row.write_files = choices.write_files || (plan != nullptr && plan->write_files);
    row.reboot = choices.reboot || (plan != nullptr && plan->reboot);
  }
  return true;
}
