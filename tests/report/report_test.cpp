// SPDX-License-Identifier: GPL-3.0-or-later
// The report's model: the summary and the order of the rows, the times in the report's zone, the
// rows' canonical form and their SHA-256 (checked against OpenSSL's), and the words' placeholders.
#include "report/report.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text_encoding.h"
#include "report/report_words.h"
#include "tests/report/openssl_sha256.h"
#include "tests/support/sample_reports.h"

namespace {

using reporttest::OpensslSha256;

// Pins the report's model to exact expected values, each test building its own Report and sharing
// no state with the others. The checks on the rows build on one another: one test fixes the
// canonical text literally, the next ties the hash to that text through OpenSSL, and the third
// changes one field at a time to show that the hash follows the rows and nothing else. The
// remaining tests cover ordering, times, reading a device's block and filling in words.
ReportDevice WithResult(std::size_t i, ReportResult result) {
  ReportDevice device = samples::DoneDevice(i, "d" + std::to_string(i), {10, 0, 0, static_cast<std::uint8_t>(i)});
  device.result = result;
  return device;
}

TEST(ReportOrder, PutsFailedThenInterruptedThenUnreachedFirstKeepingTheRunsOrderInEach) {
  Report report;
  // By index, 2 and 5 failed, 4 and 7 were interrupted, 1 and 6 were not reached, and 0 and 3 are
  // done. Each pair keeps its order from the run, which gives the expected 2, 5, 4, 7, 1, 6, 0, 3.
  const ReportResult results[] = {ReportResult::DONE,        ReportResult::NOT_REACHED, ReportResult::FAILED,
                                  ReportResult::DONE,        ReportResult::INTERRUPTED, ReportResult::FAILED,
                                  ReportResult::NOT_REACHED, ReportResult::INTERRUPTED};
  for (std::size_t i = 0; i < 8; ++i) report.devices.push_back(WithResult(i, results[i]));
  EXPECT_EQ(ReportOrder(report), (std::vector<std::size_t>{2, 5, 4, 7, 1, 6, 0, 3}));

  const ReportSummary summary = Summarize(report);
  EXPECT_EQ(summary.devices, 8u);
  EXPECT_EQ(summary.done, 2u);
  EXPECT_EQ(summary.failed, 2u);
  EXPECT_EQ(summary.interrupted, 2u);
  EXPECT_EQ(summary.not_reached, 2u);
}

TEST(ReportTimes, AreWrittenInTheReportsZone) {
  struct Case {
    // Minutes east of UTC, negative to the west. -300 takes 01:02:03 back five hours to 20:02:03
    // the day before, and 345 is 5 h 45 min, a zone that is not on the full hour.
    int offset;
    std::int64_t time;
    const char* people;
    const char* iso;
    const char* zone;
  };
  // 2025-03-14 01:02:03 UTC and, for the turn of a day, 2024-12-31 23:30:00 UTC.
  const Case cases[] = {
      {480, 1741914123, "2025-03-14 09:02:03", "2025-03-14T09:02:03+08:00", "UTC+08:00"},
      {0, 1741914123, "2025-03-14 01:02:03", "2025-03-14T01:02:03Z", "UTC+00:00"},
      {-300, 1741914123, "2025-03-13 20:02:03", "2025-03-13T20:02:03-05:00", "UTC-05:00"},
      {345, 1741914123, "2025-03-14 06:47:03", "2025-03-14T06:47:03+05:45", "UTC+05:45"},
      {480, 1735687800, "2025-01-01 07:30:00", "2025-01-01T07:30:00+08:00", "UTC+08:00"},
  };
  for (const Case& c : cases) {
    Report report;
    report.utc_offset_minutes = c.offset;
    EXPECT_EQ(ReportTimeText(report, c.time), c.people) << c.offset;
    EXPECT_EQ(ReportZoneText(report), c.zone);
    const std::string iso = ReportIsoTime(report, c.time);
    // GLib writes a zero offset as +00:00 or Z depending on its version; both are ISO 8601.
    if (c.offset == 0) {
      EXPECT_TRUE(iso == c.iso || iso == "2025-03-14T01:02:03+00:00") << iso;
    } else {
      EXPECT_EQ(iso, c.iso);
    }
  }
}

TEST(ReportSeconds, HaveOneDecimalAndAPoint) {
  EXPECT_EQ(ReportSecondsText(12.34), "12.3");
  EXPECT_EQ(ReportSecondsText(12.36), "12.4");
  // Rounding may reach the next whole number: 59.96 becomes 60.0 and is not turned into a minute.
  EXPECT_EQ(ReportSecondsText(59.96), "60.0");
  EXPECT_EQ(ReportSecondsText(0), "0.0");
  // A negative duration is shown as zero, without a sign.
  EXPECT_EQ(ReportSecondsText(-1), "0.0");
}

// The canonical rows as a verifier outside the program rebuilds them: this fixes the format.
TEST(ReportRows, HaveTheDocumentedForm) {
  Report report = samples::BaseReport();
  report.devices.push_back(samples::DoneDevice(0x11, "北口闸机 01", {10, 20, 30, 11}));
  // This alias tries two rules at once: the leading "=" gets an apostrophe before it, so that a
  // spreadsheet does not take it for a formula, and the comma makes the cell quoted.
  ReportDevice failed = samples::DoneDevice(0x12, "=cmd,1", {10, 20, 30, 12});
  failed.steps = {{ReportAction::CONFIG, ReportOutcome::OK}, {ReportAction::REBOOT, ReportOutcome::FAILED}};
  // A device that did not come back has an empty seconds cell in its row.
  failed.reboot = RebootCheck::NOT_BACK;
  failed.result = ReportResult::FAILED;
  // Quotes inside a cell are doubled and the whole cell is quoted.
  failed.reason = "not back \"60 s\"";
  report.devices.push_back(failed);
  // It has no config, steps or time; its row still has all 17 columns, with empty cells between
  // the MAC and the result.
  ReportDevice unreached;
  unreached.mac = samples::SampleMac(0x13);
  unreached.result = ReportResult::NOT_REACHED;
  report.devices.push_back(unreached);

  // The devices were added as 11, 12, 13 but come out as 12, 13, 11: the rows are in the report's
  // order, failed and unreached before done. Every line, the last included, ends in CRLF. A
  // verifier's hash depends on each of these bytes, so a change of format here changes the hash of
  // every report.
  EXPECT_EQ(ReportRows(report),
            "mac,alias,ip,mask,gateway,port,mode,target_ip,target_port,version,steps,read_back,reboot,reboot_seconds,"
            "time,result,reason\r\n"
            "02:77:00:00:00:12,\"'=cmd,1\",10.20.30.12,255.255.255.0,10.20.30.1,8000,http-server,10.20.1.5,9000,V2.13,"
            "\"config:ok;reboot:failed\",matched,not_back,,2025-03-14T09:14:06+08:00,failed,\"not back \"\"60 s\"\"\"\r\n"
            "02:77:00:00:00:13,,,,,,,,,,,,,,,not_reached,\r\n"
            "02:77:00:00:00:11,北口闸机 01,10.20.30.11,255.255.255.0,10.20.30.1,8000,tcp-client,10.20.1.5,9000,V2.13,"
            "\"config:ok;files:ok;reboot:ok\",matched,back,10.1,2025-03-14T09:13:29+08:00,done,\r\n");
}

TEST(ReportRowsSha256, IsTheSha256OfTheRows) {
  const Report report = samples::SiteReport();
  // Both sides hash the same bytes, so a difference can only come from the hashing.
  EXPECT_EQ(ReportRowsSha256(report), OpensslSha256(ReportRows(report)));
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Every field a row shows is in what the hash is taken of: changing any one changes the hash.
TEST(ReportRowsSha256, ChangesWithEveryFieldOfADevice) {
  const Report base = samples::SiteReport();
  const std::string base_hash = ReportRowsSha256(base);
  struct Change {
    const char* field;
    std::function<void(ReportDevice&)> apply;
  };
  // Each change must give a value other than the sample's, or the hash would rightly stay the
  // same. An XOR with 1 ensures that; the plain assignments rely on what the sample holds. Device
  // 0 also needs a config, a step and a time, as the changes use them unchecked.
  const Change changes[] = {
      {"mac", [](ReportDevice& d) { d.mac[5] ^= 1; }},
      {"alias", [](ReportDevice& d) { d.config->alias += "x"; }},
      {"ip", [](ReportDevice& d) { d.config->ip[3] ^= 1; }},
      {"mask", [](ReportDevice& d) { d.config->mask[3] = 128; }},
      {"gateway", [](ReportDevice& d) { d.config->gateway[3] = 254; }},
      {"port", [](ReportDevice& d) { ++d.config->port; }},
      {"mode", [](ReportDevice& d) { d.config->mode ^= 1; }},
      {"target_ip", [](ReportDevice& d) { d.config->target_ip[3] ^= 1; }},
      {"target_port", [](ReportDevice& d) { ++d.config->target_port; }},
      {"config known", [](ReportDevice& d) { d.config.reset(); }},
      {"version", [](ReportDevice& d) { d.version += "b"; }},
      {"a step", [](ReportDevice& d) { d.steps.pop_back(); }},
      {"a step's outcome", [](ReportDevice& d) { d.steps.front().outcome = ReportOutcome::UNKNOWN; }},
      {"a step's action", [](ReportDevice& d) { d.steps.front().action = ReportAction::RESTORE; }},
      {"read back", [](ReportDevice& d) { d.read_back = ReadBack::DIFFERED; }},
      {"reboot", [](ReportDevice& d) { d.reboot = RebootCheck::NOT_BACK; }},
      {"reboot seconds", [](ReportDevice& d) { d.reboot_seconds += 0.2; }},
      {"time", [](ReportDevice& d) { *d.time += 1; }},
      {"no time", [](ReportDevice& d) { d.time.reset(); }},
      {"reason", [](ReportDevice& d) { d.reason = "x"; }},
  };
  for (const Change& change : changes) {
    // A fresh copy for each change, so that one field's effect cannot hide another's.
    Report report = base;
    change.apply(report.devices[0]);
    EXPECT_NE(ReportRowsSha256(report), base_hash) << change.field;
  }
  // The result moves the row (and changes its cell).
  Report moved = base;
  moved.devices[0].result = ReportResult::FAILED;
  EXPECT_NE(ReportRowsSha256(moved), base_hash);
  // What is not in the rows does not count: the head is the signer's to read.
  Report head = base;
  head.site = "other";
  head.generated += 3600;
  EXPECT_EQ(ReportRowsSha256(head), base_hash);
}

TEST(ReportConfigFromBlock, TakesTheDevicesFields) {
  // Zeroed first: the alias is copied without a terminator, and the zeros after its bytes end it.
  ConfigBlock block{};
  // The block holds the alias in GB18030, here 2 + 2 + 1 + 1 = 6 bytes; the config gives it back
  // as UTF-8.
  const std::string alias = ToGb18030("大厅 1");
  std::copy(alias.begin(), alias.end(), block.alias);
  block.work_mode = 2;
  const std::uint8_t ip[4] = {10, 1, 2, 3};
  std::copy(ip, ip + 4, block.device_ip);
  // Above 32767, so a port read as a signed 16-bit number would show.
  StoreConfigPort(block.service_port, 50001);
  StoreConfigPort(block.target_port, 9000);
  const ReportConfig config = ReportConfigFromBlock(block);
  EXPECT_EQ(config.alias, "大厅 1");
  EXPECT_EQ(config.mode, 2);
  EXPECT_EQ(config.ip, (Ipv4Address{10, 1, 2, 3}));
  EXPECT_EQ(config.port, 50001);
  EXPECT_EQ(config.target_port, 9000);
}

TEST(FillWords, ReplacesNamedPlaceholdersOnlyAndNeverInWhatItPutIn) {
  EXPECT_EQ(FillWords("第 {page} 页，共 {pages} 页", {{"page", "2"}, {"pages", "7"}}), "第 2 页，共 7 页");
  // A value that looks like a placeholder (a device's text, say) stays as it is.
  EXPECT_EQ(FillWords("{step}（失败）", {{"step", "{step}"}}), "{step}（失败）");
  // The text is gone through once: {b} puts in "{a}", which is not replaced again, and the lone
  // "{" at the end stays.
  EXPECT_EQ(FillWords("{a}{b}{", {{"a", "%s"}, {"b", "{a}"}}), "%s{a}{");
  // A name without a value is left as written, and %n is plain text, not a conversion.
  EXPECT_EQ(FillWords("{unknown} %n", {{"page", "1"}}), "{unknown} %n");
}

TEST(ReportWords, EachLanguageNamesEveryResultActionAndMode) {
  for (ReportLanguage language : {ReportLanguage::CHINESE, ReportLanguage::ENGLISH}) {
    const ReportWords& words = ReportWordsFor(language);
    for (ReportResult result : {ReportResult::FAILED, ReportResult::INTERRUPTED, ReportResult::NOT_REACHED, ReportResult::DONE}) {
      // The words for nothing would mean that this language has no name for the result.
      EXPECT_NE(ResultWords(words, result), words.nothing);
    }
    // Relies on the actions being numbered from 0 without gaps and on REPLACE being the last; an
    // action added after it would not be tested.
    for (int action = 0; action <= static_cast<int>(ReportAction::REPLACE); ++action) {
      EXPECT_NE(ActionWords(words, static_cast<ReportAction>(action)), words.nothing);
    }
    // A mode without a name is shown as its number.
    EXPECT_EQ(ModeWords(words, 9), "9");
    // A value without a placeholder is dropped silently, so a translation that lost one of these
    // would print pages without their number or total.
    EXPECT_NE(words.page.find("{page}"), std::string::npos);
    EXPECT_NE(words.page.find("{pages}"), std::string::npos);
  }
  EXPECT_EQ(ReportWordsFor(ReportLanguage::CHINESE).title, "验收报告");
}

}  // namespace
