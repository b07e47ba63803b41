// SPDX-License-Identifier: GPL-3.0-or-later
// Writes one of the sample reports (tests/support/sample_reports.h) in one form, for the scripts
// that look at it from outside: the browser test, and the picture of page 1 for the documentation.
//   write_sample_report site|hostile|many:N zh|en FILE.pdf|FILE.html|FILE.csv
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "report/report_csv.h"
#include "report/report_html.h"
#include "report/report_pdf.h"
#include "tests/support/sample_reports.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s site|hostile|many:N zh|en FILE.pdf|FILE.html|FILE.csv\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const Report report = which == "hostile"               ? samples::HostileReport()
                        : which.compare(0, 5, "many:") == 0 ? samples::ManyDevicesReport(std::strtoul(argv[1] + 5, nullptr, 10))
                                                            : samples::SiteReport();
  const ReportWords& words = ReportWordsFor(std::string(argv[2]) == "en" ? ReportLanguage::ENGLISH : ReportLanguage::CHINESE);
  const std::string path = argv[3];
  std::string bytes;
  if (g_str_has_suffix(path.c_str(), ".pdf")) {
    PdfProblem problem;
    if (!RenderReportPdf(report, words, &bytes, &problem)) {
      std::fprintf(stderr, "%s\n", PdfProblemWords(problem, words).c_str());
      return 1;
    }
  } else if (g_str_has_suffix(path.c_str(), ".html")) {
    bytes = ReportHtml(report, words);
  } else {
    bytes = ReportCsv(report, words);
  }
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &error)) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}
