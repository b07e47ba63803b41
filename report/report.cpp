// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/report.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include "base/csv_text.h"
#include "config/config_fields.h"

namespace {

// Turns a Report into the parts its renderers share: counts, row order, time texts, and the
// canonical rows with their hash. ReportRows brings most of them together: it walks the devices in
// ReportOrder, writes enum values as fixed keys and formats times in the report's own offset. No
// state is kept between calls. Only LocalUtcOffsetMinutes looks at the machine's zone; a caller
// stores such an offset in the report first.
Ipv4Address AddressOf(const std::uint8_t field[4]) { return {field[0], field[1], field[2], field[3]}; }

// The report's zone as GLib's; a fixed offset, so that a report made twice reads the same.
GTimeZone* ZoneOf(const Report& report) { return g_time_zone_new_offset(report.utc_offset_minutes * 60); }

// Goes through UTC and then converts, because the input is Unix seconds and the zone belongs to
// the report. Any GLib step that gives null ends in an empty string. The text and the three GLib
// objects are owned here, so the text is copied into result before everything is released.
std::string FormatTime(const Report& report, std::int64_t time, const char* format) {
  GDateTime* utc = g_date_time_new_from_unix_utc(time);
  if (utc == nullptr) return std::string();  // outside the years 1..9999
  GTimeZone* zone = ZoneOf(report);
  GDateTime* local = g_date_time_to_timezone(utc, zone);
  gchar* text = local != nullptr ? g_date_time_format(local, format) : nullptr;
  std::string result = text != nullptr ? text : "";
  g_free(text);
  if (local != nullptr) g_date_time_unref(local);
  g_time_zone_unref(zone);
  g_date_time_unref(utc);
  return result;
}

// The member pointer lets one helper serve both port and target_port. A configuration that was
// never read gives an empty cell, which stays distinct from a port of 0.
std::string PortText(const std::optional<ReportConfig>& config, std::uint16_t ReportConfig::*port) {
  return config ? std::to_string((*config).*port) : std::string();
}

std::string AddressText(const std::optional<ReportConfig>& config, Ipv4Address ReportConfig::*address) {
  return config ? Ipv4Text((*config).*address) : std::string();
}

}  // namespace

ReportConfig ReportConfigFromBlock(const ConfigBlock& block) {
  ReportConfig config;
  config.alias = FieldText(block, ConfigField::ALIAS);
  config.ip = AddressOf(block.device_ip);
  config.mask = AddressOf(block.netmask);
  config.gateway = AddressOf(block.gateway);
  config.port = LoadConfigPort(block.service_port);
  // Kept as the raw number; ReportRows turns it into text.
  config.mode = block.work_mode;
  config.target_ip = AddressOf(block.target_ip);
  config.target_port = LoadConfigPort(block.target_port);
  return config;
}

ReportSummary Summarize(const Report& report) {
  ReportSummary summary;
  summary.devices = report.devices.size();
  for (const ReportDevice& device : report.devices) {
    // Each device adds to one counter, so the four counters sum to devices. A new ReportResult
    // needs its own case here or that sum breaks.
    switch (device.result) {
      case ReportResult::DONE: ++summary.done; break;
      case ReportResult::FAILED: ++summary.failed; break;
      case ReportResult::NOT_REACHED: ++summary.not_reached; break;
      case ReportResult::INTERRUPTED: ++summary.interrupted; break;
    }
  }
  return summary;
}

// Sorts indexes and leaves report.devices untouched. Results DONE, FAILED, DONE, FAILED give 1, 3,
// 0, 2: the stable sort keeps the run order within each group.
std::vector<std::size_t> ReportOrder(const Report& report) {
  std::vector<std::size_t> order(report.devices.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&report](std::size_t a, std::size_t b) {
    // Compares the enumerators' numeric values, so their order in ReportResult is the row order;
    // moving one changes the rows and their hash.
    return report.devices[a].result < report.devices[b].result;
  });
  return order;
}

int LocalUtcOffsetMinutes(std::int64_t time) {
  GDateTime* local = g_date_time_new_from_unix_local(time);
  if (local == nullptr) return 0;
  const GTimeSpan offset = g_date_time_get_utc_offset(local);
  g_date_time_unref(local);
  // GLib counts the span in microseconds: 28800000000 / 60000000 = 480 for UTC+08:00.
  return static_cast<int>(offset / G_TIME_SPAN_MINUTE);
}

std::string ReportTimeText(const Report& report, std::int64_t time) {
  return FormatTime(report, time, "%Y-%m-%d %H:%M:%S");
}

std::string ReportIsoTime(const Report& report, std::int64_t time) {
  return FormatTime(report, time, "%Y-%m-%dT%H:%M:%S%:z");
}

