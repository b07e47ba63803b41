// SPDX-License-Identifier: GPL-3.0-or-later
// The batch window on real widgets over the window's engine, against emulated devices: how it opens
// (and when it does not), what its plan column makes of the choices, the guard rails that stop a
// batch before anything is written, one device's failure kept in its row, a stop during reboot
// waits, closing while a batch runs, addresses one after another, and the plan and results files.
#include <sys/stat.h>

#include <cstdio>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_harness.h"
#include "tests/window/engine_dialog.h"
#include "tests/window/form_fixture.h"
#include "tests/window/batch_fixture.h"
#include "fleet/csv_reader.h"
#include "window/batch_dlg.h"
#include "tests/support/read_file.h"

namespace window_test {
namespace {

using testsupport::DefaultMac;
using testsupport::DeviceTestBed;
using testsupport::EmulatorLogEntry;

// Only deadlock guards: nothing here measures speed.
constexpr int kPatience = 60000;

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::RequireGtk(); }
};

using testsupport::ReadFile;

// A file in the test's own temporary folder, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& name)
      : path_(std::string(g_get_tmp_dir()) + "/torvexa-batch-" + std::to_string(getpid()) + "-" + name) {}
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  void Write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }

 private:
  std::string path_;
};

// Datagrams other than searches that reached the emulated devices.
std::vector<EmulatorLogEntry> Commands(const DeviceTestBed& bed) {
  std::vector<EmulatorLogEntry> commands;
  for (const EmulatorLogEntry& entry : const_cast<DeviceTestBed&>(bed).emulator().Log()) {
    if (entry.cmd >= 0 && entry.cmd != CMD_SEARCH) commands.push_back(entry);
  }
  return commands;
}

int PortOf(const testsupport::EmulatedDeviceState& state) { return state.config[34] | (state.config[35] << 8); }

std::string IpOf(const testsupport::EmulatedDeviceState& state) {
  return std::to_string(state.config[22]) + "." + std::to_string(state.config[23]) + "." +
         std::to_string(state.config[24]) + "." + std::to_string(state.config[25]);
}

// Key press with Ctrl held, as the X server would deliver it.
void PutCtrlKey(GtkWidget* widget, guint keyval) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state = GDK_CONTROL_MASK;
  GdkDisplay* display = gdk_window_get_display(event->key.window);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// The batch window the program opened itself, looked at and closed from a timeout while its modal
// loop runs: its title, whether it is modal over the main window, and what `look` saw.
class BatchWindowWatch {
 public:
  BatchWindowWatch(GtkWidget* main_window, std::function<void(GtkWidget*)> look)
      : main_(main_window), look_(std::move(look)) {
    source_ = g_timeout_add(10, &BatchWindowWatch::Poll, this);
  }
  ~BatchWindowWatch() { g_source_remove(source_); }
  int opened = 0;
  bool modal_over_main = false;

 private:
  static gboolean Poll(gpointer data) {
    auto* self = static_cast<BatchWindowWatch*>(data);
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      GtkWidget* widget = GTK_WIDGET(item->data);
      if (!GTK_IS_DIALOG(widget) || !gtk_widget_get_mapped(widget)) continue;
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(widget)), "批量操作") != 0) continue;
      if (g_object_get_data(G_OBJECT(widget), "seen") != nullptr) continue;
      g_object_set_data(G_OBJECT(widget), "seen", GINT_TO_POINTER(1));
      ++self->opened;
      self->modal_over_main = gtk_window_get_modal(GTK_WINDOW(widget)) &&
                              gtk_window_get_transient_for(GTK_WINDOW(widget)) == GTK_WINDOW(self->main_);
      if (self->look_) self->look_(widget);
      gtk_dialog_response(GTK_DIALOG(widget), ui::IDCANCEL);
    }
    g_list_free(toplevels);
    return TRUE;
  }

  GtkWidget* main_;
  std::function<void(GtkWidget*)> look_;
  guint source_ = 0;
};

TEST_F(BatchTest, CtrlBOpensItModalOverTheWindowWhichLetsItsDeviceGoButNotDuringAFileWrite) {
  DeviceTestBed bed;
  // The devices take no blocks: with the clock standing still, a file write runs until the test ends.
  ASSERT_TRUE(bed.Start({"--devices", "2", "--password", "pw", "--set", "0:mute=5", "--set", "1:mute=5"}))
      << bed.error();
  EngineDialog dialog;
  dialog.session().SetTransferClock(&testsupport::FakeClock);  // stands still: a transfer waits
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 2; }, kPatience));
    const int row = d.RowOfMac(DefaultMac(1));
    d.SelectRow(row);
    d.SetText(d.password_entry, "pw");
    d.OnReadConfig();
    ASSERT_TRUE(WaitFor([&] { return d.config_replies.size() == 1u; }, kPatience));
    ASSERT_TRUE(d.session().has_device());
    bool released = false;
    BatchWindowWatch watch(d.window(), [&](GtkWidget*) { released = !d.session().has_device(); });
    PutCtrlKey(d.window(), GDK_KEY_b);
    EXPECT_EQ(watch.opened, 1);
    EXPECT_TRUE(watch.modal_over_main);
    EXPECT_TRUE(released) << "the window's session still held its device while the batch was open";

    // While a file write runs, the batch does not open.
    BoxAnswerer boxes(GTK_RESPONSE_OK);
    d.SelectRow(d.RowOfMac(DefaultMac(0)));
    ASSERT_TRUE(d.StartSmallFileWrite(2, "pw", kPatience));
    ASSERT_TRUE(d.TransferRunning());
    d.OnBatch();
    EXPECT_EQ(watch.opened, 1);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"正在写入文件，请稍后！"});
  });
}

