// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The cells of the comma-separated files that both front ends export and spreadsheets open. A
// spreadsheet runs a cell that starts with =, +, -, @ (and, in some, TAB or CR) as a formula; an
// alias is whatever a device says it is, so such a cell is written with a leading apostrophe, the
// usual sign for "text", and the plan reader takes exactly that apostrophe away again.

#include <string>
#include <vector>

// The UTF-8 byte-order mark. A file for spreadsheets starts with it: without it a spreadsheet on a
// Windows machine of another language reads the file in that language's code page, and the
// Chinese in it comes out garbled. Readers of these files skip it.
constexpr char UTF8_BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

// One cell: a cell that would start with = + - @ TAB CR, or with the apostrophe itself (so that
// reading back stays exact), gets a leading '; a cell with a separator (',' or ';'), a quote, a
// line break or white space at either end is quoted, quotes doubled. Bytes that are not UTF-8 are
// written as \xHH, so the file is UTF-8 throughout.
std::string CsvCell(const std::string& text);

// The cells joined by commas, then line_end ("\n", or "\r\n" for a file handed to Windows programs).
std::string CsvLine(const std::vector<std::string>& cells, const char* line_end = "\n");

// A cell as read from a file back to its text: the apostrophe CsvCell put before a guarded cell is
// taken away; any other cell is left alone. In place, so a cell that holds a password is not copied.
void RemoveCsvGuard(std::string* cell);
