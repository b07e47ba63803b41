// SPDX-License-Identifier: GPL-3.0-or-later
// The report's CSV read back by a CSV reader (libcsv) as a spreadsheet or a script would: its
// byte-order mark and line ends, the head's keys, the same rows as the report (hostile aliases
// included) and the hash of what follows the empty line, recomputed with OpenSSL.
#include "report/report_csv.h"

#include <csv.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/csv_text.h"
#include "base/printable_text.h"
#include "config/config_fields.h"
#include "tests/report/openssl_sha256.h"
#include "tests/support/sample_reports.h"

namespace {

using reporttest::OpensslSha256;

using Record = std::vector<std::string>;

struct Parsed {
  std::vector<Record> records;
  Record current;
};

// Every record of the file, each cell as a reader gets it: quotes undone, then the formula guard.
bool ReadCsv(const std::string& text, std::vector<Record>* records) {
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) return false;
  Parsed parsed;
  auto on_cell = [](void* bytes, size_t length, void* data) {
    std::string cell(static_cast<const char*>(bytes), length);
    RemoveCsvGuard(&cell);
    static_cast<Parsed*>(data)->current.push_back(cell);
  };
  auto on_row = [](int, void* data) {
    auto* state = static_cast<Parsed*>(data);
    state->records.push_back(state->current);
    state->current.clear();
  };
  const bool ok = csv_parse(&parser, text.data(), text.size(), on_cell, on_row, &parsed) == text.size() &&
                  csv_fini(&parser, on_cell, on_row, &parsed) == 0;
  csv_free(&parser);
  *records = parsed.records;
  return ok;
}

const std::string BOM = "\xEF\xBB\xBF";

// The file: its head as key -> value, and the records of its table (header first).
struct CsvFile {
  std::string text;
  std::map<std::string, std::string> head;
  std::vector<Record> table;
  std::string after_empty_line;
};

CsvFile Read(const Report& report, ReportLanguage language = ReportLanguage::CHINESE) {
  CsvFile file;
  file.text = ReportCsv(report, ReportWordsFor(language));
  const std::size_t empty_line = file.text.find("\r\n\r\n");
  if (empty_line == std::string::npos || file.text.compare(0, 3, BOM) != 0) return file;
  file.after_empty_line = file.text.substr(empty_line + 4);
  std::vector<Record> records;
  EXPECT_TRUE(ReadCsv(file.text.substr(3, empty_line + 2 - 3), &records));
  for (const Record& record : records) {
    EXPECT_EQ(record.size(), 2u);
    if (record.size() == 2) file.head[record[0]] = record[1];
  }
  EXPECT_TRUE(ReadCsv(file.after_empty_line, &file.table));
  return file;
}

TEST(ReportCsv, StartsWithAByteOrderMarkAndEndsEveryLineWithCrLf) {
  const std::string text = ReportCsv(samples::HostileReport(), ReportWordsFor(ReportLanguage::CHINESE));
  ASSERT_EQ(text.compare(0, 3, BOM), 0);
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  // Outside quoted cells (an alias may hold a line feed) every line feed follows a carriage return.
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (!quoted && text[i] == '\n') {
      EXPECT_EQ(text[i - 1], '\r') << "at byte " << i;
    }
  }
}

TEST(ReportCsv, HeadHasTheFiguresAndTheHashOfWhatFollowsTheEmptyLine) {
  const Report report = samples::SiteReport();
  const CsvFile file = Read(report);
  EXPECT_EQ(file.head.at("report"), "验收报告");
  EXPECT_EQ(file.head.at("site"), "杭州东站 北进站口");
  EXPECT_EQ(file.head.at("from"), "2025-03-14T09:02:00+08:00");
  EXPECT_EQ(file.head.at("zone"), "UTC+08:00");
  EXPECT_EQ(file.head.at("version"), "1.0.0");
  EXPECT_EQ(file.head.at("devices"), "10");
  EXPECT_EQ(file.head.at("done"), "8");
  EXPECT_EQ(file.head.at("failed"), "1");
  EXPECT_EQ(file.head.at("interrupted"), "1");
  EXPECT_EQ(file.head.at("not_reached"), "0");
  EXPECT_EQ(file.head.at("sha256"), OpensslSha256(file.after_empty_line));
  EXPECT_EQ(file.head.at("sha256"), ReportRowsSha256(report));
}