// More devices answer than the table has rows: it holds its 256, whatever a batch kept, the title
// says how many more there are, and the batch window lists every one of them.
TEST_F(BatchTest, ThreeHundredDevicesFillTheTableTheTitleCountsTheRestAndTheBatchWindowListsAll) {
  DeviceTestBed bed;
  // Spread, so that the tool's receive buffer takes every answer of a search, and well within the time
  // a read waits for its answer.
  ASSERT_TRUE(bed.Start({"--devices", "300", "--spread", "1000"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    const auto all_answered = [&] { return d.engine.device_count() == 300; };
    ASSERT_TRUE(WaitFor(all_answered, kPatience)) << d.engine.device_count();
    EXPECT_EQ(d.Rows(), 256);
    const std::string notice = "engine-test — 另有 44 台设备未列出（列表最多 256 台）";
    ASSERT_TRUE(WaitFor([&] { return gtk_window_get_title(GTK_WINDOW(d.window())) == notice; }, kPatience))
        << gtk_window_get_title(GTK_WINDOW(d.window()));
    {
      TestBatch batch(d);
      batch.Run(d.window(), [&](TestBatch& b) {
        ASSERT_EQ(b.Rows(), 300);
        for (int device : {0, 255, 256, 299}) EXPECT_GE(b.RowOfText(DefaultMac(device)), 0) << device;
        // A batch on every device keeps them all in the engine's table, however it fills up again.
        b.OnSelectAll();
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(b.parallel_spin), 64);
        b.OnPreview();
        ASSERT_TRUE(b.WaitEnded());
        EXPECT_EQ(b.Summary(), "预览 300 台设备：300 就绪，0 失败；未写入任何设备");
      });
    }
    d.OnRefresh();
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(d.window())), std::string("engine-test"));
    ASSERT_TRUE(WaitFor(all_answered, kPatience)) << d.engine.device_count();
    EXPECT_EQ(d.Rows(), 256);
    // Row i is still device record i.
    for (int row : {0, 100, 255}) EXPECT_EQ(d.Cell(row, 2), DeviceMacText(d.engine.device(row))) << row;
    ASSERT_TRUE(WaitFor([&] { return gtk_window_get_title(GTK_WINDOW(d.window())) == notice; }, kPatience));
  });
}

TEST_F(BatchTest, ItListsTheTableTicksTheSelectedRowAndShowsWhatTheChoicesWouldDo) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 3; }, kPatience));
    d.SelectRow(d.RowOfMac(DefaultMac(2)));
    d.SetText(d.password_entry, "main");
    TestBatch batch(d);
    batch.Run(d.window(), [&](TestBatch& b) {
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(b.window())), "批量操作");
      ASSERT_EQ(b.Rows(), 3);
      for (int row = 0; row < 3; ++row) {
        // The main table's rows, in its order.
        EXPECT_EQ(b.Cell(row, BATCH_MAC_COLUMN), d.Cell(row, 2));
        EXPECT_EQ(b.Cell(row, BATCH_IP_COLUMN), d.Cell(row, 1));
        EXPECT_EQ(b.Cell(row, BATCH_ALIAS_COLUMN), d.Cell(row, 0));
        EXPECT_EQ(b.Cell(row, BATCH_VERSION_COLUMN), "2.3");
        EXPECT_EQ(b.Ticked(row), b.Cell(row, BATCH_MAC_COLUMN) == DefaultMac(2));
      }
      std::vector<std::string> headings;
      for (GList* c = gtk_tree_view_get_columns(GTK_TREE_VIEW(b.device_list.m_tree)), *l = c; l != nullptr;
           l = l->next) {
        headings.emplace_back(gtk_tree_view_column_get_title(GTK_TREE_VIEW_COLUMN(l->data)));
        if (l->next == nullptr) g_list_free(c);
      }
      EXPECT_EQ(headings, (std::vector<std::string>{"", "别名", "IP", "MAC", "版本", "计划", "状态"}));
      EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(b.parallel_spin)), 8);
      EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(b.password_entry)));
      EXPECT_EQ(form_test::Text(b.password_entry), "main");
      EXPECT_EQ(b.PlanOf(2), "无");
      EXPECT_EQ(b.PlanOf(0), "");

      // Each choice shows in the ticked rows' plan, addresses one after another in the list's order.
      b.OnSelectAll();
      ui::ButtonSetCheck(b.port_check, true);
      ui::SetWindowText(b.port_entry, "8080");
      ui::ButtonSetCheck(b.mode_check, true);
      ui::ComboSetCurSel(b.mode_combo, 2);
      b.first_ip_ctrl.SetAddress(10, 77, 0, 50);
      ui::ButtonSetCheck(b.sequential_check, true);
      ui::ButtonSetCheck(b.reboot_check, true);
      for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(b.Cell(row, BATCH_PLAN_COLUMN), "服务端口 → 8080；工作模式 → HTTP 服务器；设备IP → 10.77.0." +
                                                      std::to_string(50 + row) + "；重启");
      }
      b.Tick(1, false);
      EXPECT_EQ(b.Cell(1, BATCH_PLAN_COLUMN), "");
      EXPECT_NE(b.Cell(2, BATCH_PLAN_COLUMN).find("设备IP → 10.77.0.51"), std::string::npos);

      // A choice that cannot be used says why in every ticked row, and stops 开始 in a box.
      const struct {
        std::function<void()> make;
        const char* problem;
      } cases[] = {
          {[&] { ui::SetWindowText(b.port_entry, "80a"); }, "服务端口 “80a”：端口是 0 到 65535 的数字"},
          {[&] {
             ui::SetWindowText(b.port_entry, "80");
             b.first_ip_ctrl.SetAddress(255, 255, 255, 255);
           },
           "IP 依次分配：从 255.255.255.255 起的地址不够 2 台设备"},
          {[&] {
             b.first_ip_ctrl.SetAddress(10, 77, 0, 50);
             ui::ButtonSetCheck(b.new_password_check, true);
             ui::SetWindowText(b.new_password_entry, "abc");
             ui::SetWindowText(b.confirm_entry, "abd");
           },
           "两次输入的密码不相同！"},
      };
      for (const auto& c : cases) {
        c.make();
        EXPECT_EQ(b.Cell(0, BATCH_PLAN_COLUMN), std::string("（") + c.problem + "）");
        EXPECT_EQ(b.Cell(1, BATCH_PLAN_COLUMN), "");
        BoxAnswerer boxes;
        b.OnStart();
        EXPECT_EQ(boxes.texts, std::vector<std::string>{c.problem});
        EXPECT_FALSE(b.Running());
      }
      b.OnSelectNone();
      BoxAnswerer boxes;
      b.OnPreview();
      EXPECT_EQ(boxes.texts, std::vector<std::string>{"请先勾选设备！"});
    });
    EXPECT_TRUE(Commands(bed).empty()) << Commands(bed)[0].line;
  });
}

