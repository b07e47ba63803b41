// SPDX-License-Identifier: GPL-3.0-or-later
// The acceptance report of 1 000 devices (Chinese aliases, some failed, unreached and interrupted):
// how long the PDF takes and how large it is, against the targets of 2 s and 2 MB, and the same for
// the HTML and the CSV. Each form is made several times; the first PDF also pays for fontconfig and
// the font map, so it is shown apart.
//
//   cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel -j4 --target bench_report
//   build-rel/bench/report/bench_report [devices] [rounds]
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "report/report_csv.h"
#include "report/report_html.h"
#include "report/report_pdf.h"
#include "tests/support/sample_reports.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
  double first_ms = 0;
  std::vector<double> ms;  // the rounds after the first
  std::size_t bytes = 0;
};

Timing Measure(int rounds, const std::function<std::string()>& make) {
  Timing timing;
  for (int round = 0; round <= rounds; ++round) {
    const Clock::time_point start = Clock::now();
    const std::string bytes = make();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (round == 0) {
      timing.first_ms = ms;
    } else {
      timing.ms.push_back(ms);
    }
    timing.bytes = bytes.size();
  }
  std::sort(timing.ms.begin(), timing.ms.end());
  return timing;
}

void Print(const char* form, const Timing& timing) {
  const double median = timing.ms[timing.ms.size() / 2];
  std::printf("%-4s first %7.1f ms, then median %7.1f ms (min %7.1f, max %7.1f); %9zu bytes (%.2f MB)\n", form,
              timing.first_ms, median, timing.ms.front(), timing.ms.back(), timing.bytes,
              static_cast<double>(timing.bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t devices = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const Report report = samples::ManyDevicesReport(devices);
  const ReportWords& words = ReportWordsFor(ReportLanguage::CHINESE);
  if (!ReportFontInstalled()) {
    std::fprintf(stderr, "%s\n", PdfProblemWords(PdfProblem{PdfProblem::NO_CJK_FONT, ""}, words).c_str());
    return 1;
  }
  std::string last_pdf;
  const Timing pdf = Measure(rounds, [&]() {
    PdfProblem problem;
    RenderReportPdf(report, words, &last_pdf, &problem);
    return last_pdf;
  });
  const Timing html = Measure(rounds, [&]() { return ReportHtml(report, words); });
  const Timing csv = Measure(rounds, [&]() { return ReportCsv(report, words); });

  // Pages: the PDF's page objects, counted in its bytes (no PDF reader linked here); not /Pages.
  std::size_t pages = 0;
  const std::string page_type = "/Type /Page";
  for (std::size_t at = last_pdf.find(page_type); at != std::string::npos; at = last_pdf.find(page_type, at + 1)) {
    if (at + page_type.size() < last_pdf.size() && last_pdf[at + page_type.size()] != 's') ++pages;
  }
  std::printf("The acceptance report of %zu devices, %d rounds after a first:\n", devices, rounds);
  Print("PDF", pdf);
  Print("HTML", html);
  Print("CSV", csv);
  const double median = pdf.ms[pdf.ms.size() / 2];
  std::printf("PDF: %zu pages, %.0f bytes a device, %.0f bytes a page\n", pages,
              static_cast<double>(pdf.bytes) / static_cast<double>(devices),
              pages > 0 ? static_cast<double>(pdf.bytes) / static_cast<double>(pages) : 0.0);
  std::printf("PDF against its targets: time %.2fx of 2 s (first %.2fx), size %.2fx of 2 MB\n", median / 2000,
              pdf.first_ms / 2000, static_cast<double>(pdf.bytes) / 2e6);
  return 0;
}
