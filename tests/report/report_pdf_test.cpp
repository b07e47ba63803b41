// SPDX-License-Identifier: GPL-3.0-or-later
// The report's PDF as a reader gets it, read with poppler-utils: every MAC, final address and
// figure of the summary in its text; every font embedded; 500 devices over many pages, each with the
// table's header, its number and the hash, no row lost or doubled at a page's end; long texts whole;
// hostile aliases as their text; page 1 drawn as a picture; an interrupted run's devices as such.
#include "report/report_pdf.h"

#include <cairo.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/printable_text.h"
#include "report/report_table.h"
#include "tests/report/pdf_tools.h"
#include "tests/support/read_file.h"
#include "tests/support/sample_reports.h"

namespace {

using pdftest::Occurrences;
using pdftest::PdfText;
using pdftest::Unwrapped;

// Renders sample reports into PDF files in a temporary directory that each test has to itself,
// then judges the files only by what the poppler tools read back from them. Write makes a PDF and
// passes its bytes to Keep, which stores them and records the path, so that TearDown can empty the
// directory before removing it. Most checks search text that went through Unwrapped, so that a
// line break in a narrow column cannot hide a match; the expected strings are therefore written
// without spaces or are unwrapped too. Positions matter only to FigureAbove, and pixels only to
// the test that draws page 1.
class ReportPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* dir = g_dir_make_tmp("torvexa-report-XXXXXX", nullptr);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to build
    // paths from an empty dir_.
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
  }
  void TearDown() override {
    // g_rmdir removes only an empty directory, so each file a test or a tool puts there has to be
    // in files_ first.
    for (const std::string& file : files_) g_remove(file.c_str());
    g_rmdir(dir_.c_str());
  }

  // The report written as a file; empty when it could not be made.
  std::string Write(const Report& report, ReportLanguage language = ReportLanguage::CHINESE) {
    std::string pdf;
    PdfProblem problem;
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // a string does not allow.
    EXPECT_TRUE(RenderReportPdf(report, ReportWordsFor(language), &pdf, &problem))
        << PdfProblemWords(problem, ReportWordsFor(language));
    // The count of files kept so far makes the name unique: a test that writes two reports gets
    // report0.pdf and report1.pdf.
    return Keep("report" + std::to_string(files_.size()) + ".pdf", pdf);
  }

  // Records the path for TearDown before anything is written. With no bytes it creates no file and
  // only registers the path, which is how a file that a tool will write gets cleaned up.
  std::string Keep(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    files_.push_back(path);
    if (!bytes.empty()) {
      EXPECT_TRUE(g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    }
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// The figure the summary shows above `label` on page 1, or -1.
long FigureAbove(const std::vector<pdftest::Word>& words, const std::string& label) {
  long figure = -1;
  int found = 0;
  for (const pdftest::Word& name : words) {
    if (name.text != label) continue;
    for (const pdftest::Word& number : words) {
      const bool digits = !number.text.empty() && number.text.find_first_not_of("0123456789") == std::string::npos;
      // A figure and its label are matched by their centres, as their widths differ: a number from
      // 100 to 110 and a label from 90 to 121 have centres 105 and 105.5, a gap of 0.5.
      const double centre_gap = std::fabs((number.x0 + number.x1) / 2 - (name.x0 + name.x1) / 2);
      // The y axis runs down the page, so this is the space from the figure's bottom to the
      // label's top. With the bottom at 50 and the top at 52 it is 2, which fits; an overlap of
      // less than 1 is let through.
      if (digits && centre_gap < 3 && name.y0 - number.y1 > -1 && name.y0 - number.y1 < 4) {
        figure = std::stol(number.text);
        ++found;
      }
    }
  }
  // The label may also occur elsewhere on the page, in the table say, where no number sits just
  // above it. Two matches give -1 as well, so an ambiguous page fails instead of yielding
  // whichever came last.
  return found == 1 ? figure : -1;
}

TEST_F(ReportPdf, ShowsEveryMacFinalAddressAndTheSummarysFigures) {
  const Report report = samples::SiteReport();
  const std::string path = Write(report);
  const std::string text = Unwrapped(PdfText(path));
  for (const ReportDevice& device : report.devices) {
    // Exactly one: the count catches a row drawn twice as well as one left out.
    EXPECT_EQ(Occurrences(text, MacText(device.mac)), 1u) << MacText(device.mac);
    EXPECT_NE(text.find(Ipv4Text(device.config->ip)), std::string::npos) << MacText(device.mac);
  }
  // The one refused device is still at its factory address, and says why.
  EXPECT_NE(text.find("192.168.1.100"), std::string::npos);
  EXPECT_NE(text.find(Unwrapped("写入配置：设备拒绝，可能密码错误")), std::string::npos);

  const std::vector<pdftest::Word> words = pdftest::PdfWords(path, 1);
  // Each device counts under one result, so the four figures below add up to this one: 8 + 1 + 1 +
  // 0 = 10.
  EXPECT_EQ(FigureAbove(words, "设备"), 10);
  EXPECT_EQ(FigureAbove(words, "完成"), 8);
  EXPECT_EQ(FigureAbove(words, "失败"), 1);
  EXPECT_EQ(FigureAbove(words, "中断"), 1);
  EXPECT_EQ(FigureAbove(words, "未连接"), 0);
  EXPECT_NE(text.find(ReportRowsSha256(report)), std::string::npos);
}

// pdffonts: name, type (words), encoding, then emb sub uni object-number generation.
void ExpectEveryFontEmbedded(const std::string& path) {
  const pdftest::ToolRun fonts = pdftest::RunTool({"pdffonts", path});
  // ASSERT leaves only this helper; the calling test goes on with its next statement.
  ASSERT_TRUE(fonts.ran) << fonts.err;
  std::istringstream lines(fonts.out);
  std::string line;
  int listed = 0;
  bool noto = false;
  while (std::getline(lines, line)) {
    // Skips the two heading lines; rfind with position 0 tests for a prefix.
    if (line.empty() || line.rfind("name", 0) == 0 || line.rfind("---", 0) == 0) continue;
    std::vector<std::string> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) fields.push_back(word);
    // Also keeps the unsigned subtraction below from wrapping on a short line.
    ASSERT_GE(fields.size(), 7u) << line;
    // Counted from the end, because the type may be several words. "CID Type 0C" makes a line of
    // 10 fields, and emb is then field 5; with a one-word type there are 8 and it is field 3.
    EXPECT_EQ(fields[fields.size() - 5], "yes") << "not embedded: " << line;
    // Searched for inside the name, since an embedded subset has a prefix such as "ABCDEF+" before
    // the font's own name.
    noto = noto || fields[0].find("NotoSansCJK") != std::string::npos;
    ++listed;
  }
  // Without this an empty listing would pass, as the loop would have checked nothing.
  EXPECT_GT(listed, 0);
  EXPECT_TRUE(noto) << fonts.out;
}

TEST_F(ReportPdf, EmbedsEveryFont) {
  ExpectEveryFontEmbedded(Write(samples::SiteReport()));
  ExpectEveryFontEmbedded(Write(samples::HostileReport()));
}

TEST_F(ReportPdf, PaginatesFiveHundredDevicesWithTheHeaderAndTheHashOnEveryPage) {
  const Report report = samples::ManyDevicesReport(500);
  const std::string path = Write(report);
  const std::string hash = ReportRowsSha256(report);
  const int pages = pdftest::PdfPages(path);
  ASSERT_GT(pages, 20);
  const ReportWords& words = ReportWordsFor(ReportLanguage::CHINESE);
  std::string all;
  for (int page = 1; page <= pages; ++page) {
    const std::string text = PdfText(path, page, page);
    const std::string flat = Unwrapped(text);
    all += flat;
    EXPECT_NE(flat.find(Unwrapped(PageWords(words, page, pages))), std::string::npos) << "page " << page;
    EXPECT_NE(flat.find(hash), std::string::npos) << "page " << page;
    std::size_t rows = 0;
    // A row is counted by its MAC, which stands in it once.
    for (const ReportDevice& device : report.devices) rows += Occurrences(flat, MacText(device.mac));
    // The last page is exempt: it may hold the remaining rows, or only what follows the table.
    if (page < pages) {
      EXPECT_GE(rows, 5u) << "page " << page;
    }
    // A page without rows has no table on it, so it needs no table header.
    if (rows == 0) continue;
    for (const char* head : {"序号", "设备", "别名/MAC", "网络", "IP/掩码/网关", "服务端口", "工作模式", "目标",
                             "IP/端口", "版本", "操作", "回读", "重启", "时间", "结果", "原因"}) {
      EXPECT_NE(flat.find(head), std::string::npos) << "page " << page << " lacks " << head;
    }
  }
  // No row lost or drawn twice where a page ends.
  for (const ReportDevice& device : report.devices) {
    // Counted over the text of all pages joined, so a row repeated on the next page gives 2 and a
    // dropped one 0.
    EXPECT_EQ(Occurrences(all, MacText(device.mac)), 1u) << MacText(device.mac);
  }
  EXPECT_EQ(Occurrences(PdfText(path, pages, pages), words.signatures), 1u);
}

TEST_F(ReportPdf, WrapsLongTextsAndCutsNone) {
  Report report = samples::SiteReport();
  // A reason of a few lines; one of several pages (its row goes on from page to page, between lines);
  // a word too long for its column; an alias without any place to break.
  std::string lines;
  // The numbers have a fixed width so that no word is the start of another: among plain a1 to
  // a100, "a1" would also be found in "a10".
  for (int i = 1; i <= 100; ++i) lines += "a" + std::to_string(1000 + i) + " ";
  std::string pages;
  for (int i = 1; i <= 4000; ++i) pages += "p" + std::to_string(10000 + i) + " ";
  report.devices[0].reason = lines;
  report.devices[1].reason = pages + std::string(300, 'Q');
  report.devices[2].config->alias = std::string(20, 'W');
  // Failed devices come first in the report's order, so these two rows lead the table.
  report.devices[0].result = report.devices[1].result = ReportResult::FAILED;
  const std::string path = Write(report);
  const int page_count = pdftest::PdfPages(path);
  ASSERT_GT(page_count, 3);

  std::string all;
  for (int page = 1; page <= page_count; ++page) {
    const std::string flat = Unwrapped(PdfText(path, page, page));
    all += flat;
    // Every word from p10001 to p14000 begins with "p1", so this finds each page that holds a part
    // of the long row.
    if (flat.find("p1") != std::string::npos) {
      EXPECT_NE(flat.find("序号"), std::string::npos) << "page " << page;
    }
  }
  // Each word once, in order, across every page the row is on.
  std::size_t at = 0;
  for (int i = 1; i <= 4000; ++i) {
    const std::string word = "p" + std::to_string(10000 + i);
    const std::size_t found = all.find(word);
    ASSERT_NE(found, std::string::npos) << word;
    // The + 1 lets the first word stand at offset 0, where found > at would fail.
    EXPECT_GT(found + 1, at) << word << " out of order";
    EXPECT_EQ(Occurrences(all, word), 1u) << word;
    at = found;
  }
  // Sought as one unbroken run, so this reason has to stay on one page: a header or footer between
  // its words would break the match.
  EXPECT_NE(all.find(Unwrapped(lines)), std::string::npos);
  // Broken inside a word without a hyphen, which would read as part of it.
  EXPECT_EQ(Occurrences(all, std::string(300, 'Q')), 1u);
  EXPECT_EQ(Occurrences(all, std::string(20, 'W')), 1u);
  for (const ReportDevice& device : report.devices) EXPECT_EQ(Occurrences(all, MacText(device.mac)), 1u);
}

TEST_F(ReportPdf, ShowsHostileTextsAsTheirText) {
  const std::string path = Write(samples::HostileReport());
  const std::string text = Unwrapped(PdfText(path));
  struct Shown {
    const char* text;
    const char* shown;
  };
  const Shown cases[] = {
      {"markup", "<b>x</b>"},
      {"an entity", "&amp;"},
      {"printf conversions", "%s%n"},
      {"a bidi control", "\\u202ecba"},
      {"a line break", "a\\x0ab"},
      {"20 bytes of Chinese", "读卡器读卡器读卡器读"},
      {"a script", "<script>alert(1)</script>"},
      {"a reason in markup", "<b>refused</b>&lt;%n"},
      {"a version in markup", "<u>V2</u>"},
      {"the site in markup", "<i>站</i>&amp;%s"},
      {"the operator", "op\\x1b[2J"},
  };
  for (const Shown& shown : cases) EXPECT_NE(text.find(shown.shown), std::string::npos) << shown.text;
  for (const hostile::Name& name : hostile::Names()) {
    // The printable form is unwrapped like the page's text, or a name with a space in it would
    // never match.
    EXPECT_NE(text.find(Unwrapped(name.printable)), std::string::npos) << name.label;
  }
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
}

TEST_F(ReportPdf, DrawsPageOneAsADocument) {
  const std::string path = Write(samples::SiteReport());
  const std::string prefix = dir_ + "/page";
  // With -singlefile pdftoppm adds no page number, so the picture is the prefix plus ".png", the
  // very path registered below.
  const pdftest::ToolRun drawn =
      pdftest::RunTool({"pdftoppm", "-r", "50", "-png", "-f", "1", "-l", "1", "-singlefile", path, prefix});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  const std::string png = Keep("page.png", "");
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  EXPECT_GT(width, height);  // landscape
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  long dark = 0;
  long red = 0;
  for (int y = 0; y < height; ++y) {
    // Rows are found by the stride, which may be larger than four bytes times the width. Each
    // pixel is a 32-bit word in native byte order, so the shifts below pick the channels on any
    // machine.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < width; ++x) {
      const int r = (row[x] >> 16) & 0xff, g = (row[x] >> 8) & 0xff, b = row[x] & 0xff;
      // White sums to 765; below 600 the three channels average under 200.
      if (r + g + b < 600) ++dark;  // ink, anti-aliased at this resolution
      // Red has to stand out from both other channels: (200, 40, 40) counts, while a grey of (150,
      // 150, 150) does not.
      if (r > 120 && r > g + 60 && r > b + 60) ++red;  // the failed device's mark and words
    }
  }
  cairo_surface_destroy(image);
  const double ink = static_cast<double>(dark) / (width * height);
  EXPECT_GT(ink, 0.02) << "page 1 is blank";
  // The upper bound catches a page filled with a dark colour, which would pass the check for
  // blankness.
  EXPECT_LT(ink, 0.5);
  EXPECT_GT(red, 20);
}

