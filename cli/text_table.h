// SPDX-License-Identifier: GPL-3.0-or-later
// Tables for a terminal: columns padded by how wide their text shows (CJK characters take two
// cells), two spaces apart.
#pragma once

#include <string>
#include <vector>

// Terminal cells that UTF-8 text takes; bytes that are not UTF-8 count one cell each.
size_t DisplayWidth(const std::string& text);

// The start of `text` that a terminal shows in at most `columns` cells, cut between characters.
std::string FittedToColumns(const std::string& text, size_t columns);

// The header line, then one line per row; the last column is not padded. Every cell is shown as
// PrintableText shows it.
std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);
