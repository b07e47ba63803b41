// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/report_words.h"

namespace {

// Holds the built-in Chinese and English words and the functions that pick from a set and fill it
// in. ReportWordsFor hands out one of the two shared sets; ResultWords, ActionWords and ModeWords
// look up a value by its position in a list, with a fallback for values beyond its end. FillWords
// then puts values into the named placeholders of a phrase.
ReportWords ChineseWords() {
  ReportWords w;
  w.language_tag = "zh-CN";
  w.title = "验收报告";
  w.site = "现场";
  w.operator_name = "操作员";
  w.host = "主机";
  w.period = "时间段";
  // The names in braces must be those the caller of FillWords passes, here "from" and "to" from
  // ReportFacts; a misspelt one would be printed with its braces.
  w.period_span = "{from} 至 {to}";
  w.zone = "时区";
  w.tool_version = "工具版本";
  w.generated = "生成时间";
  w.summary = "概况";
  w.devices = "设备";
  w.done = "完成";
  w.failed = "失败";
  w.not_reached = "未连接";
  w.interrupted = "中断";
  w.order_note = "失败、中断和未连接的设备排在最前面。";
  w.column_number = "序号";
  w.column_device = "设备\n别名 / MAC";
  w.column_network = "网络\nIP / 掩码 / 网关";
  w.column_port = "服务端口";
  w.column_mode = "工作模式";
  w.column_target = "目标\nIP / 端口";
  w.column_version = "版本";
  w.column_steps = "操作";
  w.column_read_back = "回读";
  w.column_reboot = "重启";
  w.column_time = "时间";
  w.column_result = "结果\n原因";
  // These three lists are read by position, so their order must follow the enumerations and mode
  // numbers; swapping two entries would show a wrong result without any error.
  w.results = {"失败", "中断", "未连接", "完成"};
  w.actions = {"写入配置", "写入URI", "设置密码", "写入文件", "重启", "擦除固件", "恢复配置", "替换设备"};
  w.modes = {"TCP 服务器", "TCP 客户端", "HTTP 服务器", "HTTP 客户端"};
  w.step_failed = "{step}（失败）";
  w.step_unknown = "{step}（结果未知）";
  w.read_back_matched = "一致";
  w.read_back_differed = "不一致";
  w.reboot_back = "{seconds} 秒后恢复";
  w.reboot_not_back = "未恢复";
  w.nothing = "—";
  w.not_read = "未读取";
  w.page = "第 {page} 页，共 {pages} 页";
  w.rows_hash = "行数据 SHA-256";
  w.continued = "（续）";
  w.signatures = "签字确认";
  w.statement = "签字即确认本报告所列设备的验收结果，其行数据的 SHA-256 如下。";
  w.installer = "安装人员签字";
  w.customer = "客户签字";
  w.date = "日期";
  w.no_cjk_font = "无法生成 PDF：没有中文字体 {family}。请安装软件包 {package}。";
  return w;
}

// Must set the same fields as ChineseWords: one left out stays an empty string, and the compiler
// says nothing.
ReportWords EnglishWords() {
  ReportWords w;
  w.language_tag = "en";
  w.title = "Acceptance report";
  w.site = "Site";
  w.operator_name = "Operator";
  w.host = "Host";
  w.period = "Period";
  w.period_span = "{from} to {to}";
  w.zone = "Time zone";
  w.tool_version = "Tool version";
  w.generated = "Generated";
  w.summary = "Summary";
  w.devices = "Devices";
  w.done = "Done";
  w.failed = "Failed";
  w.not_reached = "Not reached";
  w.interrupted = "Interrupted";
  w.order_note = "Failed, interrupted and unreached devices are listed first.";
  w.column_number = "No.";
  w.column_device = "Device\nalias / MAC";
  w.column_network = "Network\nIP / mask / gateway";
  w.column_port = "Port";
  w.column_mode = "Mode";
  w.column_target = "Target\nIP / port";
  w.column_version = "Version";
  w.column_steps = "Done to it";
  w.column_read_back = "Read back";
  w.column_reboot = "Reboot";
  w.column_time = "Time";
  w.column_result = "Result\nreason";
  w.results = {"Failed", "Interrupted", "Not reached", "Done"};
  w.actions = {"configuration", "URI", "password", "files", "reboot", "firmware erase", "restore", "replacement"};
  w.modes = {"TCP server", "TCP client", "HTTP server", "HTTP client"};
  w.step_failed = "{step} (failed)";
  w.step_unknown = "{step} (outcome unknown)";
  w.read_back_matched = "matched";
  w.read_back_differed = "differs";
  w.reboot_back = "back in {seconds} s";
  w.reboot_not_back = "not back";
  w.nothing = "—";
  w.not_read = "not read";
  w.page = "Page {page} of {pages}";
  w.rows_hash = "SHA-256 of the rows";
  w.continued = "(continued)";
  w.signatures = "Signatures";
  w.statement = "By signing, the parties accept the results listed in this report, whose rows have the SHA-256 below.";
  w.installer = "Installer's signature";
  w.customer = "Customer's signature";
  w.date = "Date";
  w.no_cjk_font = "Cannot make the PDF: no Chinese font {family}. Install the package {package}.";
  return w;
}

// Returns a reference to the list's entry or to `fallback`, so both must outlive the result; the
// callers pass members of one ReportWords. A translated set with a short list gets the fallback
// instead of a read past its end.
const std::string& Indexed(const std::vector<std::string>& list, std::size_t index, const std::string& fallback) {
  return index < list.size() ? list[index] : fallback;
}

}  // namespace

const ReportWords& ReportWordsFor(ReportLanguage language) {
  // Both sets are built on the first call, whichever language is asked for, and initialised once
  // even with several threads. The references returned stay good until the program ends.
  static const ReportWords chinese = ChineseWords();
  static const ReportWords english = EnglishWords();
  return language == ReportLanguage::ENGLISH ? english : chinese;
}

// One pass from left to right. A value goes straight to the output and is not searched again, so a
// value that itself contains "{to}" is printed as it stands.
std::string FillWords(const std::string& words, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  std::size_t at = 0;
  while (at < words.size()) {
    bool replaced = false;
    if (words[at] == '{') {
      for (const auto& value : values) {
        // The closing brace is part of the name, so "{page}" does not match the start of
        // "{pages}". In "Page {page} of {pages}" the first match is at 5 and moves on to 11, and
        // the second is at 15.
        const std::string name = "{" + value.first + "}";
        if (words.compare(at, name.size(), name) == 0) {
          out += value.second;
          at += name.size();
          replaced = true;
          break;
        }
      }
    }
    // Copies a single byte; UTF-8 text stays whole, as the byte of '{' does not occur inside a
    // longer character.
    if (!replaced) out += words[at++];
  }
  return out;
}

const std::string& ResultWords(const ReportWords& words, ReportResult result) {
  return Indexed(words.results, static_cast<std::size_t>(result), words.nothing);
}

const std::string& ActionWords(const ReportWords& words, ReportAction action) {
  return Indexed(words.actions, static_cast<std::size_t>(action), words.nothing);
}

// Returns a copy, since the number's text is made here: with the built-in lists, mode 1 gives its
// name and mode 4 gives "4".
std::string ModeWords(const ReportWords& words, std::uint8_t mode) {
  return mode < words.modes.size() ? words.modes[mode] : std::to_string(mode);
}
