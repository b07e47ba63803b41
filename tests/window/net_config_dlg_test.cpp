// The engine as the window shows it: the texts of the result field, the device table, the message
// boxes of the commands, and what the window does with replies after a transfer or after its run.
// The engine itself is tested without a display in tests/device/.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/window/engine_dialog.h"
#include "tests/support/engine_harness.h"

namespace window_test {
namespace {

using testsupport::DefaultMac;
using testsupport::DeviceTestBed;
using testsupport::EmulatorLogEntry;
using testsupport::LogOf;

// Only deadlock guards: nothing here measures speed.
constexpr int kPatience = 60000;

void RequireDisplay() { test_support::RequireGtk(); }

TEST(WindowTexts, ProgressIsFormattedInSinglePrecisionInTwoColumns) {
  const struct {
    BlockProgress progress;
    const char* text;
  } cases[] = {
      {{0, 0}, "写入完成"},      // nothing placed
      {{41, 41}, "写入完成"},
      {{0, 41}, "已写入  0%"},
      {{1, 20}, "已写入  5%"},   // padded to two characters
      {{1, 41}, "已写入  2%"},
      {{40, 41}, "已写入 98%"},
      {{249, 250}, "已写入 100%"},  // 99.6 rounds up while blocks are still pending
      {{1, 3}, "已写入 33%"},
      // Single precision rounds these differently from double: 57.5 exactly, and just below 29.5.
      {{23, 40}, "已写入 58%"},
      {{59, 200}, "已写入 29%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressText(c.progress), c.text) << c.progress.done << "/" << c.progress.total;
  }
}

TEST(WindowTexts, InterfaceItemsNameTheInterfaceAndItsAddress) {
  InterfaceAddress eth;
  eth.index = 3;
  eth.name = "eth0";
  eth.address = "192.168.1.20";
  EXPECT_EQ(InterfaceItemText(eth), "3. eth0 (IP: 192.168.1.20)");
  InterfaceAddress none;
  none.any_address = true;
  none.address = "0.0.0.0";
  EXPECT_EQ(InterfaceItemText(none), "无");
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { RequireDisplay(); }
};

TEST_F(WindowTest, EachEngineOutcomeBecomesItsText) {
  EngineDialog dialog;
  dialog.Run([](EngineDialog& d) {
    struct Case {
      const char* name;
      EngineEventKind kind;
      CommandOutcome outcome;
      DeviceCommand command;
      const char* text;
    };
    const Case cases[] = {
        {"accepted", EngineEventKind::COMMAND_DONE, CommandOutcome::ACCEPTED, DeviceCommand::REBOOT, "操作成功"},
        {"refused", EngineEventKind::COMMAND_DONE, CommandOutcome::REFUSED, DeviceCommand::REBOOT,
         "操作失败，可能密码错误"},
        // The acknowledgement of a new password opened under that password.
        {"password changed", EngineEventKind::COMMAND_DONE, CommandOutcome::PASSWORD_CHANGED,
         DeviceCommand::WRITE_PASSWORD, "密码修改成功!"},
        // One that opens under neither password proves nothing.
        {"password acknowledgement unreadable", EngineEventKind::COMMAND_DONE, CommandOutcome::BAD_REPLY,
         DeviceCommand::WRITE_PASSWORD, "接收数据失败!"},
        {"configuration unreadable", EngineEventKind::COMMAND_DONE, CommandOutcome::BAD_REPLY,
         DeviceCommand::READ_CONFIG, "接收数据失败!"},
        {"URI acknowledgement unreadable", EngineEventKind::COMMAND_DONE, CommandOutcome::BAD_REPLY,
         DeviceCommand::WRITE_URI, "接收数据失败!"},
        {"block refused", EngineEventKind::TRANSFER_REPLY, CommandOutcome::REFUSED, DeviceCommand::WRITE_FILES,
         "操作失败，可能密码错误"},
        {"block echo unreadable", EngineEventKind::TRANSFER_REPLY, CommandOutcome::BAD_REPLY,
         DeviceCommand::WRITE_FILES, "接收数据失败!"},
        {"transfer failed", EngineEventKind::TRANSFER_FAILED, CommandOutcome::NO_REPLY, DeviceCommand::WRITE_FILES,
         "写入失败"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      d.SetText(d.result_entry, "stale");
      EngineEvent event;
      event.kind = c.kind;
      event.outcome = c.outcome;
      event.command = c.command;
      d.OnEngineEvent(event);
      EXPECT_EQ(d.ResultText(), c.text);
    }
    EXPECT_TRUE(d.config_replies.empty());
    // A configuration block goes to the form's hook, and the outcome to the result field.
    d.SetText(d.result_entry, "stale");
    EngineEvent config;
    config.kind = EngineEventKind::COMMAND_DONE;
    config.command = DeviceCommand::READ_CONFIG;
    config.outcome = CommandOutcome::CONFIG_RECEIVED;
    config.config[0] = 0x5A;
    d.OnEngineEvent(config);
    ASSERT_EQ(d.config_replies.size(), 1u);
    EXPECT_EQ(d.config_replies[0][0], 0x5A);
    EXPECT_EQ(d.ResultText(), "操作成功");
  });
}

TEST_F(WindowTest, TheTableShowsEachDeviceOnceAndRefreshEmptiesIt) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3", "--set", "1:version=0.5", "--set", "2:version=255.255"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 3; }, kPatience));
    const char* aliases[] = {"读卡器", "读卡器-1", "读卡器-2"};
    const char* addresses[] = {"10.77.0.2", "10.77.0.3", "10.77.0.4"};
    const char* versions[] = {"2.3", "1.5", ""};  // bytes 1,3; 0,5; 0xFF,0xFF: no version shown
    for (int device = 0; device < 3; ++device) {
      SCOPED_TRACE(device);
      const int row = d.RowOfMac(DefaultMac(device));
      ASSERT_GE(row, 0);
      EXPECT_EQ(d.Cell(row, 0), aliases[device]);
      EXPECT_EQ(d.Cell(row, 1), addresses[device]);
      EXPECT_EQ(d.Cell(row, 3), versions[device]);
    }
    // Searches go on every second, answered each time; the rows stay one per device.
    const int seen = d.events_seen;
    ASSERT_TRUE(WaitFor([&] { return d.events_seen >= seen + 6; }, kPatience));
    EXPECT_EQ(d.Rows(), 3);

    d.OnRefresh();
    EXPECT_EQ(d.Rows(), 0);
    EXPECT_EQ(d.engine.device_count(), 0);
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 3; }, kPatience));
  });
}

