// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/report_html.h"

#include <glib.h>

#include <cstdio>

#include "report/report_table.h"

namespace {

// Text for an element's content or a quoted attribute. The texts reach here printable already
// (report_table); this keeps the markup out.
std::string Escaped(const std::string& text) {
  // The length is passed explicitly, so GLib does not look for a terminating zero. It returns a
  // new buffer that belongs to the caller, freed once out has its own copy. Both kinds of quote
  // are escaped too, which is what makes the result fit for attributes.
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

// A CSS string's content: every character that could end the string, the declaration or the style
// element itself written as a hexadecimal escape.
std::string CssEscaped(const std::string& text) {
  // The loop reads unsigned bytes: with a signed char, the bytes of a multi-byte UTF-8 character
  // would be negative, pass the test for c < 0x20 and be escaped one by one. As it is, they go
  // through unchanged.
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0x7f) {
      // The largest value escaped is 7f, so backslash, two digits, space and terminator take five
      // of the eight bytes.
      char escape[8];
      // The space ends the escape and is swallowed by the CSS parser. A quote followed by "a"
      // becomes \22 a; without the space it would read as the single code point 22a.
      std::snprintf(escape, sizeof escape, "\\%x ", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The page words as the content of a page-margin box: "第 " counter(page) " 页，共 " counter(pages) " 页".
std::string PageContent(const std::string& words) {
  std::string content;
  std::string literal;
  // Writes the pending text as one quoted string, and nothing when there is none, so neighbouring
  // placeholders get no empty string between them. It has to run before a counter is appended, or
  // the text would end up behind it.
  auto flush = [&content, &literal]() {
    if (!literal.empty()) content += "\"" + CssEscaped(literal) + "\" ";
    literal.clear();
  };
  for (std::size_t at = 0; at < words.size();) {
    // The order of the two tests does not matter, since "{page}" and "{pages}" differ at their
    // sixth character. Near the end compare looks at what is left, so an unfinished placeholder
    // stays ordinary text. "{page} / {pages}" gives counter(page) " / " counter(pages).
    if (words.compare(at, 6, "{page}") == 0) {
      flush();
      content += "counter(page) ";
      at += 6;
    } else if (words.compare(at, 7, "{pages}") == 0) {
      flush();
      content += "counter(pages) ";
      at += 7;
    } else {
      literal += words[at++];
    }
  }
  flush();
  return content;
}

// These names are the selectors used in STYLE, for the figures as well as the table rows, so a
// name has to change in both places. "done" has no rule there and keeps the plain look.
const char* ResultClass(ReportResult result) {
  switch (result) {
    case ReportResult::FAILED: return "failed";
    case ReportResult::INTERRUPTED: return "interrupted";
    case ReportResult::NOT_REACHED: return "not-reached";
    case ReportResult::DONE: return "done";
  }
  return "";
}

// A text whose line breaks (ours: column heads) become <br>.
std::string WithBreaks(const std::string& text) {
  // The text is split before it is escaped, because escaping afterwards would turn the <br> itself
  // into visible text. Without a line break the loop does not run and the last line handles the
  // whole text.
  std::string out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out += Escaped(text.substr(start, end - start)) + "<br>";
  }
  return out + Escaped(text.substr(start));
}

// Every line gets its own div, so lines stack without <br>; a cell with no lines gives an empty
// string.
std::string Cell(const ReportCell& cell) {
  std::string out;
  for (const CellLine& line : cell) {
    out += line.strong ? "<div><strong>" + Escaped(line.text) + "</strong></div>" : "<div>" + Escaped(line.text) + "</div>";
  }
  return out;
}

// A figure is coloured when it has both its result's class and "some". In print, thead as a
// table-header-group is what repeats the column heads, and print-color-adjust keeps the row tints
// that browsers otherwise tend to leave out. The footer is hidden there because the @page margin
// boxes already carry the hash.
const char STYLE[] =
    "body{font-family:\"Noto Sans CJK SC\",\"Noto Sans SC\",sans-serif;color:#1a1a1a;margin:24px;font-size:13px;"
    "line-height:1.35}"
    "h1{font-size:24px;margin:0 0 8px}h2{font-size:15px;margin:18px 0 6px}"
    ".facts{display:grid;grid-template-columns:max-content 1fr max-content 1fr;gap:2px 14px;margin:0}"
    ".facts dt{color:#555}.facts dd{margin:0;overflow-wrap:anywhere}"
    ".figures{display:flex;gap:10px;list-style:none;padding:0;margin:0}"
    ".figures li{border:1px solid #b8b8b8;border-radius:4px;padding:4px 12px;text-align:center;min-width:64px}"
    ".figures .figure{display:block;font-size:20px;font-weight:bold}"
    ".figures li.failed.some{border-color:#b3261e;color:#b3261e}"
    ".figures li.interrupted.some,.figures li.not-reached.some{border-color:#8a5a00;color:#8a5a00}"
    ".note{color:#555;margin:6px 0 10px}"
    ".hash code{font-size:12px;overflow-wrap:anywhere}"
    "table.devices{border-collapse:collapse;width:100%}"
    "table.devices th,table.devices td{border:1px solid #b8b8b8;padding:3px 5px;vertical-align:top;text-align:left;"
    "overflow-wrap:anywhere}"
    "table.devices th{background:#e9edf2;font-weight:bold}"
    "tr.failed td{background:#fdecea}tr.failed td:first-child{box-shadow:inset 4px 0 #b3261e}"
    "tr.failed td:last-child{color:#b3261e}"
    "tr.interrupted td,tr.not-reached td{background:#fff6e5}"
    "tr.interrupted td:first-child,tr.not-reached td:first-child{box-shadow:inset 4px 0 #8a5a00}"
    ".signatures{margin-top:24px;break-inside:avoid}"
    ".signers{display:grid;grid-template-columns:1fr 1fr;gap:24px;margin-top:12px}"
    ".signer p{margin:22px 0 0;border-bottom:1px solid #1a1a1a;padding-bottom:2px}"
    "footer{margin-top:18px;color:#555}"
    "@media print{body{margin:0;font-size:8pt}h1{font-size:16pt}thead{display:table-header-group}"
    "tr{break-inside:avoid}footer{display:none}"
    "tr.failed td,tr.interrupted td,tr.not-reached td,table.devices th{-webkit-print-color-adjust:exact;"
    "print-color-adjust:exact}}";

}  // namespace

// The page is appended strictly from top to bottom. The hash is computed once, so the margin, the
// header, the signatures and the footer show the same value.
std::string ReportHtml(const Report& report, const ReportWords& words) {
  const std::string hash = ReportRowsSha256(report);
  const std::string title = ReportTitle(report, words);
  const ReportSummary summary = Summarize(report);

  std::string html = "<!DOCTYPE html>\n<html lang=\"" + Escaped(words.language_tag) + "\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Inline styles have to be allowed by name: under default-src 'none' alone the browser would
  // ignore the <style> element below.
  html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<title>" + Escaped(title) + "</title>\n<style>\n" + STYLE + "\n";
  // This rule is built here and not in STYLE because it holds the hash and the translated words.
  // It takes CssEscaped, not Escaped: entities are not decoded inside a style element, so an &amp;
  // would be printed as such.
  html += "@page{size:A4 landscape;margin:14mm 12mm 16mm;"
          "@bottom-left{content:\"" + CssEscaped(words.rows_hash + " " + hash) + "\";font-size:7pt;color:#555}"
          "@bottom-right{content:" + PageContent(words.page) + ";font-size:8pt}}\n</style>\n</head>\n<body>\n";

  html += "<header>\n<h1>" + Escaped(title) + "</h1>\n<dl class=\"facts\">\n";
  for (const auto& fact : ReportFacts(report, words)) {
    html += "<dt>" + Escaped(fact.first) + "</dt><dd>" + Escaped(fact.second) + "</dd>\n";
  }
  html += "</dl>\n<p class=\"hash\">" + Escaped(words.rows_hash) + " <code>" + hash + "</code></p>\n</header>\n";

  html += "<section class=\"summary\">\n<h2>" + Escaped(words.summary) + "</h2>\n<ul class=\"figures\">\n";
  for (const ReportFigure& figure : ReportFigures(summary, words)) {
    // Starting from a std::string makes the + operators join text; two character pointers could
    // not be added. A figure without a result gets the class "devices", and a marked failure gets
    // "failed some".
    html += std::string("<li class=\"") + (figure.result ? ResultClass(*figure.result) : "devices") +
            (figure.marked() ? " some" : "") + "\"><span class=\"figure\">" + std::to_string(figure.count) +
            "</span>" + Escaped(figure.label) + "</li>\n";
  }
  html += "</ul>\n<p class=\"note\">" + Escaped(words.order_note) + "</p>\n</section>\n";

  html += "<table class=\"devices\">\n<thead><tr>";
  for (ReportColumn column : REPORT_COLUMNS) html += "<th>" + WithBreaks(ColumnHead(words, column)) + "</th>";
  html += "</tr></thead>\n<tbody>\n";
  for (const ReportTableRow& row : ReportTableRows(report, words)) {
    html += std::string("<tr class=\"") + ResultClass(row.device->result) + "\">";
    for (const ReportCell& cell : row.cells) html += "<td>" + Cell(cell) + "</td>";
    html += "</tr>\n";
  }
  html += "</tbody>\n</table>\n";

  html += "<section class=\"signatures\">\n<h2>" + Escaped(words.signatures) + "</h2>\n<p>" + Escaped(words.statement) +
          "</p>\n<p class=\"hash\"><code>" + hash + "</code></p>\n<div class=\"signers\">\n";
  // The list holds pointers, so the two words are not copied just to loop over them.
  for (const std::string* signer : {&words.installer, &words.customer}) {
    html += "<div class=\"signer\"><p>" + Escaped(*signer) + "</p><p>" + Escaped(words.date) +
            "</p></div>\n";
  }
  html += "</div>\n</section>\n<footer><p>" + Escaped(title) + " · " + Escaped(words.rows_hash) + " " + hash +
          "</p></footer>\n</body>\n</html>\n";
  return html;
}