// The command line's guard rails hold the whole batch back before anything is written, each in the
// rows it concerns; an address given twice, or files that do not fit, before anything is sent.
TEST_F(BatchTest, GuardRailsStopTheBatchBeforeAnythingIsWrittenAndShowInTheirRows) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3", "--password", "pw"})) << bed.error();
  TempFile plan("twice.csv");
  plan.Write("mac,ip\n" + DefaultMac(0) + ",10.77.0.40\n" + DefaultMac(1) + ",10.77.0.40\n");
  EngineDialog dialog;
  dialog.build_image = [](EngineDialog&, std::uint32_t&) { return -1; };  // no page to be had
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 3; }, kPatience));
    TestBatch batch(d);
    batch.Run(d.window(), [&](TestBatch& b) {
      BoxAnswerer boxes;
      ui::SetWindowText(b.password_entry, "pw");

      // A gateway outside the devices' subnet, and an address another device reports.
      b.TickDevice(0);
      b.TickDevice(1);
      ui::ButtonSetCheck(b.gateway_check, true);
      b.gateway_ctrl.SetAddress(10, 78, 0, 1);
      b.OnStart();
      ASSERT_TRUE(b.WaitEnded());
      for (int device : {0, 1}) {
        EXPECT_EQ(b.StatusOf(device), "失败：网关 10.78.0.1 不在设备的子网 10.77.0.0/24 内");
        EXPECT_NE(b.PlanOf(device).find("问题：网关 10.78.0.1"), std::string::npos) << b.PlanOf(device);
      }
      EXPECT_EQ(b.Summary(), "检查未通过：2 台设备中 2 台有问题，未写入任何设备");

      ui::ButtonSetCheck(b.gateway_check, false);
      b.Tick(b.RowOfText(DefaultMac(1)), false);
      b.first_ip_ctrl.SetAddress(10, 77, 0, 4);  // device 2 reports it, and keeps it
      ui::ButtonSetCheck(b.sequential_check, true);
      b.OnStart();
      ASSERT_TRUE(b.WaitEnded());
      EXPECT_EQ(b.StatusOf(0), "失败：IP 10.77.0.4 已被 " + DefaultMac(2) + " 使用");
      EXPECT_EQ(b.StatusOf(1), "");
      EXPECT_EQ(b.Summary(), "检查未通过：1 台设备中 1 台有问题，未写入任何设备");

      // Two rows of a plan give one address: neither row is even read.
      ui::ButtonSetCheck(b.sequential_check, false);
      const std::size_t commands = Commands(bed).size();
      ASSERT_TRUE(b.ImportPlan(plan.path()));
      b.OnStart();
      EXPECT_FALSE(b.Running());
      EXPECT_EQ(b.StatusOf(0), "失败：IP 10.77.0.40 也分配给了 " + DefaultMac(1));
      EXPECT_EQ(b.StatusOf(1), "失败：IP 10.77.0.40 也分配给了 " + DefaultMac(0));

      // Files that cannot be had hold back the rows that would write them.
      b.OnSelectNone();
      b.TickDevice(2);
      ui::ButtonSetCheck(b.write_files_check, true);
      b.OnStart();
      EXPECT_FALSE(b.Running());
      EXPECT_EQ(b.StatusOf(2), "失败：读取 index.html 失败");
      EXPECT_EQ(Commands(bed).size(), commands) << "sent: " << Commands(bed).back().line;
      EXPECT_TRUE(boxes.texts.empty()) << boxes.texts[0];
    });
    // Only reads reached the devices.
    for (const EmulatorLogEntry& entry : Commands(bed)) EXPECT_EQ(entry.cmd, CMD_READ_CONFIG) << entry.line;
  });
}