TEST_F(WindowTest, ACommandClearsTheResultAndShowsTheDevicesAnswer) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "secret"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, kPatience));
    d.SelectRow(0);
    BoxAnswerer boxes(GTK_RESPONSE_OK);
    struct Case {
      const char* name;
      const char* password;
      std::function<void()> run;
      const char* text;
    };
    const Case cases[] = {
        {"reboot", "secret", [&] { d.OnReboot(); }, "操作成功"},
        {"wrong password", "wrong", [&] { d.OnReboot(); }, "操作失败，可能密码错误"},
        {"read", "secret", [&] { d.OnReadConfig(); }, "操作成功"},
        {"new password", "secret",
         [&] {
           d.SetText(d.new_password_entry, "新pw");
           d.SetText(d.confirm_entry, "新pw");
           d.OnSetPassword();
         },
         "密码修改成功!"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      d.SetText(d.password_entry, c.password);
      d.SetText(d.result_entry, "stale");
      c.run();
      EXPECT_EQ(d.ResultText(), "") << "cleared when the command leaves";
      ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, kPatience));
      EXPECT_EQ(d.ResultText(), c.text);
    }
    EXPECT_EQ(d.config_replies.size(), 1u);
    EXPECT_TRUE(boxes.texts.empty());
  });
}

// Anyone on the network can send a password acknowledgement in a device's name: its MAC and token
// travel in the clear. Only one that opens under the password just sent proves the change.
TEST_F(WindowTest, APasswordChangeIsShownOnlyWhenItsAcknowledgementOpensUnderTheNewPassword) {
  testsupport::TestNetwork network;
  ASSERT_TRUE(network.Up()) << network.error();
  faults::DeviceSidePeer peer(network.options().device_namespace, network.ToolAddress());
  ASSERT_TRUE(peer.ok());
  const faults::Mac mac{0x02, 0x55, 0, 0, 0, 0x21};
  const faults::Token token{1, 2, 3, 4, 5, 6};
  const std::uint8_t ip[4] = {10, 77, 0, 21};
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(peer.Send(faults::SearchReply(mac, token, ip, "reader")));
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, kPatience));
    d.SelectRow(0);
    d.SetText(d.password_entry, "old");
    const struct {
      const char* name;
      const char* sealed_with;  // null: a tag that opens under no password
      const char* text;
    } cases[] = {
        {"forged", nullptr, "接收数据失败!"},
        {"sealed under the new password", "neu", "密码修改成功!"},
        {"sealed under another password", "other", "接收数据失败!"},
        {"sealed under the current password", "old", "操作成功"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      d.SetText(d.new_password_entry, "neu");
      d.SetText(d.confirm_entry, "neu");
      d.OnSetPassword();
      ASSERT_EQ(d.ResultText(), "") << "the change left";
      const NetPacket ack = faults::Reply(REPLY_WRITE_BLOCK, BLOCK_PASSWORD, mac, token, c.sealed_with != nullptr,
                                          c.sealed_with != nullptr ? c.sealed_with : "");
      ASSERT_TRUE(peer.Send(ack));
      ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, kPatience));
      EXPECT_EQ(d.ResultText(), c.text);
    }
  });
}

