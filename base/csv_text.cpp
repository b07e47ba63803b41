// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/csv_text.h"

#include "base/printable_text.h"

namespace {

// Characters that make a spreadsheet read a cell as a formula, and the guard itself.
bool NeedsGuard(char first) {
  switch (first) {
    case '=': case '+': case '-': case '@': case '\t': case '\r': case '\'':
      return true;
    default:
      return false;
  }
}

bool IsEdgeSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string CsvCell(const std::string& text) {
  std::string cell = ValidUtf8Text(text);
  if (!cell.empty() && NeedsGuard(cell.front())) cell.insert(0, 1, '\'');
  // Readers trim unquoted cells; quotes keep white space at the edges.
  const bool quoted = cell.find_first_of(",;\"\r\n") != std::string::npos ||
                      (!cell.empty() && (IsEdgeSpace(cell.front()) || IsEdgeSpace(cell.back())));
  if (!quoted) return cell;
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string CsvLine(const std::vector<std::string>& cells, const char* line_end) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    line += CsvCell(cells[i]);
  }
  return line + line_end;
}

void RemoveCsvGuard(std::string* cell) {
  if (cell->size() >= 2 && (*cell)[0] == '\'' && NeedsGuard((*cell)[1])) cell->erase(0, 1);
}