std::string ReportZoneText(const Report& report) {
  // The sign is written separately, so the division works on the absolute value: -210 gives 3 and
  // 30, hence "UTC-03:30". Dividing -210 itself would put a minus into both parts.
  const int minutes = std::abs(report.utc_offset_minutes);
  char text[16];
  g_snprintf(text, sizeof text, "UTC%c%02d:%02d", report.utc_offset_minutes < 0 ? '-' : '+', minutes / 60,
             minutes % 60);
  return text;
}

std::string ReportSecondsText(double seconds) {
  // In whole tenths, so that no locale's decimal comma gets in.
  const long long tenths = std::llround(std::max(seconds, 0.0) * 10);
  // Splitting after the rounding lets a carry reach the whole seconds: 59.96 becomes 600 tenths,
  // then "60.0". Negative input was raised to 0 and gives "0.0".
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// These strings end up in the hashed rows, so changing one changes the SHA-256 of reports made
// again from the same data. The return after the switch covers values outside the enumerators.
const char* ResultKey(ReportResult result) {
  switch (result) {
    case ReportResult::DONE: return "done";
    case ReportResult::FAILED: return "failed";
    case ReportResult::NOT_REACHED: return "not_reached";
    case ReportResult::INTERRUPTED: return "interrupted";
  }
  return "";
}

const char* ActionKey(ReportAction action) {
  switch (action) {
    case ReportAction::CONFIG: return "config";
    case ReportAction::URI: return "uri";
    case ReportAction::PASSWORD: return "password";
    case ReportAction::FILES: return "files";
    case ReportAction::REBOOT: return "reboot";
    case ReportAction::ERASE: return "erase";
    case ReportAction::RESTORE: return "restore";
    case ReportAction::REPLACE: return "replace";
  }
  return "";
}

const char* OutcomeKey(ReportOutcome outcome) {
  switch (outcome) {
    case ReportOutcome::OK: return "ok";
    case ReportOutcome::FAILED: return "failed";
    case ReportOutcome::UNKNOWN: return "unknown";
  }
  return "";
}

std::string StepsKey(const std::vector<ReportStep>& steps) {
  std::string key;
  for (const ReportStep& step : steps) {
    // The separator goes before every step but the first, so there is no trailing semicolon and no
    // steps give an empty cell.
    if (!key.empty()) key += ';';
    key += std::string(ActionKey(step.action)) + ":" + OutcomeKey(step.outcome);
  }
  return key;
}

const char* ReadBackKey(ReadBack read_back) {
  switch (read_back) {
    case ReadBack::NONE: return "";
    case ReadBack::MATCHED: return "matched";
    case ReadBack::DIFFERED: return "differs";
  }
  return "";
}

const char* RebootKey(RebootCheck reboot) {
  switch (reboot) {
    case RebootCheck::NONE: return "";
    case RebootCheck::BACK: return "back";
    case RebootCheck::NOT_BACK: return "not_back";
  }
  return "";
}

// Header names and device cells are two separate lists matched only by position: a new column must
// go into both at the same place.
std::string ReportRows(const Report& report) {
  std::string rows = CsvLine({"mac", "alias", "ip", "mask", "gateway", "port", "mode", "target_ip", "target_port",
                              "version", "steps", "read_back", "reboot", "reboot_seconds", "time", "result", "reason"},
                             "\r\n");
  for (std::size_t i : ReportOrder(report)) {
    const ReportDevice& device = report.devices[i];
    const std::optional<ReportConfig>& config = device.config;
    // Without a configuration, the alias, address, port and mode cells stay empty, so the line
    // keeps its 17 cells. reboot_seconds is written only for BACK; otherwise its default 0 would
    // read as a measured time.
    rows += CsvLine({MacText(device.mac), config ? config->alias : "", AddressText(config, &ReportConfig::ip),
                     AddressText(config, &ReportConfig::mask), AddressText(config, &ReportConfig::gateway),
                     PortText(config, &ReportConfig::port), config ? ModeText(config->mode) : "",
                     AddressText(config, &ReportConfig::target_ip), PortText(config, &ReportConfig::target_port),
                     device.version, StepsKey(device.steps), ReadBackKey(device.read_back), RebootKey(device.reboot),
                     device.reboot == RebootCheck::BACK ? ReportSecondsText(device.reboot_seconds) : "",
                     device.time ? ReportIsoTime(report, *device.time) : "", ResultKey(device.result),
                     device.reason},
                    "\r\n");
  }
  return rows;
}

std::string Sha256Hex(const std::string& bytes) {
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                              bytes.size());
  // GLib returns an allocated, zero-terminated string of hex digits; it is copied before being
  // freed.
  std::string hex = digest;
  g_free(digest);
  return hex;
}

// Builds the rows anew on each call; a caller that already holds them can pass them to Sha256Hex
// instead.
std::string ReportRowsSha256(const Report& report) { return Sha256Hex(ReportRows(report)); }
