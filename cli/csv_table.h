// Reading and writing the comma-separated files that spreadsheets export and import.
#pragma once

#include <string>
#include <vector>

struct CsvRecord {
  int line = 0;  // line of the file on which the record ends (1 for the header of a plain file)
  std::vector<std::string> fields;
};

// Parses a whole file. A UTF-8 byte-order mark is skipped, line ends may be CRLF, blank lines and
// rows of only empty cells are left out, unquoted cells are trimmed. The separator is ',' unless the
// first line holds ';' and no ',' (spreadsheets in many locales export that way). False with
// *error on a malformed file (a quote that never closes, text after a closing quote).
bool ParseCsv(const std::string& text, std::vector<CsvRecord>* records, std::string* error);

// One cell, quoted when it must be.
std::string CsvCell(const std::string& text);
// One line: the cells joined by commas, ended by "\n".
std::string CsvLine(const std::vector<std::string>& cells);
