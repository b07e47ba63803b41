// SPDX-License-Identifier: GPL-3.0-or-later
// The report as a PDF to print and sign: A4 landscape, drawn with Cairo's PDF surface and laid out by
// Pango in Noto Sans CJK SC (embedded, as the glyphs used). The head, the summary and the devices'
// table; the table's header on every page it continues on; every text wrapped to its column and
// never cut (a row too tall for a page goes on on the next one, between two lines); the page number
// and the rows' SHA-256 at the foot of every page; the signature block at the end. Every text
// reaches Pango as text, never as markup.
//
// Any one thread at a time (fontconfig and Pango's font map are shared by the process).
#pragma once

#include <string>

#include "report/report.h"
#include "report/report_words.h"

// The font the report is set in, and the Debian package that brings it.
constexpr char REPORT_FONT_FAMILY[] = "Noto Sans CJK SC";
constexpr char REPORT_FONT_PACKAGE[] = "fonts-noto-cjk";

struct PdfProblem {
  enum Kind {
    NONE,
    NO_CJK_FONT,  // fontconfig knows no REPORT_FONT_FAMILY: the PDF would show boxes for Chinese
    CAIRO,        // Cairo could not make the document (`detail`: its status)
  } kind = NONE;
  std::string detail;
};

// Whether fontconfig (as configured for this process: FONTCONFIG_FILE and the rest) has the font.
bool ReportFontInstalled();

// The PDF's bytes into *pdf. False, with *problem saying why, when it cannot be made; refused
// without drawing anything when the font is missing.
bool RenderReportPdf(const Report& report, const ReportWords& words, std::string* pdf, PdfProblem* problem);

// The problem in the report's words; NO_CJK_FONT names the font and the package to install.
std::string PdfProblemWords(const PdfProblem& problem, const ReportWords& words);
