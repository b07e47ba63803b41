// SPDX-License-Identifier: GPL-3.0-or-later
// Reports for the tests and the benchmark of report/: a site's run as an installer would hand it
// over (ten readers, one failed, one interrupted), a run over many devices, and devices named by a
// hostile host. Header only: plain data, for programs that link torvexa_report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/report.h"
#include "tests/support/hostile_names.h"

namespace samples {

// 2025-03-14 09:02:00 in China (UTC+08:00).
constexpr std::int64_t RUN_START = 1741914120;

inline MacAddress SampleMac(std::size_t i) {
  return MacAddress{0x02, 0x77, 0x00, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                    static_cast<std::uint8_t>(i)};
}

// A reader written, its files written, rebooted and back: what a good row looks like.
inline ReportDevice DoneDevice(std::size_t i, const std::string& alias, const Ipv4Address& ip) {
  ReportDevice device;
  device.mac = SampleMac(i);
  ReportConfig config;
  config.alias = alias;
  config.ip = ip;
  config.mask = {255, 255, 255, 0};
  config.gateway = {ip[0], ip[1], ip[2], 1};
  config.port = 8000;
  config.mode = static_cast<std::uint8_t>(i % 4);
  config.target_ip = {ip[0], ip[1], 1, 5};
  config.target_port = 9000;
  device.config = config;
  device.version = "V2.13";
  device.steps = {{ReportAction::CONFIG, ReportOutcome::OK},
                  {ReportAction::FILES, ReportOutcome::OK},
                  {ReportAction::REBOOT, ReportOutcome::OK}};
  device.read_back = ReadBack::MATCHED;
  device.reboot = RebootCheck::BACK;
  device.reboot_seconds = 8.0 + static_cast<double>(i % 7) * 0.7;
  device.time = RUN_START + 60 + static_cast<std::int64_t>(i) * 37;
  device.result = ReportResult::DONE;
  return device;
}

inline Report BaseReport() {
  Report report;
  report.site = "杭州东站 北进站口";
  report.operator_name = "zhangwei";
  report.host = "install-laptop-03";
  report.from = RUN_START;
  report.to = RUN_START + 39 * 60;
  report.generated = RUN_START + 41 * 60;
  report.utc_offset_minutes = 480;
  report.tool_version = "1.0.0";
  return report;
}

// Ten readers of one site: eight done, one the device refused (its password), one cut short by a stop.
inline Report SiteReport() {
  Report report = BaseReport();
  static const char* const ALIASES[] = {"北口闸机 01", "北口闸机 02", "北口闸机 03", "北口闸机 04", "北口闸机 05",
                                        "北口闸机 06", "北口闸机 07", "北口闸机 08", "售票厅 01",   "售票厅 02"};
  for (std::size_t i = 0; i < 10; ++i) {
    report.devices.push_back(DoneDevice(i + 0x11, ALIASES[i], {10, 20, 30, static_cast<std::uint8_t>(11 + i)}));
  }
  ReportDevice& refused = report.devices[3];
  refused.config->ip = {192, 168, 1, 100};  // still at its factory address
  refused.config->gateway = {192, 168, 1, 1};
  refused.steps = {{ReportAction::CONFIG, ReportOutcome::FAILED}};
  refused.read_back = ReadBack::NONE;
  refused.reboot = RebootCheck::NONE;
  refused.result = ReportResult::FAILED;
  refused.reason = "写入配置：设备拒绝，可能密码错误";
  ReportDevice& cut = report.devices[8];
  cut.steps = {{ReportAction::CONFIG, ReportOutcome::OK}, {ReportAction::FILES, ReportOutcome::UNKNOWN}};
  cut.reboot = RebootCheck::NONE;
  cut.result = ReportResult::INTERRUPTED;
  cut.reason = "运行被停止：写入文件未完成";
  return report;
}

// `count` devices with Chinese aliases; one in 97 failed (not back after its reboot), one in 113
// not reached, one in 151 interrupted.
inline Report ManyDevicesReport(std::size_t count) {
  Report report = BaseReport();
  report.to = RUN_START + static_cast<std::int64_t>(count) * 40;
  report.generated = report.to + 120;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string alias = "闸机" + std::to_string(1000 + i) + " 号";
    report.devices.push_back(DoneDevice(i, alias, {10, static_cast<std::uint8_t>(20 + i / 250), 30,
                                                   static_cast<std::uint8_t>(1 + i % 250)}));
    ReportDevice& device = report.devices.back();
    if (i % 97 == 50) {
      device.reboot = RebootCheck::NOT_BACK;
      device.steps.back().outcome = ReportOutcome::FAILED;
      device.result = ReportResult::FAILED;
      device.reason = "重启后 60 秒内未恢复应答";
    } else if (i % 113 == 60) {
      device.config.reset();
      device.version.clear();
      device.steps.clear();
      device.read_back = ReadBack::NONE;
      device.reboot = RebootCheck::NONE;
      device.time.reset();
      device.result = ReportResult::NOT_REACHED;
      device.reason = "搜索时无应答";
    } else if (i % 151 == 70) {
      device.steps.back().outcome = ReportOutcome::UNKNOWN;
      device.reboot = RebootCheck::NONE;
      device.result = ReportResult::INTERRUPTED;
      device.reason = "运行被停止";
    }
  }
  return report;
}

// A run stopped while its fourth device was written: three done, the fourth cut short in its file
// write, the last two never begun. No aliases, so that each row's first line is its MAC.
inline Report InterruptedRunReport() {
  Report report = BaseReport();
  for (std::size_t i = 0; i < 6; ++i) {
    report.devices.push_back(DoneDevice(0x40 + i, "", {10, 20, 31, static_cast<std::uint8_t>(11 + i)}));
  }
  ReportDevice& cut = report.devices[3];
  cut.steps = {{ReportAction::CONFIG, ReportOutcome::OK}, {ReportAction::FILES, ReportOutcome::UNKNOWN}};
  cut.reboot = RebootCheck::NONE;
  cut.result = ReportResult::INTERRUPTED;
  cut.reason = "stopped while its files were written";
  for (std::size_t i = 4; i < 6; ++i) {
    ReportDevice& waiting = report.devices[i];
    waiting.steps.clear();
    waiting.read_back = ReadBack::NONE;
    waiting.reboot = RebootCheck::NONE;
    waiting.time.reset();
    waiting.result = ReportResult::INTERRUPTED;
    waiting.reason = "stopped before it began";
  }
  return report;
}

// The aliases that try to be markup, a format, a reordering or a second line, and every name of
// hostile::Names(), one device each.
inline std::vector<std::string> HostileAliases() {
  std::vector<std::string> aliases = {"<b>x</b>", "&amp;", "%s%n", "\xe2\x80\xae" "cba", "a\nb",
                                      "读卡器读卡器读卡器读",  // 20 bytes in GB18030
                                      "<script>alert(1)</script>", "<img src=\"http://127.0.0.1:9/x\">"};
  for (const hostile::Name& name : hostile::Names()) aliases.push_back(name.text);
  return aliases;
}

inline Report HostileReport() {
  Report report = BaseReport();
  report.site = "<i>站</i> &amp; %s";
  report.operator_name = "op\x1b[2J";
  const std::vector<std::string> aliases = HostileAliases();
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    report.devices.push_back(DoneDevice(i, aliases[i], {10, 20, 30, static_cast<std::uint8_t>(11 + i)}));
  }
  report.devices[0].result = ReportResult::FAILED;
  report.devices[0].reason = "<b>refused</b> &lt;%n";
  report.devices[1].version = "<u>V2</u>";
  return report;
}

}  // namespace samples
