// SPDX-License-Identifier: GPL-3.0-or-later
// The window's store on its widgets: a write waits for its journal entry on the store's thread while
// the GUI thread goes on, and leaves only once the entry is in the file; a store that cannot be
// written sends nothing and says why; the batch window's report of the batch just run, from the
// store.
#include "window/window_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "net/packet.h"
#include "tests/store/store_fixture.h"
#include "fleet/csv_reader.h"
#include "tests/report/pdf_tools.h"
#include "tests/support/engine_harness.h"
#include "tests/support/read_file.h"
#include "tests/window/batch_fixture.h"
#include "tests/window/engine_dialog.h"

namespace window_test {
namespace {

using testsupport::DeviceTestBed;
using testsupport::EmulatorLogEntry;

constexpr int kPatience = 60000;

class WindowStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::RequireGtk(); }
};

// Every datagram the emulator took before a search sent now, which it logs after them.
std::vector<EmulatorLogEntry> SentUpToNow(EngineDialog& d, DeviceTestBed& bed) {
  const long last = testsupport::LatestSeq(bed.emulator());
  d.engine.Search();
  EmulatorLogEntry search;
  EXPECT_TRUE(bed.emulator().WaitForLog([&](const EmulatorLogEntry& e) { return e.cmd == CMD_SEARCH && e.seq > last; },
                                        std::chrono::milliseconds(kPatience), &search));
  std::vector<EmulatorLogEntry> sent;
  for (const EmulatorLogEntry& entry : bed.emulator().Log()) {
    if (entry.seq < search.seq) sent.push_back(entry);
  }
  return sent;
}

int Reboots(const std::vector<EmulatorLogEntry>& sent) {
  int reboots = 0;
  for (const EmulatorLogEntry& entry : sent) reboots += entry.outcome == "reboot" ? 1 : 0;
  return reboots;
}

// Another program holds the store's write lock: the reboot's entry waits on the store's thread, the
// GUI thread goes on ticking, and the reboot leaves only once the lock is let go and the entry is in.
TEST_F(WindowStoreTest, AWriteWaitsForItsEntryOffTheGuiThreadAndLeavesOnlyAfterIt) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw"})) << bed.error();
  storetest::TempFolder folder;
  const std::string path = folder / "fleet.db";
  EngineDialog dialog;
  dialog.UseStore(path);
  dialog.Run([&](EngineDialog& d) {
    ASSERT_NE(d.store(), nullptr);
    ASSERT_TRUE(WaitFor([&] {
      StoreStatus status;
      return d.store()->worker().Opened(&status) && status.ok();
    }, kPatience));
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, kPatience));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    d.SetText(d.password_entry, "pw");
    d.SelectRow(0);
    d.OnReboot();
    // The GUI thread runs its timers meanwhile.
    const int ticks = d.ticks;
    d.timer_searches = false;
    d.SetTimer(77, 10);
    ASSERT_TRUE(WaitFor([&] { return d.ticks >= ticks + 5; }, kPatience));
    EXPECT_EQ(Reboots(SentUpToNow(d, bed)), 0) << "nothing leaves before its entry is in the file";
    EXPECT_EQ(d.ResultText(), "");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "操作成功"; }, kPatience)) << d.ResultText();
    EXPECT_EQ(Reboots(SentUpToNow(d, bed)), 1);
    d.KillTimer(77);
  });
  // The entry, completed with the acknowledgement; the window's session a run of its own.
  storetest::ClockedStore read;
  ASSERT_TRUE(read.Open(path, StoreAccess::READ).ok());
  std::vector<JournalEntry> entries;
  ASSERT_TRUE(read.store->History(HistoryQuery{}, &entries).ok());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].request.action, JournalAction::REBOOT);
  EXPECT_EQ(entries[0].outcome.result, JournalResult::ACKNOWLEDGED);
  EXPECT_EQ(entries[0].origin.front_end, FrontEnd::WINDOW);
}

