// SPDX-License-Identifier: GPL-3.0-or-later
// report: the acceptance report of what the program did to emulated devices, from the store alone,
// in each of its forms as a customer and a spreadsheet read them (pdftotext, a CSV reader, the HTML
// as text); which runs and devices it is of, on a store the test writes itself; and what it refuses.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "fleet/csv_reader.h"
#include "report/report.h"
#include "tests/cli/cli_runner.h"
#include "tests/report/openssl_sha256.h"
#include "tests/report/pdf_tools.h"
#include "tests/store/store_fixture.h"
#include "tests/support/made_locales.h"
#include "tests/support/read_file.h"

namespace clitest {
namespace {

using nlohmann::json;

constexpr char GHOST[] = "02:77:00:00:00:99";

// The CSV's head (key, value) and its rows, each by its header's names.
struct ReportCsvFile {
  std::map<std::string, std::string> head;
  std::string rows;  // the bytes after the empty line
  std::vector<std::map<std::string, std::string>> records;
};

ReportCsvFile ReadReportCsv(const std::string& path) {
  ReportCsvFile file;
  const std::string text = testsupport::ReadFile(path);
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << "a byte-order mark first";
  const std::size_t blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) {
    ADD_FAILURE() << "no empty line in " << text;
    return file;
  }
  std::vector<CsvRecord> records;
  CsvProblem problem;
  EXPECT_TRUE(ParseCsv(text.substr(0, blank + 2), &records, &problem)) << problem.detail;
  for (const CsvRecord& record : records) {
    if (record.fields.size() == 2) file.head[record.fields[0]] = record.fields[1];
  }
  file.rows = text.substr(blank + 4);
  records.clear();
  EXPECT_TRUE(ParseCsv(file.rows, &records, &problem)) << problem.detail;
  for (std::size_t r = 1; r < records.size(); ++r) {
    std::map<std::string, std::string> cells;
    for (std::size_t c = 0; c < records[0].fields.size() && c < records[r].fields.size(); ++c) {
      cells[records[0].fields[c]] = records[r].fields[c];
    }
    file.records.push_back(cells);
  }
  return file;
}

// A batch that had devices 1..`devices` acknowledge a URI, in a store the test opened.
void WriteBatch(FleetStore& store, int devices) {
  RunId run = 0;
  ASSERT_TRUE(store.StartRun(storetest::RunFor("apply", true), &run).ok());
  for (int k = 1; k <= devices; ++k) {
    EntryId entry = 0;
    ASSERT_TRUE(store.BeginEntry(storetest::Entry(run, storetest::Mac(k), UriRequest("http://d/")), &entry).ok());
    ASSERT_TRUE(store.CompleteEntry(entry, JournalOutcome{JournalResult::ACKNOWLEDGED, -1, ""}).ok());
  }
  ASSERT_TRUE(store.EndRun(run).ok());
}

class ReportCommand : public CliTest {
 protected:
  // Three devices and one that never answers: the first moved and rebooted, the second with
  // nothing to change, the third refusing the URI; the apply's run.
  void RunApply() {
    StartDevices({"--devices", "3", "--reboot-ms", "300", "--set", "2:refuse=5"});
    const std::string plan = WriteFile("plan.csv", "mac,alias,ip,uri,reboot\n" + Mac(0) + ",门厅,10.77.0.50,,yes\n" +
                                                       Mac(1) + ",,,,\n" + Mac(2) + ",,,http://x/,\n" + GHOST +
                                                       ",ghost,,,\n");
    const CliRun apply = RunCli({"apply", plan});
    ASSERT_EQ(apply.status, 3) << apply.err;
  }
  CliRun Report(std::vector<std::string> args, const CliOptions& options = {}) {
    args.insert(args.begin(), "report");
    return RunCli(args, options);
  }
};

// The apply's report in each form: every device once, the failed one first with its reason, then
// the one not reached, then those done, with the address each ended at; the same rows and the same
// hash in the CSV, the HTML and on the PDF's page.
TEST_F(ReportCommand, TheLastApplyInEachForm) {
  RunApply();
  // A later command on one device is not a batch: the report is still the apply's.
  ASSERT_EQ(RunCli({"reboot", Mac(1)}).status, 0);

  CliRun csv = Report({"--json", "--site", "北区 3 号楼", "--csv", Path("report.csv")});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const json made = csv.Json();
  EXPECT_EQ(made["format"], "csv");
  EXPECT_EQ(made["devices"], 4);
  EXPECT_EQ(made["done"], 2);
  EXPECT_EQ(made["failed"], 1);
  EXPECT_EQ(made["not_reached"], 1);
  EXPECT_EQ(made["interrupted"], 0);
  const ReportCsvFile file = ReadReportCsv(Path("report.csv"));
  EXPECT_EQ(file.head.at("site"), "北区 3 号楼");
  EXPECT_EQ(file.head.at("devices"), "4");
  EXPECT_EQ(file.head.at("sha256"), made["rows_sha256"]) << "the CSV's hash is the report's rows' hash";
  EXPECT_EQ(file.head.at("sha256"), reporttest::OpensslSha256(file.rows)) << "and it is the hash of its rows";
  ASSERT_EQ(file.records.size(), 4u);
  const struct {
    std::string mac;
    std::string result;
    std::string ip;
    std::string steps;
    std::string reason;
  } expected[] = {
      {Mac(2), "failed", "10.77.0.4", "uri:failed", "refused: the device could not verify the password"},
      {GHOST, "not_reached", "", "", "did not answer the search"},
      {Mac(0), "done", "10.77.0.50", "config:ok;reboot:ok", ""},
      {Mac(1), "done", "10.77.0.3", "", ""},
  };
  for (std::size_t r = 0; r < file.records.size(); ++r) {
    const auto& row = file.records[r];
    EXPECT_EQ(row.at("mac"), expected[r].mac) << r;
    EXPECT_EQ(row.at("result"), expected[r].result) << r;
    EXPECT_EQ(row.at("ip"), expected[r].ip) << r;
    EXPECT_EQ(row.at("steps"), expected[r].steps) << r;
    EXPECT_EQ(row.at("reason"), expected[r].reason) << r;
  }
  EXPECT_EQ(file.records[2].at("alias"), "门厅");
  EXPECT_EQ(file.records[2].at("read_back"), "matched");
  EXPECT_EQ(file.records[2].at("reboot"), "back");
  EXPECT_GE(std::stod(file.records[2].at("reboot_seconds")), 0.3);

  ASSERT_EQ(Report({"--html", Path("report.html")}).status, 0);
  const std::string html = testsupport::ReadFile(Path("report.html"));
  EXPECT_NE(html.find(file.head.at("sha256")), std::string::npos);
  for (const std::string& mac : {Mac(0), Mac(1), Mac(2), std::string(GHOST)}) {
    EXPECT_NE(html.find(mac), std::string::npos) << mac;
  }
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_LT(html.find(Mac(2)), html.find(Mac(0))) << "the failed device before those done";

  const CliRun pdf = Report({"--pdf", Path("report.pdf")});
  ASSERT_EQ(pdf.status, 0) << pdf.err;
  EXPECT_NE(pdf.out.find("report.pdf: the report of 4 devices: 2 done, 1 failed, 1 not reached, 0 interrupted"),
            std::string::npos)
      << pdf.out;
  const std::string text = pdftest::Unwrapped(pdftest::PdfText(Path("report.pdf")));
  for (const std::string& part : {Mac(0), Mac(1), Mac(2), std::string(GHOST), std::string("10.77.0.50"),
                                  file.head.at("sha256"), std::string("门厅")}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_LT(text.find(Mac(2)), text.find(Mac(0))) << "the failed device first";
  // The report's rows are what was done, not the language they are told in.
  static const testsupport::MadeLocales locales({"zh_CN.UTF-8"});
  ASSERT_EQ(locales.problem(), "");
  CliOptions chinese;
  for (const char* name : {"LC_ALL", "LANGUAGE", "LC_MESSAGES"}) chinese.env[name] = "";
  chinese.env["LOCPATH"] = locales.dir();
  chinese.env["LANG"] = "zh_CN.UTF-8";
  ASSERT_EQ(Report({"--pdf", Path("报告.pdf")}, chinese).status, 0);
  const std::string zh = pdftest::Unwrapped(pdftest::PdfText(Path("报告.pdf")));
  EXPECT_NE(zh.find("验收报告"), std::string::npos);
  EXPECT_NE(zh.find("第1页"), std::string::npos);
  EXPECT_NE(zh.find(file.head.at("sha256")), std::string::npos) << "the same rows in Chinese";

  // The one-device command's own run, by its number.
  const json history = RunCli({"--json", "history", "--since", "2000-01-01"}).Json();
  ASSERT_FALSE(history.empty());
  const std::string reboot_run = std::to_string(history[0]["run"].get<long long>());
  ASSERT_EQ(Report({"--run", reboot_run, "--csv", Path("reboot.csv")}).status, 0);
  const ReportCsvFile one = ReadReportCsv(Path("reboot.csv"));
  ASSERT_EQ(one.records.size(), 1u);
  EXPECT_EQ(one.records[0].at("mac"), Mac(1));
  EXPECT_EQ(one.records[0].at("steps"), "reboot:ok");
}

// An apply cut short by Ctrl-C: the device whose files were cut short and those never begun are
// interrupted in its report, each with why.
TEST_F(ReportCommand, AnInterruptedApplyShowsItsDevicesInterrupted) {
  // Each block answered 3 ms late: the full image takes seconds per device.
  StartDevices({"--devices", "3", "--delay", "3"});
  std::string rows = "mac,write-files\n";
  for (int device = 0; device < 3; ++device) rows += Mac(device) + ",yes\n";
  CliProcess apply({"apply", WriteFile("plan.csv", rows), "--jobs", "1", "--page",
                    WriteFile("page.html", std::string(340000, 'p'))});
  ASSERT_TRUE(apply.started());
  ASSERT_TRUE(emulator().WaitForLog(
      [](const testsupport::EmulatorLogEntry& entry) {
        return entry.device == 0 && entry.outcome == "block-written" && entry.param == 40;
      },
      std::chrono::seconds(60)));
  apply.Signal(SIGINT);
  ASSERT_EQ(apply.Wait().status, 130);

  const CliRun report = Report({"--json", "--csv", Path("stopped.csv")});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.Json()["interrupted"], 3);
  const ReportCsvFile file = ReadReportCsv(Path("stopped.csv"));
  ASSERT_EQ(file.records.size(), 3u);
  EXPECT_EQ(file.records[0].at("mac"), Mac(0));
  EXPECT_EQ(file.records[0].at("steps"), "files:failed");
  EXPECT_EQ(file.records[0].at("reason").rfind("cut short after ", 0), 0u) << file.records[0].at("reason");
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(file.records[r].at("result"), "interrupted") << r;
  for (std::size_t r = 1; r < 3; ++r) {
    EXPECT_EQ(file.records[r].at("steps"), "") << r;
    EXPECT_EQ(file.records[r].at("reason"), "the run was stopped before it began") << r;
  }
}

// What report refuses, each said and nothing sent to any device.
TEST_F(ReportCommand, RefusedWithWhy) {
  StartDevices({});
  const std::string csv = Path("x.csv");
  WriteFile("text.db", std::string(4096, 'x'));
  for (const std::string& path : {Path("empty.db"), StorePath()}) {
    storetest::ClockedStore s;
    ASSERT_TRUE(s.Open(path).ok());
    if (path == StorePath()) WriteBatch(*s.store, 1);
  }
  CliOptions no_fonts;
  no_fonts.env["FONTCONFIG_FILE"] = TORVEXA_SOURCE_DIR "/tests/report/no_fonts.conf";
  ExpectRefusedBeforeSending({
      {{"report", "--run", "999", "--csv", csv}, "the store holds no run 999"},
      {{"report", "--run", "x", "--csv", csv}, "--run: \"x\" is no run number"},
      {{"--store", Path("none.db"), "report", "--csv", csv}, "does not exist yet: nothing to report", {}, 5},
      {{"--no-store", "report", "--csv", csv}, "--no-store leaves nothing to report"},
      {{"--store", Path("text.db"), "report", "--csv", csv}, "is not a database", {}, 5},
      {{"--store", Path("empty.db"), "report", "--csv", csv}, "holds no batch or apply yet"},
      {{"report", "--pdf", Path("x.pdf")}, "(the package fonts-noto-cjk brings it)", no_fonts},
      {{"report"}, "give one of --pdf, --html and --csv"},
      {{"report", "--csv", csv, "--html", Path("x.html")}, "give one of --pdf, --html and --csv"},
      {{"report", "--until", "2025-06-01", "--csv", csv}, "give --since too"},
      {{"report", "--run", "1", "--since", "2025-06-01", "--csv", csv}, "give one"},
      {{"report", "--since", "yesterday", "--csv", csv}, "is no time"},
      {{"report", "--device", "10.77.9.9", "--csv", csv}, "the store knows no device last seen at 10.77.9.9"},
      {{"report", "--since", "2000-01-01", "--until", "2000-01-02", "--csv", csv}, "nothing to report"},
      {{"report", "--csv", Path("no/such/folder/x.csv")}, "the report cannot be written to"},
  });
  EXPECT_TRUE(testsupport::ReadFile(csv).empty()) << "no report written";
  // HTML and CSV need no font.
  EXPECT_EQ(Report({"--html", Path("x.html")}, no_fonts).status, 0);
}

// The runs of a period and some of their devices, on a store the test writes on its own clock.
TEST_F(ReportCommand, ThePeriodAndTheDevicesAsked) {
  const std::string path = StorePath();
  {
    storetest::ClockedStore s;
    ASSERT_TRUE(s.Open(path).ok());
    ASSERT_TRUE(s.store->RecordRound({SeenDevice{storetest::Mac(2), "b", "10.0.0.2", "2.3", "eth0"}}).ok());
    for (int day = 0; day < 3; ++day) {
      s.now = 1748736000LL * 1000000 + day * 86400LL * 1000000 + 3600LL * 1000000;  // 2025-06-0N 01:00Z
      WriteBatch(*s.store, 3);
    }
  }
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> macs;
    std::string steps;  // of each row
  } cases[] = {
      {{"--since", "2025-06-02T00:00Z"}, {"02:77:00:00:00:01", "02:77:00:00:00:02", "02:77:00:00:00:03"}, "uri:ok;uri:ok"},
      {{"--since", "2025-06-01T00:00Z", "--until", "2025-06-01T23:59Z"},
       {"02:77:00:00:00:01", "02:77:00:00:00:02", "02:77:00:00:00:03"},
       "uri:ok"},
      {{"--since", "2025-06-01T00:00Z", "--device", "02:77:00:00:00:03", "--device", "10.0.0.2"},
       {"02:77:00:00:00:02", "02:77:00:00:00:03"},
       "uri:ok;uri:ok;uri:ok"},
      {{"--device", "02:77:00:00:00:01"}, {"02:77:00:00:00:01"}, "uri:ok"},  // the last batch
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--csv", Path("period.csv")});
    const CliRun run = Report(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const ReportCsvFile file = ReadReportCsv(Path("period.csv"));
    std::vector<std::string> macs;
    for (const auto& row : file.records) {
      macs.push_back(row.at("mac"));
      EXPECT_EQ(row.at("steps"), c.steps) << row.at("mac");
    }
    EXPECT_EQ(macs, c.macs) << c.args[0];
  }
}

}  // namespace
}  // namespace clitest
