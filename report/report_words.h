// SPDX-License-Identifier: GPL-3.0-or-later
// The words of a report: its title, the labels of its head and summary, the column heads, the words
// for results and steps, the page numbers and the signature block. Chinese and English are built in;
// a front end may pass its own (translated) set instead. Placeholders are named, "{page}", never
// printf conversions, so that a translation cannot make the program read what is not there.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/report.h"

enum class ReportLanguage { CHINESE, ENGLISH };

struct ReportWords {
  std::string language_tag;  // of the HTML document: "zh-CN", "en"
  std::string title;         // "验收报告"

  // The head.
  std::string site;
  std::string operator_name;
  std::string host;
  std::string period;      // its value: "{from} – {to}"
  std::string period_span;
  std::string zone;
  std::string tool_version;
  std::string generated;

  // The summary.
  std::string summary;  // the heading
  std::string devices;
  std::string done;
  std::string failed;
  std::string not_reached;
  std::string interrupted;
  std::string order_note;  // why the first rows are those to look at

  // Column heads; a line break starts a second line.
  std::string column_number;
  std::string column_device;
  std::string column_network;
  std::string column_port;
  std::string column_mode;
  std::string column_target;
  std::string column_version;
  std::string column_steps;
  std::string column_read_back;
  std::string column_reboot;
  std::string column_time;
  std::string column_result;

  // Values. Indexed by the enumerations' values.
  std::vector<std::string> results;  // FAILED, INTERRUPTED, NOT_REACHED, DONE
  std::vector<std::string> actions;  // CONFIG .. REPLACE
  std::vector<std::string> modes;    // the named work modes 0..3
  std::string step_failed;           // "{step}（失败）"
  std::string step_unknown;          // "{step}（结果未知）"
  std::string read_back_matched;
  std::string read_back_differed;
  std::string reboot_back;      // "{seconds} 秒后恢复"
  std::string reboot_not_back;
  std::string nothing;          // an empty cell: "—"
  std::string not_read;         // a device whose configuration was never read

  // Every page.
  std::string page;       // "第 {page} 页，共 {pages} 页"
  std::string rows_hash;  // "行数据 SHA-256"
  std::string continued;  // after the title in the head of the pages after the first

  // The signature block.
  std::string signatures;  // the heading
  std::string statement;   // what a signature confirms
  std::string installer;  // the line the installer signs on
  std::string customer;
  std::string date;

  // A PDF refused for want of a font.
  std::string no_cjk_font;  // names {family} and {package}
};

const ReportWords& ReportWordsFor(ReportLanguage language);

// The words with each "{name}" of `values` replaced; any other brace is left as it is.
std::string FillWords(const std::string& words, const std::vector<std::pair<std::string, std::string>>& values);

const std::string& ResultWords(const ReportWords& words, ReportResult result);
const std::string& ActionWords(const ReportWords& words, ReportAction action);
// A work mode by name, or its number when it has none.
std::string ModeWords(const ReportWords& words, std::uint8_t mode);
