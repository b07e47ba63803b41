// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the comma-separated files that spreadsheets export (the writer, shared with the window,
// is base/csv_text.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

struct CsvRecord {
  int line = 0;  // line of the file on which the record ends (1 for the header of a plain file)
  std::vector<std::string> fields;
};

// Why a file is not CSV.
struct CsvProblem {
  enum Kind {
    NO_MEMORY,
    MALFORMED,  // a quote that is not closed, or text after a closing quote (`detail`: the parser's words)
    UNCLOSED,   // the file ends inside a quoted cell
  } kind = MALFORMED;
  int line = 0;
  std::string detail;
};

// Parses a whole file. A UTF-8 byte-order mark is skipped, line ends may be CRLF, blank lines and
// rows of only empty cells are left out, unquoted cells are trimmed, and the apostrophe that guards
// a cell against spreadsheets is taken away (RemoveCsvGuard), so a cell CsvCell wrote reads back as
// it was. The separator is ',' unless the first line holds ';' and no ',' (spreadsheets in many
// locales export that way). False with *problem on a malformed file. The file may hold passwords:
// no copy of a cell is left behind but those in *records, which WipeCsvRecords wipes.
// `verbatim`, when given, is asked of each cell of the first record (the header, trimmed): the cells
// of a column it accepts are taken byte for byte in every later record, neither trimmed nor unguarded
// (a password is what it is, blanks and a leading apostrophe included; such a cell in quotes must
// have its quote right after the separator).
using CsvColumnTest = std::function<bool(const std::string& header_cell)>;
bool ParseCsv(const std::string& text, std::vector<CsvRecord>* records, CsvProblem* problem,
              const CsvColumnTest& verbatim = nullptr);
// Overwrites every cell, then empties the records.
void WipeCsvRecords(std::vector<CsvRecord>* records);