TEST_F(BatchTest, ADeviceThatFailsKeepsItToItsRowWithoutABoxAndTheOthersAreWritten) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3", "--password", "pw", "--set", "1:password=other"})) << bed.error();
  TempFile results("results.csv");
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 3; }, kPatience));
    TestBatch batch(d);
    batch.Run(d.window(), [&](TestBatch& b) {
      BoxAnswerer boxes;
      EXPECT_FALSE(gtk_widget_get_sensitive(b.Button("导出结果…")));
      EXPECT_FALSE(gtk_widget_get_sensitive(b.Button("停止")));
      b.OnSelectAll();
      ui::ButtonSetCheck(b.port_check, true);
      ui::SetWindowText(b.port_entry, "8080");
      ui::SetWindowText(b.password_entry, "pw");
      b.OnStart();
      EXPECT_TRUE(b.Running());
      EXPECT_FALSE(gtk_widget_get_sensitive(b.Button("开始")));
      EXPECT_TRUE(gtk_widget_get_sensitive(b.Button("停止")));
      ASSERT_TRUE(b.WaitEnded());
      EXPECT_EQ(b.StatusOf(0), "完成");
      EXPECT_EQ(b.StatusOf(1), "失败：读取：设备拒绝，可能密码错误");
      EXPECT_EQ(b.StatusOf(2), "完成");
      EXPECT_EQ(b.PlanOf(0), "服务端口 80 → 8080");
      EXPECT_EQ(b.Summary(), "3 台设备：2 完成，1 失败");
      EXPECT_TRUE(boxes.texts.empty()) << boxes.texts[0];
      EXPECT_TRUE(gtk_widget_get_sensitive(b.Button("导出结果…")));
      EXPECT_TRUE(gtk_widget_get_sensitive(b.Button("开始")));
      ASSERT_TRUE(b.ExportResults(results.path()));
    });
    EXPECT_EQ(PortOf(bed.emulator().ReadState(0)), 8080);
    EXPECT_EQ(PortOf(bed.emulator().ReadState(1)), 80);
    EXPECT_EQ(PortOf(bed.emulator().ReadState(2)), 8080);
    // For a spreadsheet on any machine: a byte-order mark, and each device with its alias and when it ended.
    const std::string csv = ReadFile(results.path());
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBFmac,alias,ip,result,done,message,seconds,time\r\n", 0), 0u) << csv;
    std::vector<CsvRecord> records;
    CsvProblem problem;
    ASSERT_TRUE(ParseCsv(csv, &records, &problem)) << csv;
    ASSERT_EQ(records.size(), 4u) << csv;
    EXPECT_EQ(records[0].fields[0], "mac");  // the mark is not part of the first cell
    std::map<std::string, std::vector<std::string>> by_mac;
    for (std::size_t i = 1; i < records.size(); ++i) by_mac[records[i].fields[0]] = records[i].fields;
    const std::vector<std::string>& failed = by_mac[DefaultMac(1)];
    ASSERT_EQ(failed.size(), 8u) << csv;
    EXPECT_EQ(std::vector<std::string>(failed.begin(), failed.begin() + 6),
              (std::vector<std::string>{DefaultMac(1), "读卡器-1", "10.77.0.3", "失败", "", "读取：设备拒绝，可能密码错误"}));
    const std::vector<std::string>& done = by_mac[DefaultMac(0)];
    ASSERT_EQ(done.size(), 8u) << csv;
    EXPECT_EQ(std::vector<std::string>(done.begin(), done.begin() + 6),
              (std::vector<std::string>{DefaultMac(0), "读卡器", "10.77.0.2", "完成", "写入配置", ""}));
    for (const auto& [mac, fields] : by_mac) {
      // The local time of the row's end: a date and a time of day, today's or yesterday's at midnight.
      EXPECT_TRUE(g_regex_match_simple("^20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]$",
                                       fields[7].c_str(), static_cast<GRegexCompileFlags>(0),
                                       static_cast<GRegexMatchFlags>(0)))
          << mac << ": " << fields[7];
    }
  });
}

TEST_F(BatchTest, AddressesOneAfterAnotherInTheListsOrderAndTheDevicesFollowedThere) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3", "--password", "pw"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 3; }, kPatience));
    TestBatch batch(d);
    std::vector<std::string> order;
    batch.Run(d.window(), [&](TestBatch& b) {
      b.OnSelectAll();
      for (int row = 0; row < 3; ++row) order.push_back(b.Cell(row, BATCH_MAC_COLUMN));
      b.first_ip_ctrl.SetAddress(10, 77, 0, 60);
      ui::ButtonSetCheck(b.sequential_check, true);
      ui::SetWindowText(b.password_entry, "pw");
      b.OnStart();
      ASSERT_TRUE(b.WaitEnded());
      EXPECT_EQ(b.Summary(), "3 台设备：3 完成，0 失败");
      // The list follows each device to its new address as its search answer comes.
      ASSERT_TRUE(WaitFor(
          [&] {
            for (int row = 0; row < 3; ++row) {
              if (b.Cell(row, BATCH_IP_COLUMN) != "10.77.0." + std::to_string(60 + row)) return false;
            }
            return true;
          },
          kPatience));
    });
    for (int device = 0; device < 3; ++device) {
      const int row = static_cast<int>(std::find(order.begin(), order.end(), DefaultMac(device)) - order.begin());
      EXPECT_EQ(IpOf(bed.emulator().ReadState(device)), "10.77.0." + std::to_string(60 + row));
    }
  });
}

