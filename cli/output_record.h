// SPDX-License-Identifier: GPL-3.0-or-later
// One result described once, as iproute2 describes each value once for its text and its JSON: every
// field has its key (a JSON key, a CSV header), its value for scripts and its text for people (a
// table's cell, a word of an event line). The forms are written from the same record, so a value
// cannot say one thing in a table and another in JSON; each form shows the fields it names, in the
// order it names them (a table's columns), or every field in the record's order (JSON, a line).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/cli_output.h"

class OutputRecord {
 public:
  // A field for scripts and for people.
  OutputRecord& Add(const std::string& key, Json value, std::string text);
  // A text that is the same for both.
  OutputRecord& Add(const std::string& key, const std::string& text) { return Add(key, Json(text), text); }
  // A field only scripts read (people see it in other fields' words, or not at all).
  OutputRecord& ForScripts(const std::string& key, Json value);
  // A field only people read: a word of a line, a cell of a table.
  OutputRecord& ForPeople(const std::string& key, std::string text);

  // Every field for scripts, in order.
  Json ToJson() const;
  // The people's text of a field; empty when there is none.
  std::string TextOf(const std::string& key) const;
  // The script's value of a field as a CSV cell: text as it is, true as "yes", false as empty,
  // numbers in decimal.
  std::string CellOf(const std::string& key) const;
  // Every field for people, in order: the words of a line.
  std::vector<std::string> Words() const;

 private:
  struct Field {
    std::string key;
    bool for_scripts = true;
    bool for_people = true;
    Json value;
    std::string text;
  };
  const Field* Find(const std::string& key) const;

  std::vector<Field> fields_;
};

// A table's column: its header and the key of the field it shows.
using OutputColumn = std::pair<std::string, std::string>;

// The records as a table for people: the header line, then a line per record (RenderTable).
std::string RecordsTable(const std::vector<OutputRecord>& records, const std::vector<OutputColumn>& columns);
// The records as CSV: a header of the keys, then a line per record. Cells as CsvCell writes them;
// for a terminal (`printable`) each is PrintableText first.
std::string RecordsCsv(const std::vector<OutputRecord>& records, const std::vector<std::string>& keys,
                       bool printable);
// The records as a JSON array.
Json RecordsJson(const std::vector<OutputRecord>& records);
