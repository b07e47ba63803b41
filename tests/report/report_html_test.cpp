// SPDX-License-Identifier: GPL-3.0-or-later
// The report's HTML as text: the only tags in it are the report's own, whatever the devices are
// called; every device text is there as escaped text; nothing names a place outside the file. The
// browser test (test_report_html.py) opens it in Chromium.
#include "report/report_html.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "tests/support/sample_reports.h"

namespace {

std::string Html(const Report& report, ReportLanguage language = ReportLanguage::CHINESE) {
  return ReportHtml(report, ReportWordsFor(language));
}

TEST(ReportHtml, HasOnlyItsOwnTagsWhateverTheDevicesAreCalled) {
  const std::string html = Html(samples::HostileReport());
  static const std::set<std::string> own = {"!DOCTYPE", "html", "head",    "meta",  "title", "style", "body",
                                            "header",   "h1",   "dl",      "dt",    "dd",    "p",     "code",
                                            "section",  "h2",   "ul",      "li",    "span",  "table", "thead",
                                            "tr",       "th",   "tbody",   "td",    "div",   "strong", "br",
                                            "footer"};
  // Escaped text holds no '<': each one starts a tag of the report's, with attributes that neither
  // run nor fetch anything.
  static const std::set<std::string> attributes = {"html", "lang", "charset", "http-equiv", "content", "name", "class"};
  const std::regex tag("<(/?)([!A-Za-z][A-Za-z0-9]*)([^>]*)>");
  const std::regex attribute_list("(\\s+[A-Za-z-]+(=\"[^\"]*\")?)*\\s*");
  const std::regex attribute("\\s+([A-Za-z-]+)(=\"[^\"]*\")?");
  std::size_t tags = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it, ++tags) {
    EXPECT_EQ(own.count((*it)[2].str()), 1u) << "tag " << (*it)[0].str();
    const std::string rest = (*it)[3].str();
    EXPECT_TRUE(std::regex_match(rest, attribute_list)) << "attributes of " << (*it)[0].str();
    for (auto a = std::sregex_iterator(rest.begin(), rest.end(), attribute); a != std::sregex_iterator(); ++a) {
      EXPECT_EQ(attributes.count((*a)[1].str()), 1u) << "attribute in " << (*it)[0].str();
    }
  }
  EXPECT_EQ(tags, static_cast<std::size_t>(std::count(html.begin(), html.end(), '<')));
  EXPECT_NE(html.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""), std::string::npos);
}

TEST(ReportHtml, ShowsEveryDeviceTextEscaped) {
  const std::string html = Html(samples::HostileReport());
  struct Shown {
    const char* text;
    const char* html;
  };
  const Shown cases[] = {
      {"<b>x</b>", "<div><strong>&lt;b&gt;x&lt;/b&gt;</strong></div>"},
      {"&amp;", "<div><strong>&amp;amp;</strong></div>"},
      {"%s%n", "<div><strong>%s%n</strong></div>"},
      {"bidi control", "<div><strong>\\u202ecba</strong></div>"},
      {"line break", "<div><strong>a\\x0ab</strong></div>"},
      {"20 bytes of Chinese", "<div><strong>读卡器读卡器读卡器读</strong></div>"},
      {"script", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"reason", "<div>&lt;b&gt;refused&lt;/b&gt; &amp;lt;%n</div>"},
      {"version", "&lt;u&gt;V2&lt;/u&gt;"},
      {"site", "<dd>&lt;i&gt;站&lt;/i&gt; &amp;amp; %s</dd>"},
      {"operator", "<dd>op\\x1b[2J</dd>"},
  };
  for (const Shown& shown : cases) EXPECT_NE(html.find(shown.html), std::string::npos) << shown.text;
  for (const hostile::Name& name : hostile::Names()) {
    // Made printable, then escaped: no control, no bidirectional control, no raw byte.
    gchar* escaped = g_markup_escape_text(name.printable.data(), static_cast<gssize>(name.printable.size()));
    EXPECT_NE(html.find(std::string("<div><strong>") + escaped + "</strong></div>"), std::string::npos) << name.label;
    g_free(escaped);
  }
  EXPECT_EQ(html.find('\x1b'), std::string::npos);
  EXPECT_EQ(html.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_TRUE(g_utf8_validate(html.data(), static_cast<gssize>(html.size()), nullptr));
}

TEST(ReportHtml, MarksTheRowsToLookAtAndListsThemFirst) {
  const std::string html = Html(samples::InterruptedRunReport());
  const std::size_t interrupted = html.find("<tr class=\"interrupted\">");
  const std::size_t done = html.find("<tr class=\"done\">");
  ASSERT_NE(interrupted, std::string::npos);
  ASSERT_NE(done, std::string::npos);
  EXPECT_LT(interrupted, done);
  EXPECT_LT(html.rfind("<tr class=\"interrupted\">"), done);
  EXPECT_NE(html.find("<td><div><strong>中断</strong></div><div>stopped while its files were written</div></td>"),
            std::string::npos);
  EXPECT_NE(html.find("<div><strong>写入文件（结果未知）</strong></div>"), std::string::npos);
  EXPECT_NE(html.find("<li class=\"interrupted some\"><span class=\"figure\">3</span>中断</li>"), std::string::npos);
}

// In the head, above the signatures, and in the margin of every printed page (the browser test
// prints it).
TEST(ReportHtml, CarriesTheRowsHash) {
  const Report report = samples::SiteReport();
  const std::string hash = ReportRowsSha256(report);
  const std::string html = Html(report);
  EXPECT_NE(html.find("<code>" + hash + "</code></p>\n</header>"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"hash\"><code>" + hash + "</code></p>\n<div class=\"signers\">"), std::string::npos);
  EXPECT_NE(html.find("@bottom-left{content:\"行数据 SHA-256 " + hash + "\""), std::string::npos);
}

}  // namespace