TEST_F(BatchTest, StopCutsRebootWaitsShortAndClosingWhileRunningAsksFirst) {
  DeviceTestBed bed;
  // Down for a minute after a reboot: only a stop ends the wait.
  ASSERT_TRUE(bed.Start({"--devices", "2", "--password", "pw", "--reboot-ms", "60000"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 2; }, kPatience));
    TestBatch batch(d);
    batch.leave_open = true;
    const int result = batch.Run(d.window(), [&](TestBatch& b) {
      b.OnSelectAll();
      ui::ButtonSetCheck(b.reboot_check, true);
      ui::SetWindowText(b.password_entry, "pw");
      b.OnStart();
      ASSERT_TRUE(WaitFor([&] { return b.StatusOf(0) == "重启中" && b.StatusOf(1) == "重启中"; }, kPatience));
      EXPECT_EQ(b.Summary(), "2 台设备：0 完成，0 失败，2 进行中");
      for (long device : {0L, 1L}) {
        ASSERT_TRUE(bed.emulator().WaitForLog(
            [device](const EmulatorLogEntry& e) { return e.event == "down" && e.device == device; },
            std::chrono::milliseconds(kPatience)));
      }
      {
        // Declined: the batch goes on.
        BoxAnswerer no(GTK_RESPONSE_CANCEL);
        b.OnCancel();
        EXPECT_EQ(no.texts, std::vector<std::string>{"批量操作正在进行。停止并关闭窗口吗？"});
        EXPECT_TRUE(b.Running());
      }
      // Confirmed: the waits end now, and the window closes once they have.
      BoxAnswerer yes(GTK_RESPONSE_OK);
      b.OnCancel();
      EXPECT_EQ(yes.texts, std::vector<std::string>{"批量操作正在进行。停止并关闭窗口吗？"});
      ASSERT_TRUE(WaitFor([&] { return b.closing(); }, kPatience));
      EXPECT_FALSE(b.Running());
    });
    EXPECT_EQ(result, ui::IDCANCEL);
    EXPECT_FALSE(batch.Running());
    EXPECT_EQ(batch.StatusOf(0), "已中断");
    EXPECT_EQ(batch.StatusOf(1), "已中断");
    ASSERT_EQ(batch.results().size(), 2u);
    EXPECT_EQ(batch.results()[0].result, "已中断");
  });
}

// The texts of one column in the rows shown, in the order shown.
std::vector<std::string> ShownColumn(const TestBatch& b, int column) {
  std::vector<std::string> texts;
  for (int row : b.ShownRows()) texts.push_back(b.Cell(row, column));
  return texts;
}

// A click on the heading of the view column at `position` (0: the ticks).
void ClickHeading(const TestBatch& b, int position) {
  gtk_tree_view_column_clicked(gtk_tree_view_get_column(GTK_TREE_VIEW(b.device_list.m_tree), position));
}

std::vector<std::string> Numbered(const std::string& prefix, int from, int to, bool down = false) {
  std::vector<std::string> texts;
  for (int k = from; k <= to; ++k) texts.push_back(prefix + std::to_string(k));
  if (down) std::reverse(texts.begin(), texts.end());
  return texts;
}

TEST_F(BatchTest, ItsListSortsByAnyHeadingFiltersByAliasIpOrMacAndCountsTheTicks) {
  DeviceTestBed bed;
  // Answers in a different order at each search, as real devices give them.
  ASSERT_TRUE(bed.Start({"--devices", "12", "--spread", "50"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 12; }, kPatience));
    TestBatch batch(d);
    batch.Run(d.window(), [&](TestBatch& b) {
      // People's order for names, addresses by their value: neither is the order of the texts' bytes.
      std::vector<std::string> aliases = Numbered("读卡器-", 1, 11);
      aliases.insert(aliases.begin(), "读卡器");
      ClickHeading(b, 1);
      EXPECT_EQ(ShownColumn(b, BATCH_ALIAS_COLUMN), aliases);
      ClickHeading(b, 1);
      EXPECT_EQ(ShownColumn(b, BATCH_ALIAS_COLUMN), std::vector<std::string>(aliases.rbegin(), aliases.rend()));
      ClickHeading(b, 2);
      EXPECT_EQ(ShownColumn(b, BATCH_IP_COLUMN), Numbered("10.77.0.", 2, 13));
      ClickHeading(b, 3);
      ClickHeading(b, 3);
      std::vector<std::string> macs;
      for (int device = 11; device >= 0; --device) macs.push_back(DefaultMac(device));
      EXPECT_EQ(ShownColumn(b, BATCH_MAC_COLUMN), macs);

      // Addresses one after another go down the list as it is shown.
      b.OnSelectAll();
      EXPECT_EQ(b.Text(b.ticked_label), "已选 12 台（共 12 台）");
      b.first_ip_ctrl.SetAddress(10, 77, 0, 60);
      ui::ButtonSetCheck(b.sequential_check, true);
      EXPECT_EQ(b.PlanOf(11), "设备IP → 10.77.0.60");
      EXPECT_EQ(b.PlanOf(0), "设备IP → 10.77.0.71");
      ui::ButtonSetCheck(b.sequential_check, false);

      // The ticked rows first, then the rest in the list's own order.
      b.OnSelectNone();
      b.TickDevice(7);
      b.TickDevice(3);
      EXPECT_EQ(b.Text(b.ticked_label), "已选 2 台（共 12 台）");
      ClickHeading(b, 0);
      const std::vector<int> shown = b.ShownRows();
      ASSERT_EQ(shown.size(), 12u);
      EXPECT_TRUE(b.Ticked(shown[0]) && b.Ticked(shown[1]));
      EXPECT_FALSE(b.Ticked(shown[2]));

      // Only the ticked rows; one unticked goes from the list.
      ui::ButtonSetCheck(b.only_ticked_check, true);
      EXPECT_EQ(b.ShownRows().size(), 2u);
      b.Tick(b.RowOfText(DefaultMac(7)), false);
      EXPECT_EQ(ShownColumn(b, BATCH_MAC_COLUMN), std::vector<std::string>{DefaultMac(3)});
      EXPECT_EQ(b.Text(b.ticked_label), "已选 1 台（共 12 台）");
      ui::ButtonSetCheck(b.only_ticked_check, false);

      const struct {
        const char* filter;
        std::size_t rows;
      } filters[] = {
          {"读卡器-1", 3},      // -1, -10, -11
          {"10.77.0.1", 4},     // .10 to .13
          {"00-00-00-0a", 1},   // a MAC written another way
          {"0277000000", 12},
          {"02:77:00:00:00:0B", 1},
          {"门", 0},
      };
      for (const auto& f : filters) {
        ui::SetWindowText(b.filter_entry, f.filter);
        EXPECT_EQ(b.ShownRows().size(), f.rows) << f.filter;
      }
      // 全选 and 全不选 take the rows shown.
      ui::SetWindowText(b.filter_entry, "读卡器-1");
      b.OnSelectAll();
      EXPECT_EQ(b.Text(b.ticked_label), "已选 4 台（共 12 台）");
      ui::SetWindowText(b.filter_entry, "");
      EXPECT_EQ(b.ShownRows().size(), 12u);
      EXPECT_TRUE(b.Ticked(b.RowOfText(DefaultMac(3))));
      EXPECT_FALSE(b.Ticked(b.RowOfText(DefaultMac(2))));

      // Back to the order they answered in, and rows that change under that view.
      b.device_list.SortBy(-1, false);
      std::vector<std::string> answered;
      for (int row = 0; row < b.Rows(); ++row) answered.push_back(b.Cell(row, BATCH_MAC_COLUMN));
      EXPECT_EQ(ShownColumn(b, BATCH_MAC_COLUMN), answered);
      b.OnPreview();
      ASSERT_TRUE(b.WaitEnded());
      EXPECT_EQ(b.Summary(), "预览 4 台设备：4 就绪，0 失败；未写入任何设备");
      EXPECT_EQ(ShownColumn(b, BATCH_MAC_COLUMN), answered);
    });
  });
}