TEST_F(ReportPdf, ShowsTheDevicesOfAnInterruptedRunAsInterrupted) {
  const Report report = samples::InterruptedRunReport();
  const std::string path = Write(report);
  // Read line by line and not unwrapped, since a device's MAC and its result have to be found on
  // the same line.
  std::istringstream lines(PdfText(path, 1, 1, true));
  int interrupted = 0;
  int done = 0;
  for (std::string line; std::getline(lines, line);) {
    for (const ReportDevice& device : report.devices) {
      if (line.find(MacText(device.mac)) == std::string::npos) continue;
      // The device's first line holds its MAC (it has no alias) and its result.
      if (device.result == ReportResult::INTERRUPTED) {
        EXPECT_NE(line.find("中断"), std::string::npos) << line;
        ++interrupted;
      } else {
        EXPECT_NE(line.find("完成"), std::string::npos) << line;
        ++done;
      }
    }
  }
  // The counts prove that all six devices were met on page 1; a MAC that was never found would
  // otherwise skip its check unnoticed.
  EXPECT_EQ(interrupted, 3);
  EXPECT_EQ(done, 3);
  const std::string text = Unwrapped(PdfText(path));
  EXPECT_NE(text.find("写入文件（结果未知）"), std::string::npos);
  EXPECT_NE(text.find("stoppedbeforeitbegan"), std::string::npos);
  EXPECT_EQ(FigureAbove(pdftest::PdfWords(path, 1), "中断"), 3);
}

TEST_F(ReportPdf, SpeaksEnglishWhenAsked) {
  const std::string path = Write(samples::SiteReport(), ReportLanguage::ENGLISH);
  const int pages = pdftest::PdfPages(path);
  const std::string text = Unwrapped(PdfText(path, 1, 1));
  EXPECT_NE(text.find("Acceptancereport"), std::string::npos);
  EXPECT_NE(text.find("Page1of" + std::to_string(pages)), std::string::npos);
  EXPECT_NE(text.find("Interrupted"), std::string::npos);
  EXPECT_NE(text.find("files(outcomeunknown)"), std::string::npos);
  // Only the title is checked for absence: device texts, such as a Chinese alias, stay as they are
  // in an English report.
  EXPECT_EQ(text.find("验收报告"), std::string::npos);
}

}  // namespace
