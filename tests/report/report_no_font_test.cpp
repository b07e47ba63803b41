// SPDX-License-Identifier: GPL-3.0-or-later
// Without a Chinese font a PDF would show boxes for every Chinese word: it is refused, and the
// message names the package to install. Run with FONTCONFIG_FILE naming a configuration without
// any font (no_fonts.conf), as on a headless machine that lacks the recommended package. HTML and
// CSV need no font and are still made.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "report/report_csv.h"
#include "report/report_html.h"
#include "report/report_pdf.h"
#include "tests/support/sample_reports.h"

namespace {

TEST(ReportWithoutFonts, PdfIsRefusedNamingThePackage) {
  ASSERT_NE(g_getenv("FONTCONFIG_FILE"), nullptr);
  EXPECT_FALSE(ReportFontInstalled());
  const Report report = samples::SiteReport();
  for (ReportLanguage language : {ReportLanguage::CHINESE, ReportLanguage::ENGLISH}) {
    std::string pdf = "left over";
    PdfProblem problem;
    EXPECT_FALSE(RenderReportPdf(report, ReportWordsFor(language), &pdf, &problem));
    EXPECT_EQ(problem.kind, PdfProblem::NO_CJK_FONT);
    EXPECT_TRUE(pdf.empty());
    const std::string words = PdfProblemWords(problem, ReportWordsFor(language));
    EXPECT_NE(words.find("fonts-noto-cjk"), std::string::npos) << words;
    EXPECT_NE(words.find("Noto Sans CJK SC"), std::string::npos) << words;
  }
  EXPECT_NE(ReportHtml(report, ReportWordsFor(ReportLanguage::CHINESE)).find("北口闸机 01"), std::string::npos);
  EXPECT_NE(ReportCsv(report, ReportWordsFor(ReportLanguage::CHINESE)).find("北口闸机 01"), std::string::npos);
}

}  // namespace