TEST_F(BatchTest, TheWindowGrowsWithTheListInItsRoomAndNoAddressIsCut) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "2"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 2; }, kPatience));
    TestBatch batch(d);
    batch.Run(d.window(), [&](TestBatch& b) {
      GtkWindow* window = GTK_WINDOW(b.window());
      EXPECT_TRUE(gtk_window_get_resizable(window));
      EXPECT_EQ(gtk_window_get_type_hint(window), GDK_WINDOW_TYPE_HINT_NORMAL) << "a window manager offers to maximise it";
      GtkWidget* list = b.device_list.m_scrolled;
      ASSERT_TRUE(WaitFor([&] { return gtk_widget_get_allocated_width(list) > 1; }, kPatience));
      const int width = gtk_widget_get_allocated_width(list);
      const int height = gtk_widget_get_allocated_height(list);
      const int panel = gtk_widget_get_allocated_width(b.surface());
      gtk_window_resize(window, gtk_widget_get_allocated_width(b.window()) + 400,
                        gtk_widget_get_allocated_height(b.window()) + 300);
      ASSERT_TRUE(WaitFor([&] { return gtk_widget_get_allocated_width(list) >= width + 390; }, kPatience))
          << gtk_widget_get_allocated_width(list) << " against " << width;
      ASSERT_TRUE(WaitFor([&] { return gtk_widget_get_allocated_height(list) >= height + 290; }, kPatience));
      EXPECT_EQ(gtk_widget_get_allocated_width(b.surface()), panel) << "the choices keep their room";

      // Every text cell ends with an ellipsis when cut; an address and a MAC are never cut.
      GtkTreeView* tree = GTK_TREE_VIEW(b.device_list.m_tree);
      for (int position = 1; position < 7; ++position) {
        GtkTreeViewColumn* column = gtk_tree_view_get_column(tree, position);
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
        PangoEllipsizeMode mode = PANGO_ELLIPSIZE_NONE;
        g_object_get(cells->data, "ellipsize", &mode, nullptr);
        EXPECT_EQ(mode, PANGO_ELLIPSIZE_END) << position;
        const struct { int position; const char* widest; } widest[] = {{2, "255.255.255.255"}, {3, "DD:DD:DD:DD:DD:DD"}};
        for (const auto& w : widest) {
          if (w.position != position) continue;
          g_object_set(cells->data, "text", w.widest, "ellipsize", PANGO_ELLIPSIZE_NONE, nullptr);
          int needed = 0;
          gtk_cell_renderer_get_preferred_width(GTK_CELL_RENDERER(cells->data), GTK_WIDGET(tree), nullptr, &needed);
          g_object_set(cells->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
          EXPECT_LE(needed, gtk_tree_view_column_get_width(column)) << w.widest;
        }
        g_list_free(cells);
      }
      // The tooltip holds every cell whole.
      ui::ButtonSetCheck(b.reboot_check, true);
      b.TickDevice(1);
      EXPECT_EQ(b.TooltipOf(b.RowOfText(DefaultMac(1))),
                "别名：读卡器-1\nIP：10.77.0.3\nMAC：" + DefaultMac(1) + "\n版本：2.3\n计划：重启");
    });
  });
}

