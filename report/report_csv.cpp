// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/report_csv.h"

#include "base/csv_text.h"

namespace {

// Builds the CSV file from key,value lines about the run, followed by the device rows. The rows
// are made once, hashed for the sha256 line and appended unchanged, so the hash belongs to exactly
// the bytes that follow.
std::string Line(const char* key, const std::string& value) { return CsvLine({key, value}, "\r\n"); }

}  // namespace

std::string ReportCsv(const Report& report, const ReportWords& words) {
  const std::string rows = ReportRows(report);
  const ReportSummary summary = Summarize(report);
  std::string csv = "\xEF\xBB\xBF";
  csv += Line("report", report.title.empty() ? words.title : report.title);
  csv += Line("site", report.site);
  csv += Line("operator", report.operator_name);
  csv += Line("host", report.host);
  csv += Line("from", ReportIsoTime(report, report.from));
  csv += Line("to", ReportIsoTime(report, report.to));
  csv += Line("zone", ReportZoneText(report));
  csv += Line("version", report.tool_version);
  csv += Line("generated", ReportIsoTime(report, report.generated));
  csv += Line("devices", std::to_string(summary.devices));
  csv += Line("done", std::to_string(summary.done));
  csv += Line("failed", std::to_string(summary.failed));
  csv += Line("interrupted", std::to_string(summary.interrupted));
  csv += Line("not_reached", std::to_string(summary.not_reached));
  csv += Line("sha256", Sha256Hex(rows));
  // Separates the two parts. A new key line must go above it, or it would land among the bytes the
  // hash is checked against.
  csv += "\r\n";
  return csv + rows;
}
