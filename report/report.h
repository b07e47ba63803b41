// SPDX-License-Identifier: GPL-3.0-or-later
// The acceptance report: what was done to each reader of a run (or a period), for the customer to
// sign. A plain model, filled by whoever knows what happened (the store, a batch that just ran), and
// the parts every renderer shares: the summary, the order of the rows, the times as text, and the
// report's rows in their one canonical form with their SHA-256, which every page, the HTML and the CSV
// carry so that a signed paper and its CSV can be matched.
//
// No display, no GTK: the command line and the window both use it. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/addresses.h"
#include "config/config_block.h"

// What came of one device. The rows are listed in this order (see ReportOrder).
enum class ReportResult : std::uint8_t {
  FAILED,       // a step failed
  INTERRUPTED,  // the run was stopped before its steps ended (a step under way has an unknown outcome)
  NOT_REACHED,  // it did not answer: nothing was done to it
  DONE,         // every step it was given succeeded
};

// The kinds of change a run makes to a device, as the journal of changes names them.
enum class ReportAction : std::uint8_t { CONFIG, URI, PASSWORD, FILES, REBOOT, ERASE, RESTORE, REPLACE };
enum class ReportOutcome : std::uint8_t { OK, FAILED, UNKNOWN };  // UNKNOWN: sent, no answer known

struct ReportStep {
  ReportAction action = ReportAction::CONFIG;
  ReportOutcome outcome = ReportOutcome::OK;
};

// Whether the configuration read back after a write was the one written.
enum class ReadBack : std::uint8_t { NONE, MATCHED, DIFFERED };
// Whether a rebooted device answered again.
enum class RebootCheck : std::uint8_t { NONE, BACK, NOT_BACK };

// A device's configuration as it was last read back from it. Texts are UTF-8.
struct ReportConfig {
  std::string alias;
  Ipv4Address ip{};
  Ipv4Address mask{};
  Ipv4Address gateway{};
  std::uint16_t port = 0;
  std::uint8_t mode = 0;
  Ipv4Address target_ip{};
  std::uint16_t target_port = 0;
};

// The fields of a block read from a device (its alias from GB18030 to UTF-8).
ReportConfig ReportConfigFromBlock(const ConfigBlock& block);

struct ReportDevice {
  MacAddress mac{};
  std::optional<ReportConfig> config;  // none when it was never read
  std::string version;                 // firmware version, as it reports it
  std::vector<ReportStep> steps;       // what was done, in order
  ReadBack read_back = ReadBack::NONE;
  RebootCheck reboot = RebootCheck::NONE;
  double reboot_seconds = 0;          // BACK: how long it took to answer again
  std::optional<std::int64_t> time;   // its last step (Unix seconds)
  ReportResult result = ReportResult::DONE;
  std::string reason;                 // why it failed or what was cut short, in the caller's words
};

struct Report {
  std::string title;  // empty: the title of the report's words ("验收报告")
  std::string site;
  std::string operator_name;
  std::string host;
  std::int64_t from = 0;  // the period reported on (Unix seconds)
  std::int64_t to = 0;
  std::int64_t generated = 0;   // when the report was made
  int utc_offset_minutes = 0;   // every time of the report is written in this zone (+480: UTC+08:00)
  std::string tool_version;
  std::vector<ReportDevice> devices;  // in the order of the run
};

struct ReportSummary {
  std::size_t devices = 0;
  std::size_t done = 0;
  std::size_t failed = 0;
  std::size_t not_reached = 0;
  std::size_t interrupted = 0;
};
ReportSummary Summarize(const Report& report);

// The order every form lists the devices in: failed first, then interrupted, then not reached, then
// done, each group in the order of the run. Indexes into report.devices.
std::vector<std::size_t> ReportOrder(const Report& report);

// A time of the report in its zone: "2025-03-14 16:30:05" (people), "2025-03-14T16:30:05+08:00"
// (ISO 8601, for files), and the zone itself, "UTC+08:00".
std::string ReportTimeText(const Report& report, std::int64_t time);
std::string ReportIsoTime(const Report& report, std::int64_t time);
std::string ReportZoneText(const Report& report);

// The local zone's offset from UTC at `time` (Unix seconds), in minutes: what a front end writes its
// reports in.
int LocalUtcOffsetMinutes(std::int64_t time);

// Seconds with one decimal and a point whatever the locale: 12.35 -> "12.4".
std::string ReportSecondsText(double seconds);

// Stable keys, never translated: the result ("failed"), a step ("config:ok"), the steps
// ("config:ok;reboot:failed"), the read-back ("matched", "differs", ""), the reboot ("back",
// "not_back", "").
const char* ResultKey(ReportResult result);
const char* ActionKey(ReportAction action);
const char* OutcomeKey(ReportOutcome outcome);
std::string StepsKey(const std::vector<ReportStep>& steps);
const char* ReadBackKey(ReadBack read_back);
const char* RebootKey(RebootCheck reboot);

// The report's rows in their canonical form, what the hash is taken of: the header line
//   mac,alias,ip,mask,gateway,port,mode,target_ip,target_port,version,steps,read_back,reboot,
//   reboot_seconds,time,result,reason
// and one line per device in ReportOrder, every cell as CsvCell writes it (UTF-8, guarded against
// formulas, quoted where needed), cells joined by commas, every line ended by CR LF. Keys, not words:
// the same run gives the same rows in Chinese and in English. The CSV file holds exactly these bytes
// after its first empty line.
std::string ReportRows(const Report& report);
// The SHA-256 of ReportRows, 64 lower-case hexadecimal digits.
std::string ReportRowsSha256(const Report& report);
// The SHA-256 of any bytes, in the same form.
std::string Sha256Hex(const std::string& bytes);