// During the writes each row counts for what it is (a row that waits is not in progress), and after
// a stop the rows that never began are 未开始 and those cut short 已中断, not failures.
TEST_F(BatchTest, TheSummaryAndTheProgressCountEachRowForWhatItIsDuringABatchAndAfterAStop) {
  DeviceTestBed bed;
  // Down for a minute after a reboot: only the stop ends the waits. Device 5 has another password.
  ASSERT_TRUE(bed.Start({"--devices", "6", "--password", "pw", "--reboot-ms", "60000", "--set", "5:password=other"}))
      << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 6; }, kPatience));
    TestBatch batch(d);
    batch.Run(d.window(), [&](TestBatch& b) {
      b.OnSelectAll();
      ui::ButtonSetCheck(b.reboot_check, true);
      ui::SetWindowText(b.password_entry, "pw");
      gtk_spin_button_set_value(GTK_SPIN_BUTTON(b.parallel_spin), 2);
      b.OnStart();
      // Two rebooted and waited for (their reboots sent and taken), three waiting, one failed at its read.
      const auto rebooting = [&] {
        int rows = 0;
        for (int device = 0; device < 6; ++device) rows += b.StatusOf(device) == "重启中" ? 1 : 0;
        return rows;
      };
      ASSERT_TRUE(WaitFor([&] { return rebooting() == 2; }, kPatience));
      std::size_t down = 0;
      ASSERT_TRUE(bed.emulator().WaitForLog(
          [&](const EmulatorLogEntry& e) { return e.event == "down" && ++down == 2; }, std::chrono::milliseconds(kPatience)));
      ASSERT_TRUE(WaitFor([&] { return b.Summary() == "6 台设备：0 完成，1 失败，2 进行中，3 等待"; }, kPatience))
          << b.Summary();
      EXPECT_EQ(b.ProgressLine().rfind("已处理 1/6 台，已用 0:", 0), 0u) << b.ProgressLine();
      EXPECT_DOUBLE_EQ(b.ProgressFraction(), 1.0 / 6);
      b.OnStop();
      ASSERT_TRUE(b.WaitEnded());
      EXPECT_EQ(b.Summary(), "6 台设备：0 完成，1 失败，2 已中断，3 未开始（已停止）");
      EXPECT_EQ(b.ProgressLine().rfind("已停止：3/6 台，用时 0:", 0), 0u) << b.ProgressLine();
      EXPECT_DOUBLE_EQ(b.ProgressFraction(), 0.5);
      std::map<std::string, int> results;
      for (const BatchResult& result : b.results()) ++results[result.result];
      EXPECT_EQ(results, (std::map<std::string, int>{{"失败", 1}, {"已中断", 2}, {"未开始", 3}}));
    });
  });
}

TEST_F(BatchTest, TheViewFollowsTheRowsThatRun) {
  DeviceTestBed bed;
  // Slow enough answers that the rows are seen one after another; the last device never answers its
  // read, so that its row is being read for the whole command time-out, however late the test looks.
  ASSERT_TRUE(bed.Start({"--devices", "40", "--delay", "20", "--set", "39:mute=2"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 40; }, kPatience));
    TestBatch batch(d);
    batch.Run(d.window(), [&](TestBatch& b) {
      b.OnSelectAll();
      gtk_spin_button_set_value(GTK_SPIN_BUTTON(b.parallel_spin), 1);
      ASSERT_TRUE(WaitFor([&] { return !b.VisibleRows().empty(); }, kPatience));
      const std::vector<int> first_page = b.VisibleRows();
      ASSERT_LT(first_page.size(), 40u) << "the list shows every row: nothing to follow";
      const int last = b.RowOfText(DefaultMac(39));
      ASSERT_EQ(std::find(first_page.begin(), first_page.end(), last), first_page.end()) << "already in sight";
      b.OnPreview();
      // The last row, far below the first page, is in sight while it is read.
      bool seen_running = false;
      ASSERT_TRUE(WaitFor(
          [&] {
            if (b.Cell(last, BATCH_STATUS_COLUMN) == "读取中") {
              const std::vector<int> visible = b.VisibleRows();
              seen_running = seen_running || std::find(visible.begin(), visible.end(), last) != visible.end();
            }
            return !b.Running();
          },
          kPatience));
      EXPECT_TRUE(seen_running);
    });
  });
}

// The export after a batch only reads: that batch's statuses, its plan column and its results stay.
TEST_F(BatchTest, ThePlanExportIsTheDevicesConfigurationLeavesTheResultsAndImportsBackUnchanged) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3", "--password", "pw", "--alias", "=门"})) << bed.error();
  TempFile plan("exported.csv");
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 3; }, kPatience));
    TestBatch batch(d);
    batch.Run(d.window(), [&](TestBatch& b) {
      b.OnSelectAll();
      b.Tick(b.RowOfText(DefaultMac(2)), false);
      ui::SetWindowText(b.password_entry, "pw");
      ui::ButtonSetCheck(b.port_check, true);
      ui::SetWindowText(b.port_entry, "8080");
      b.OnPreview();
      ASSERT_TRUE(b.WaitEnded());
      ASSERT_EQ(b.results().size(), 2u);
      ASSERT_EQ(b.StatusOf(0), "就绪");
      const std::string planned = b.PlanOf(0);
      b.ExportPlan(plan.path());
      ASSERT_TRUE(b.WaitEnded());
      EXPECT_EQ(b.Summary(), "已导出 2 台设备的计划");
      EXPECT_EQ(b.StatusOf(0), "就绪");
      EXPECT_EQ(b.PlanOf(0), planned);
      EXPECT_EQ(b.results().size(), 2u);
      EXPECT_TRUE(gtk_widget_get_sensitive(b.Button("导出结果…")));
      // Imported again: the same devices ticked, and nothing to change.
      ui::ButtonSetCheck(b.port_check, false);
      b.OnSelectAll();
      ASSERT_TRUE(b.ImportPlan(plan.path()));
      EXPECT_FALSE(b.Ticked(b.RowOfText(DefaultMac(2))));
      EXPECT_TRUE(b.Ticked(b.RowOfText(DefaultMac(0))));
      b.OnPreview();
      ASSERT_TRUE(b.WaitEnded());
      EXPECT_EQ(b.PlanOf(0), "无变化");
      EXPECT_EQ(b.PlanOf(1), "无变化");
      EXPECT_EQ(b.Summary(), "预览 2 台设备：2 就绪，0 失败；未写入任何设备");
    });
    const std::string csv = ReadFile(plan.path());
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBFmac,alias,ip,port,mask,gateway,mode,target-ip,target-port\n", 0), 0u) << csv;
    // An alias a spreadsheet would run is guarded.
    EXPECT_NE(csv.find(DefaultMac(1) + ",'=门-1,10.77.0.3,80,"), std::string::npos) << csv;
    EXPECT_EQ(csv.find(DefaultMac(2)), std::string::npos) << csv;
  });
}