TEST_F(WindowTest, CommandsThatCannotGoOutSayWhyInABox) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, kPatience));
    const char* no_selection = "请先选中需要保存设置的设备！";
    struct Case {
      const char* name;
      int row;
      const char* new_password;
      const char* confirmation;
      std::function<void()> run;
      std::vector<std::string> boxes;
    };
    const Case cases[] = {
        {"read without a selection", -1, "", "", [&] { d.OnReadConfig(); }, {}},
        {"write without a selection", -1, "", "", [&] { d.OnWriteConfig(); }, {no_selection}},
        {"reboot without a selection", -1, "", "", [&] { d.OnReboot(); }, {no_selection}},
        {"erase without a selection", -1, "", "", [&] { d.OnEraseFirmware(); }, {no_selection}},
        {"file without a selection", -1, "", "", [&] { d.OnWriteFile(); }, {no_selection}},
        {"erase declined", 0, "", "", [&] { d.OnEraseFirmware(); }, {"擦除固件后设备将不可用！是否确定擦除？"}},
        {"passwords differ", 0, "abc", "abd", [&] { d.OnSetPassword(); }, {"两次输入的密码不相同！"}},
        {"password too long", 0, "1234567890123456", "1234567890123456", [&] { d.OnSetPassword(); },
         {"密码长度不能超过15！"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      BoxAnswerer boxes(GTK_RESPONSE_CANCEL);
      d.SelectRow(c.row);
      d.SetText(d.new_password_entry, c.new_password);
      d.SetText(d.confirm_entry, c.confirmation);
      c.run();
      EXPECT_EQ(boxes.texts, c.boxes);
    }
    // None of them sent anything: a search sent now is the first datagram after the searches.
    const long last = bed.emulator().Log().back().seq;
    d.engine.Search();
    ASSERT_TRUE(bed.emulator().WaitForLog([&](const EmulatorLogEntry& e) { return e.seq > last; },
                                          std::chrono::milliseconds(kPatience)));
    for (const EmulatorLogEntry& e : bed.emulator().Log()) EXPECT_EQ(e.cmd, CMD_SEARCH) << e.line;
  });
}

