// SPDX-License-Identifier: GPL-3.0-or-later
// What the PDF and the HTML show, as texts in the report's words: the facts of the head, the summary,
// the column heads and each device's cells. Every text from a device or a person is made printable
// here (controls, bidirectional controls and line breaks written out as escapes), so that neither
// renderer can forget it; each renderer then only has to keep its own syntax out (the HTML escapes,
// the PDF lays everything out as plain text, never as markup).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report/report.h"
#include "report/report_words.h"

enum class ReportColumn { NUMBER, DEVICE, NETWORK, PORT, MODE, TARGET, VERSION, STEPS, READ_BACK, REBOOT, TIME, RESULT };
constexpr ReportColumn REPORT_COLUMNS[] = {
    ReportColumn::NUMBER,  ReportColumn::DEVICE, ReportColumn::NETWORK,   ReportColumn::PORT,
    ReportColumn::MODE,    ReportColumn::TARGET, ReportColumn::VERSION,   ReportColumn::STEPS,
    ReportColumn::READ_BACK, ReportColumn::REBOOT, ReportColumn::TIME, ReportColumn::RESULT};
constexpr std::size_t REPORT_COLUMN_COUNT = sizeof REPORT_COLUMNS / sizeof REPORT_COLUMNS[0];

// One line of a cell; `strong` lines are set in bold.
struct CellLine {
  std::string text;
  bool strong = false;
};
using ReportCell = std::vector<CellLine>;

// A device's row: its cells in REPORT_COLUMNS order.
struct ReportTableRow {
  const ReportDevice* device = nullptr;
  std::vector<ReportCell> cells;
};

// The title: the report's own, else its words'.
std::string ReportTitle(const Report& report, const ReportWords& words);
// The head's facts, label and value: site, operator, host, period, time zone, tool version, generated.
std::vector<std::pair<std::string, std::string>> ReportFacts(const Report& report, const ReportWords& words);
// One figure of the summary: all devices (no result), or those of one result.
struct ReportFigure {
  std::optional<ReportResult> result;
  std::string label;
  std::size_t count = 0;
  // A figure of devices someone must look at (failed, interrupted, not reached), and there are some.
  bool marked() const { return result && *result != ReportResult::DONE && count > 0; }
};
// Devices, done, failed, interrupted, not reached.
std::vector<ReportFigure> ReportFigures(const ReportSummary& summary, const ReportWords& words);

const std::string& ColumnHead(const ReportWords& words, ReportColumn column);
// Every device's row, in ReportOrder, numbered from 1.
std::vector<ReportTableRow> ReportTableRows(const Report& report, const ReportWords& words);

// "第 2 页，共 7 页".
std::string PageWords(const ReportWords& words, int page, int pages);