// A plan whose password cells others can read is imported with a warning, as the command line gives
// one: only a plan that holds passwords, only when others can read it.
TEST_F(BatchTest, APlanWithPasswordsThatOthersCanReadIsImportedWithAWarning) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "1", "--password", "pw"})) << bed.error();
  struct Case {
    const char* columns;
    mode_t mode;
    bool warned;
  };
  const Case cases[] = {
      {"mac,port,password", 0644, true},     {"mac,port,new-password", 0640, true},
      {"mac,port,password", 0600, false},    {"mac,port,alias", 0644, false},
  };
  TempFile plan("readable.csv");
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, kPatience));
    TestBatch batch(d);
    batch.Run(d.window(), [&](TestBatch& b) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.columns) + " " + std::to_string(c.mode));
        plan.Write(std::string(c.columns) + "\n" + DefaultMac(0) + ",8080,secret\n");
        ASSERT_EQ(chmod(plan.path().c_str(), c.mode), 0);
        BoxAnswerer boxes;
        ASSERT_TRUE(b.ImportPlan(plan.path()));
        EXPECT_TRUE(b.Ticked(b.RowOfText(DefaultMac(0)))) << "imported all the same";
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        const std::vector<std::string> warning = {"计划文件含有密码，其他用户可以读取（权限 " + std::string(mode) +
                                                  "）：" + plan.path() + "；chmod 600 后只有你能读取"};
        EXPECT_EQ(boxes.texts, c.warned ? warning : std::vector<std::string>{});
      }
    });
  });
}

TEST_F(BatchTest, APlanItCannotReadAndAResultsFileItCannotWriteAreSaidInItsOwnWords) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "1", "--password", "pw"})) << bed.error();
  const TempFile missing("missing-plan.csv");
  const std::string no_folder = missing.path() + ".d/results.csv";
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, kPatience));
    TestBatch batch(d);
    batch.Run(d.window(), [&](TestBatch& b) {
      BoxAnswerer boxes;
      EXPECT_FALSE(b.ImportPlan(missing.path()));
      EXPECT_FALSE(b.ExportResults(no_folder));
      EXPECT_EQ(boxes.texts, (std::vector<std::string>{"无法读取计划：文件不存在（" + missing.path() + "）",
                                                       "导出失败：文件夹不存在（" + no_folder + "）"}));
    });
  });
}

}  // namespace
}  // namespace window_test

// The batch over the real form: the files it writes are the page and the message table the form's
// file write places, and a page too large for the flash holds back the rows that would write it.
namespace form_test {
namespace {

TEST(BatchOverTheForm, APageTooLargeForTheFlashHoldsTheRowsBackWithoutABox) {
  InitGui();
  ScratchDir scratch;
  ASSERT_TRUE(scratch.entered());
  std::ofstream("index.html") << std::string(400000, 'p');
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw"})) << bed.error();
  TestDlg dlg;
  std::shared_ptr<const FlashImage> image;
  PageImageResult result = PAGE_IMAGE_NO_PAGE;
  RunDialog(dlg, [&](TestDlg& d) {
    ASSERT_TRUE(test_support::WaitFor([&] { return d.engine.device_count() == 1; }, 60000));
    window_test::BoxAnswerer boxes;
    window_test::TestBatch batch(d);
    batch.Run(d.window(), [&](window_test::TestBatch& b) {
      b.OnSelectAll();
      ui::ButtonSetCheck(b.write_files_check, true);
      b.OnStart();
      EXPECT_EQ(b.Cell(0, BATCH_STATUS_COLUMN), "失败：文件超出闪存大小");
      // Once the page fits, the batch writes what the form's file write would.
      std::ofstream("index.html") << "<html>batch</html>";
      ui::SetWindowText(b.password_entry, "pw");
      b.OnStart();
      ASSERT_TRUE(b.WaitEnded());
      EXPECT_EQ(b.Cell(0, BATCH_STATUS_COLUMN), "完成");
    });
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts[0];
    image = d.PageImage(&result);
  });
  // The device holds every block of the image the form places for a file write, the page first.
  const testsupport::EmulatedDeviceState state = bed.emulator().ReadState(0);
  ASSERT_NE(image, nullptr) << result;
  int placed = 0;
  for (int block = 0; block < BLOCK_COUNT; ++block) {
    if (image->BlockState(block) == BLOCK_SKIP) continue;
    ++placed;
    const std::vector<std::uint8_t> written = state.FlashBlock(block);
    ASSERT_EQ(written, std::vector<std::uint8_t>(image->Block(block), image->Block(block) + BLOCK_SIZE)) << block;
  }
  EXPECT_GT(placed, 2);  // directory, page, message table
  const std::string page = "<html>batch</html>";
  const std::vector<std::uint8_t> first = state.FlashBlock(FIRST_FILE_OFFSET / BLOCK_SIZE);
  EXPECT_EQ(std::string(first.begin(), first.begin() + static_cast<long>(page.size())), page);
}

}  // namespace
}  // namespace form_test