TEST_F(WindowTest, WhileAFileIsWrittenOtherCommandsAreRefusedAndTheResultIsKept) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw", "--set", "0:mute=5"})) << bed.error();
  EngineDialog dialog;
  dialog.session().SetTransferClock(&testsupport::FakeClock);  // stands still: the transfer waits
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(d.StartSmallFileWrite(1, "pw", kPatience));
    ASSERT_TRUE(d.TransferRunning()) << "the device is mute and the clock stands: it runs until the test ends";
    BoxAnswerer boxes(GTK_RESPONSE_OK);
    d.SetText(d.result_entry, "keep");
    d.SetText(d.new_password_entry, "x");
    d.SetText(d.confirm_entry, "x");
    d.OnReadConfig();
    d.OnWriteConfig();
    d.OnReboot();
    d.OnEraseFirmware();
    d.OnSetPassword();
    d.OnWriteFile();
    const std::vector<std::string> expected{
        "正在写入文件，请稍后！", "正在写入文件，请稍后！", "正在写入文件，请稍后！",
        "正在写入文件，请稍后！", "正在写入文件，请稍后！", "已经处于写入文件当中，请稍后！"};
    EXPECT_EQ(boxes.texts, expected);
    EXPECT_EQ(d.ResultText(), "keep");
    EXPECT_EQ(d.build_calls, 1);
  });
}

TEST_F(WindowTest, AFinishedWriteKeepsWriteCompleteWhenTheDeviceRepeatsItsEchoes) {
  DeviceTestBed bed;
  // Every reply leaves twice: the copy of the last echo comes after the end.
  ASSERT_TRUE(bed.Start({"--password", "pw", "--duplicate", "1"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(d.StartSmallFileWrite(1, "pw", kPatience));
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "写入完成"; }, kPatience)) << d.ResultText();
    // Two more searches answered (each twice) prove that every earlier reply has been handled.
    const int seen = d.events_seen;
    ASSERT_TRUE(WaitFor([&] { return d.events_seen >= seen + 4; }, kPatience));
    EXPECT_EQ(d.ResultText(), "写入完成");
    // Progress is counted when it is shown, so the end may be shown by the last note before it too.
    ASSERT_FALSE(d.progress_texts.empty());
    bool complete = false;
    for (const std::string& text : d.progress_texts) {
      if (complete) {
        EXPECT_EQ(text, "写入完成");
      }
      complete = complete || text == "写入完成";
      if (!complete) {
        EXPECT_EQ(text.rfind("已写入 ", 0), 0u) << text;
      }
    }
    EXPECT_TRUE(complete);
  });
}

TEST_F(WindowTest, NothingIsShownOnceTheWindowWasClosedByItsCloseButton) {
  DeviceTestBed bed;
  // Replies come late enough to arrive after the window has gone.
  ASSERT_TRUE(bed.Start({"--delay", "1500"})) << bed.error();
  EngineDialog dialog;
  int events_at_close = -1;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, kPatience));
    d.SelectRow(0);
    d.OnReboot();
    d.leave_open = true;
    // What the window manager sends when its close button is pressed.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d.window())));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  });
  events_at_close = dialog.events_seen;
  // The reboot's answer reaches the engine, which keeps it for an owner that no longer listens.
  ASSERT_TRUE(WaitFor([&] { return dialog.engine.QueuedItems() > 0; }, kPatience));
  Drain(100);
  EXPECT_EQ(dialog.events_seen, events_at_close);
  EXPECT_TRUE(dialog.engine.receiver_started()) << "the destructor stops the receiver";
}

}  // namespace
}  // namespace window_test