// A store that is no database: a change is refused in a box that says why, and nothing is sent; the
// store's dialogs say the same instead of opening.
TEST_F(WindowStoreTest, AStoreThatCannotBeWrittenSendsNothingAndSaysWhy) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw"})) << bed.error();
  storetest::TempFolder folder;
  const std::string path = folder / "fleet.db";
  std::ofstream(path) << std::string(8192, 'x');
  EngineDialog dialog;
  dialog.UseStore(path);
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1 && !d.store()->Trouble().empty(); }, kPatience));
    const std::string trouble = "设备历史文件 " + path + " 不是数据库";
    EXPECT_EQ(d.store()->Trouble(), trouble);
    BoxAnswerer boxes(GTK_RESPONSE_OK);
    d.SetText(d.password_entry, "pw");
    d.SelectRow(0);
    d.OnReboot();
    ASSERT_TRUE(WaitFor([&] { return !boxes.texts.empty(); }, kPatience));
    EXPECT_EQ(boxes.texts[0], "无法记录到设备历史：" + trouble + "。未发送。");
    EXPECT_EQ(Reboots(SentUpToNow(d, bed)), 0);
    d.OnDeviceHistory(0);
    d.OnReplaceDevice(0);
    ASSERT_EQ(boxes.texts.size(), 3u);
    EXPECT_EQ(boxes.texts[1], trouble);
    EXPECT_EQ(boxes.texts[2], trouble);
  });
}

// The batch window's report of the batch it just ran, from the store: its form by the file's
// ending, every device with how it ended; none before a batch wrote.
TEST_F(WindowStoreTest, TheBatchJustRunIsReportedFromTheStore) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "2", "--password", "pw", "--set", "1:password=other"})) << bed.error();
  storetest::TempFolder folder;
  EngineDialog dialog;
  dialog.UseStore(folder / "fleet.db");
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 2; }, kPatience));
    TestBatch batch(d);
    batch.Run(d.window(), [&](TestBatch& b) {
      BoxAnswerer boxes;
      EXPECT_FALSE(gtk_widget_get_sensitive(b.Button("导出报告…")));
      b.OnSelectAll();
      ui::ButtonSetCheck(b.port_check, true);
      ui::SetWindowText(b.port_entry, "8080");
      ui::SetWindowText(b.password_entry, "pw");
      b.OnPreview();
      ASSERT_TRUE(b.WaitEnded());
      EXPECT_FALSE(gtk_widget_get_sensitive(b.Button("导出报告…"))) << "a preview changes nothing to report";
      b.OnStart();
      ASSERT_TRUE(b.WaitEnded());
      EXPECT_TRUE(gtk_widget_get_sensitive(b.Button("导出报告…")));
      for (const char* name : {"report.csv", "report.pdf"}) b.ExportReport(folder / name);
      ASSERT_TRUE(WaitFor([&] { return !testsupport::ReadFile(folder / "report.pdf").empty(); }, kPatience));
      b.ExportReport(folder / "report.txt");
      ASSERT_EQ(boxes.texts.size(), 1u);
      EXPECT_EQ(boxes.texts[0], "报告的文件名请以 .pdf、.html 或 .csv 结尾");
    });
  });
  const std::string csv = testsupport::ReadFile(folder / "report.csv");
  std::vector<CsvRecord> records;
  CsvProblem problem;
  ASSERT_TRUE(ParseCsv(csv.substr(csv.find("\r\n\r\n") + 4), &records, &problem)) << csv;
  ASSERT_EQ(records.size(), 3u) << csv;
  // mac ... steps (10) ... result (15), reason: the device that refused first.
  EXPECT_EQ(records[1].fields[0], testsupport::DefaultMac(1));
  EXPECT_EQ(records[1].fields[15], "failed");
  EXPECT_EQ(records[2].fields[0], testsupport::DefaultMac(0));
  EXPECT_EQ(records[2].fields[10], "config:ok");
  EXPECT_EQ(records[2].fields[5], "8080");
  EXPECT_EQ(records[2].fields[15], "done");
  const std::string text = pdftest::Unwrapped(pdftest::PdfText(folder / "report.pdf"));
  EXPECT_NE(text.find("验收报告"), std::string::npos);
  EXPECT_NE(text.find(testsupport::DefaultMac(0)), std::string::npos);
}

}  // namespace
}  // namespace window_test
