// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/text_table.h"

#include <glib.h>

#include <algorithm>

#include "base/printable_text.h"

namespace {

// The cells of the character at `at` (one for a byte that is not UTF-8), and where the next starts.
size_t CellsAt(const char*& at, const char* end) {
  const gunichar c = g_utf8_get_char_validated(at, end - at);
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
    ++at;
    return 1;
  }
  at = g_utf8_next_char(at);
  if (g_unichar_iszerowidth(c)) return 0;
  return g_unichar_iswide(c) ? 2 : 1;
}

}  // namespace

size_t DisplayWidth(const std::string& text) {
  size_t width = 0;
  const char* at = text.c_str();
  const char* end = at + text.size();
  while (at < end) width += CellsAt(at, end);
  return width;
}

std::string FittedToColumns(const std::string& text, size_t columns) {
  size_t width = 0;
  const char* start = text.c_str();
  const char* at = start;
  const char* end = start + text.size();
  while (at < end) {
    const char* next = at;
    width += CellsAt(next, end);
    if (width > columns) break;
    at = next;
  }
  return text.substr(0, static_cast<size_t>(at - start));
}

std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& given) {
  // Cells hold device texts: a line feed in one would fake a row, an escape would reach the terminal.
  std::vector<std::vector<std::string>> rows;
  rows.reserve(given.size());
  for (const auto& row : given) {
    std::vector<std::string> shown;
    for (const std::string& cell : row) shown.push_back(PrintableText(cell));
    rows.push_back(shown);
  }
  std::vector<size_t> widths(header.size(), 0);
  auto measure = [&widths](const std::vector<std::string>& cells) {
    // The header sets the number of columns; extra cells in a row are neither measured nor shown.
    for (size_t i = 0; i < cells.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(cells[i]));
  };
  measure(header);
  for (const auto& row : rows) measure(row);

  auto line = [&widths](const std::vector<std::string>& cells) {
    std::string text;
    for (size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
      text += cells[i];
      // In a column 8 wide, "mac" gets 8 - 3 + 2 = 7 blanks. The unsigned subtraction cannot wrap,
      // since every cell was measured before.
      if (i + 1 < cells.size()) text.append(widths[i] - DisplayWidth(cells[i]) + 2, ' ');
    }
    // Trailing blanks of empty last cells help nobody.
    text.erase(text.find_last_not_of(' ') + 1);
    return text + "\n";
  };
  std::string table = line(header);
  for (const auto& row : rows) table += line(row);
  return table;
}
