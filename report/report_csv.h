// SPDX-License-Identifier: GPL-3.0-or-later
// The report as a CSV file for spreadsheets and scripts: UTF-8 with a byte-order mark (without it a
// spreadsheet on a Chinese Windows machine reads the file in the local code page), CR LF line ends as
// the project's other CSV files, every cell guarded against formulas (CsvCell).
//
//   <BOM>key,value lines: report, site, operator, host, from, to, zone, version, generated, devices,
//        done, failed, interrupted, not_reached, sha256
//   an empty line
//   ReportRows: the header line and one line per device
//
// The keys and the cells of the rows are never translated; only the value of "report" (the title)
// is in the report's words. Everything after the first empty line is what "sha256" is the hash of:
//   sed '1,/^\r$/d' report.csv | sha256sum
#pragma once

#include <string>

#include "report/report.h"
#include "report/report_words.h"

std::string ReportCsv(const Report& report, const ReportWords& words);
