// SPDX-License-Identifier: GPL-3.0-or-later
// The program in the user's language: which locales give Chinese and which English, the translated
// texts all differing from the English ones, and what scripts read the same in both.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cli_runner.h"
#include "tests/support/made_locales.h"

namespace clitest {
namespace {

const char ENGLISH_FIRST_LINE[] = "Finds the network bridges of identity-card readers and configures them.";
const char CHINESE_FIRST_LINE[] = "查找身份证读卡器的网络桥接器并配置它们。";

// Locales the machine need not have: made for this test program once.
const testsupport::MadeLocales& Locales() {
  static const testsupport::MadeLocales made({"zh_CN.UTF-8", "en_US.UTF-8"});
  return made;
}

// The environment of a run in the locale `locale` names (LANG, LC_ALL, LANGUAGE...), every other
// locale variable cleared.
CliOptions InLocale(const std::map<std::string, std::string>& locale) {
  CliOptions options;
  for (const char* name : {"LC_ALL", "LANG", "LANGUAGE", "LC_MESSAGES", "LC_CTYPE"}) options.env[name] = "";
  options.env["LOCPATH"] = Locales().dir();
  for (const auto& [name, value] : locale) options.env[name] = value;
  return options;
}

const std::map<std::string, std::string> CHINESE{{"LANG", "zh_CN.UTF-8"}};
const std::map<std::string, std::string> ENGLISH{{"LANG", "C.UTF-8"}};

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Language : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Locales().problem(), ""); }
};

TEST_F(Language, ChineseOnlyWhereALocaleOfUtf8AsksForIt) {
  const struct {
    const char* name;
    std::map<std::string, std::string> locale;
    bool chinese;
  } cases[] = {
      {"LANG=zh_CN.UTF-8", {{"LANG", "zh_CN.UTF-8"}}, true},
      {"LC_ALL over an English LANG", {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}, true},
      {"LC_MESSAGES alone", {{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, true},
      {"LANGUAGE under C.UTF-8", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}}, true},
      {"LANGUAGE under an English locale", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_CN:en"}}, true},
      // gettext reads no LANGUAGE under C.
      {"LANGUAGE under C", {{"LANG", "C"}, {"LANGUAGE", "zh_CN"}}, false},
      {"C", {{"LC_ALL", "C"}}, false},
      {"English", {{"LANG", "en_US.UTF-8"}}, false},
      {"English asked for over Chinese", {{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "en"}}, false},
      {"a Chinese locale the machine lacks", {{"LANG", "zh_TW.UTF-8"}}, false},
      {"nothing set", {}, false},
  };
  for (const auto& c : cases) {
    const CliRun run = RunCli({"--help"}, InLocale(c.locale));
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(FirstLine(run.out), c.chinese ? CHINESE_FIRST_LINE : ENGLISH_FIRST_LINE) << c.name;
  }
}

// Each text of the catalogue so far, said in Chinese: no line of a Chinese run is a line of the
// English run (blank lines aside), and both end with the same status.
TEST_F(Language, TheTranslatedTextsShareNoLineWithTheEnglish) {
  const std::vector<std::vector<std::string>> commands{
      {"--help"}, {"help"}, {"--password", "x", "search"}, {"set", "--new-password=x"}};
  for (const std::vector<std::string>& command : commands) {
    const CliRun english = RunCli(command, InLocale(ENGLISH));
    const CliRun chinese = RunCli(command, InLocale(CHINESE));
    const std::string name = command[0];
    EXPECT_EQ(chinese.status, english.status) << name;
    const std::string english_text = english.out + english.err;
    const std::string chinese_text = chinese.out + chinese.err;
    ASSERT_FALSE(english_text.empty()) << name;
    std::set<std::string> english_lines;
    for (const std::string& line : Lines(english_text)) {
      if (!line.empty()) english_lines.insert(line);
    }
    for (const std::string& line : Lines(chinese_text)) {
      EXPECT_EQ(english_lines.count(line), 0u) << name << ": untranslated line \"" << line << "\"";
    }
  }
}

// What the help lists as options and commands is the same in both languages: names are not words.
TEST_F(Language, TheHelpNamesTheSameOptionsAndCommandsAndLinesThemUp) {
  const auto names = [](const std::string& help) {
    std::vector<std::string> first_words;
    for (const std::string& line : Lines(help)) {
      if (line.rfind("  ", 0) == 0) first_words.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return first_words;
  };
  const std::string english = RunCli({"--help"}, InLocale(ENGLISH)).out;
  const std::string chinese = RunCli({"--help"}, InLocale(CHINESE)).out;
  EXPECT_EQ(names(chinese), names(english));
  // The descriptions start in one column: after a wide character's two columns, not its three bytes.
  const CliRun show = RunCli({"help", "show"}, InLocale(CHINESE));
  const std::vector<std::string> lines = Lines(show.out);
  std::vector<std::string> rows;
  for (const std::string& line : lines) {
    if (line.rfind("  DEVICE", 0) == 0 || line.rfind("  -h,--help", 0) == 0) rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), 2u) << show.out;
  const auto column_of_description = [](const std::string& line) {
    // Columns up to the description, which starts after the last run of two or more spaces.
    const size_t gap = line.rfind("  ");
    size_t columns = 0;
    for (size_t at = 0; at < gap + 2;) {
      const unsigned char byte = static_cast<unsigned char>(line[at]);
      const size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
      columns += length == 3 ? 2 : 1;
      at += length;
    }
    return columns;
  };
  EXPECT_EQ(column_of_description(rows[0]), column_of_description(rows[1])) << show.out;
}

class LanguageWithDevices : public CliTest {
 protected:
  void SetUp() override { ASSERT_EQ(Locales().problem(), ""); }
};

// JSON, CSV and exit statuses do not change with the language.
TEST_F(LanguageWithDevices, WhatScriptsReadIsTheSameInBothLanguages) {
  StartDevices({"--devices", "2"});
  const std::vector<std::vector<std::string>> commands{
      {"--json", "search"}, {"search", "--csv"}, {"--json", "show", Mac(1)}, {"--json", "show", "02:77:00:00:00:7f"}};
  for (const std::vector<std::string>& command : commands) {
    const CliRun english = RunCli(command, InLocale(ENGLISH));
    const CliRun chinese = RunCli(command, InLocale(CHINESE));
    EXPECT_EQ(chinese.status, english.status) << command[1];
    EXPECT_EQ(chinese.out, english.out) << command[1];
  }
}

}  // namespace
}  // namespace clitest