// The table read back is the report's devices in the report's order, every cell as the device had it.
void ExpectRowsOf(const Report& report, const CsvFile& file) {
  ASSERT_EQ(file.table.size(), report.devices.size() + 1);
  const Record& header = file.table[0];
  ASSERT_EQ(header.size(), 17u);
  EXPECT_EQ(header[0], "mac");
  EXPECT_EQ(header[15], "result");
  const std::vector<std::size_t> order = ReportOrder(report);
  for (std::size_t row = 0; row < order.size(); ++row) {
    const ReportDevice& device = report.devices[order[row]];
    const Record& cells = file.table[row + 1];
    ASSERT_EQ(cells.size(), 17u) << row;
    EXPECT_EQ(cells[0], MacText(device.mac));
    EXPECT_EQ(cells[1], device.config ? ValidUtf8Text(device.config->alias) : "") << MacText(device.mac);
    EXPECT_EQ(cells[2], device.config ? Ipv4Text(device.config->ip) : "");
    EXPECT_EQ(cells[5], device.config ? std::to_string(device.config->port) : "");
    EXPECT_EQ(cells[6], device.config ? ModeText(device.config->mode) : "");
    EXPECT_EQ(cells[7], device.config ? Ipv4Text(device.config->target_ip) : "");
    EXPECT_EQ(cells[9], ValidUtf8Text(device.version));
    EXPECT_EQ(cells[10], StepsKey(device.steps));
    EXPECT_EQ(cells[14], device.time ? ReportIsoTime(report, *device.time) : "");
    EXPECT_EQ(cells[15], ResultKey(device.result));
    EXPECT_EQ(cells[16], ValidUtf8Text(device.reason));
  }
}

TEST(ReportCsv, ReadsBackAsTheReportsRows) {
  const Report report = samples::SiteReport();
  ExpectRowsOf(report, Read(report));
}

TEST(ReportCsv, ReadsBackHostileAliasesAsTheirText) {
  const Report report = samples::HostileReport();
  const CsvFile file = Read(report);
  ExpectRowsOf(report, file);
  // The brief's cases by name, so that this does not rest on the helpers above alone.
  std::vector<std::string> aliases;
  for (std::size_t row = 1; row < file.table.size(); ++row) aliases.push_back(file.table[row][1]);
  for (const char* alias : {"<b>x</b>", "&amp;", "%s%n", "\xe2\x80\xae" "cba", "a\nb", "读卡器读卡器读卡器读", "=1+2", "@SUM(1)", "'=1"}) {
    EXPECT_NE(std::find(aliases.begin(), aliases.end(), alias), aliases.end()) << alias;
  }
  // No cell a spreadsheet would run: whatever starts like a formula carries the guard.
  for (const char* formula : {"\n=1+2", ",=1+2", "\n@SUM", ",@SUM", ",+1-2", ",-cmd"}) {
    EXPECT_EQ(file.after_empty_line.find(formula), std::string::npos) << formula;
  }
  EXPECT_EQ(file.head.at("site"), "<i>站</i> &amp; %s");
}

TEST(ReportCsv, ShowsTheDevicesOfAnInterruptedRunAsInterrupted) {
  const Report report = samples::InterruptedRunReport();
  const CsvFile file = Read(report);
  EXPECT_EQ(file.head.at("interrupted"), "3");
  EXPECT_EQ(file.head.at("done"), "3");
  ASSERT_EQ(file.table.size(), 7u);
  // Listed first: the one cut short in its file write, then the two never begun.
  EXPECT_EQ(file.table[1][0], "02:77:00:00:00:43");
  EXPECT_EQ(file.table[1][10], "config:ok;files:unknown");
  for (std::size_t row = 1; row <= 3; ++row) EXPECT_EQ(file.table[row][15], "interrupted") << row;
  for (std::size_t row = 4; row <= 6; ++row) EXPECT_EQ(file.table[row][15], "done") << row;
}

TEST(ReportCsv, RowsAreTheSameInEveryLanguage) {
  const Report report = samples::SiteReport();
  const CsvFile chinese = Read(report, ReportLanguage::CHINESE);
  const CsvFile english = Read(report, ReportLanguage::ENGLISH);
  EXPECT_EQ(chinese.after_empty_line, english.after_empty_line);
  EXPECT_EQ(english.head.at("report"), "Acceptance report");
  EXPECT_EQ(chinese.head.at("sha256"), english.head.at("sha256"));
}

}  // namespace
