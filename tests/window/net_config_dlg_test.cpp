// SPDX-License-Identifier: GPL-3.0-or-later
// The engine as the window shows it: the texts of the result field, the device table, the message
// boxes of the commands, and what the window does with replies after a transfer or after its run;
// then what the window adds for installers. The engine itself is tested without a display in
// tests/device/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/window/engine_dialog.h"
#include "tests/support/engine_harness.h"
#include "tests/support/read_file.h"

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
  ASSERT_TRUE(bed.Start({"--devices", "3", "--set", "1:version=1.5", "--set", "2:version=256.255"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 3; }, kPatience));
    const char* aliases[] = {"读卡器", "读卡器-1", "读卡器-2"};
    const char* addresses[] = {"10.77.0.2", "10.77.0.3", "10.77.0.4"};
    const char* versions[] = {"2.3", "1.5", ""};  // bytes 1,3; 0,5; 0xFF,0xFF (256.255): no version shown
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

// What the window adds for installers: the first search as soon as it appears, the row menu and its
// actions, F5, quiet devices drawn grey, shared addresses drawn red, and an interface box that follows
// the machine's addresses.
namespace window_test {
namespace {

using testsupport::DeviceTestBed;

constexpr int kAdditionsPatience = 60000;  // deadlock guard only

class WindowAdditionsTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::RequireGtk(); }
};

using testsupport::ReadFile;

// The labels of the row menu that is open on the table, in order ("-" for a separator).
std::vector<std::string> MenuLabels(GtkWidget* tree) {
  std::vector<std::string> labels;
  GList* menus = gtk_menu_get_for_attach_widget(tree);
  if (menus == nullptr) return labels;
  GList* items = gtk_container_get_children(GTK_CONTAINER(g_list_last(menus)->data));
  for (GList* item = items; item != nullptr; item = item->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(item->data)) {
      labels.emplace_back("-");
    } else {
      labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item->data)));
    }
  }
  g_list_free(items);
  return labels;
}

// The items of the open row menu that can be chosen, in order.
std::vector<std::string> SensitiveMenuLabels(GtkWidget* tree) {
  std::vector<std::string> labels;
  GList* menus = gtk_menu_get_for_attach_widget(tree);
  if (menus == nullptr) return labels;
  GList* items = gtk_container_get_children(GTK_CONTAINER(g_list_last(menus)->data));
  for (GList* item = items; item != nullptr; item = item->next) {
    if (!GTK_IS_SEPARATOR_MENU_ITEM(item->data) && gtk_widget_get_sensitive(GTK_WIDGET(item->data))) {
      labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item->data)));
    }
  }
  g_list_free(items);
  return labels;
}

// Closes the open row menu as Escape would; it goes once closed.
void CloseMenu(GtkWidget* tree) {
  GList* menus = gtk_menu_get_for_attach_widget(tree);
  if (menus != nullptr) gtk_menu_shell_deactivate(GTK_MENU_SHELL(g_list_last(menus)->data));
  ASSERT_TRUE(WaitFor([&] { return MenuLabels(tree).empty(); }, kAdditionsPatience));
}

// Opens the row menu with the Menu key on the focused table, as a person does.
bool OpenMenuByKey(GtkWidget* window, GtkWidget* tree) {
  gtk_widget_grab_focus(tree);
  test_support::PutKeyPress(window, GDK_KEY_Menu);
  return WaitFor([&] { return !MenuLabels(tree).empty(); }, kAdditionsPatience);
}

// Opens the row menu with a right-button press on row `row`, as the X server would deliver it.
bool OpenMenuByClick(GtkWidget* tree, int row) {
  // The view lays its rows out when it draws; a person can only click what has been drawn.
  GdkRectangle cell{};
  GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
  const bool laid_out = WaitFor(
      [&] {
        gtk_tree_view_get_cell_area(GTK_TREE_VIEW(tree), path, nullptr, &cell);
        GtkTreePath* at = nullptr;
        const bool hit = gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(tree), cell.x + 5, cell.y + cell.height / 2, &at,
                                                       nullptr, nullptr, nullptr) &&
                         gtk_tree_path_compare(at, path) == 0;
        if (at != nullptr) gtk_tree_path_free(at);
        return hit;
      },
      kAdditionsPatience);
  gtk_tree_path_free(path);
  if (!laid_out) return false;
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.window = GDK_WINDOW(g_object_ref(gtk_tree_view_get_bin_window(GTK_TREE_VIEW(tree))));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.x = cell.x + 5;
  event->button.y = cell.y + cell.height / 2;
  event->button.button = GDK_BUTTON_SECONDARY;
  GdkDisplay* display = gtk_widget_get_display(tree);
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
  gtk_widget_event(tree, event);
  gdk_event_free(event);
  return WaitFor([&] { return !MenuLabels(tree).empty(); }, kAdditionsPatience);
}

// Activates the item of the open row menu with this label; false when there is none.
bool ActivateMenuItem(GtkWidget* tree, const std::string& label) {
  GList* menus = gtk_menu_get_for_attach_widget(tree);
  if (menus == nullptr) return false;
  GtkWidget* menu = GTK_WIDGET(g_list_last(menus)->data);
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* found = nullptr;
  for (GList* item = items; item != nullptr; item = item->next) {
    if (GTK_IS_MENU_ITEM(item->data) && !GTK_IS_SEPARATOR_MENU_ITEM(item->data) &&
        label == gtk_menu_item_get_label(GTK_MENU_ITEM(item->data))) {
      found = GTK_WIDGET(item->data);
    }
  }
  g_list_free(items);
  if (found == nullptr) return false;
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), found, TRUE);
  return true;
}

TEST_F(WindowAdditionsTest, TheFirstSearchLeavesAsSoonAsTheWindowAppears) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({})) << bed.error();
  EngineDialog dialog;
  // The timer sends nothing here: only the search made when the window appeared can list the device.
  dialog.timer_searches = false;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, kAdditionsPatience));
    EXPECT_EQ(d.engine.searches_sent(), 1u);
  });
}

TEST_F(WindowAdditionsTest, AQuietDeviceTurnsGreyAfterThreeSearchesAndBackWhenItAnswers) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1 && d.ticks >= 1; }, kAdditionsPatience));
    EXPECT_EQ(d.RowColor(0), "");
    ASSERT_EQ(kill(bed.emulator().pid(), SIGSTOP), 0);
    const std::uint64_t answered = d.engine.device(0).last_answer_search;
    ASSERT_TRUE(WaitFor([&] { return d.RowColor(0) == "#8C8C8C"; }, kAdditionsPatience));
    EXPECT_GE(d.engine.searches_sent(), answered + ABSENT_AFTER_SEARCHES) << "not before three searches went unanswered";
    EXPECT_EQ(d.Rows(), 1) << "the row stays";
    ASSERT_EQ(kill(bed.emulator().pid(), SIGCONT), 0);
    ASSERT_TRUE(WaitFor([&] { return d.RowColor(0).empty(); }, kAdditionsPatience));
  });
}

// Enough devices that the engine's table holds them in more than one block of records.
TEST_F(WindowAdditionsTest, DevicesThatReportTheSameAddressAreDrawnRed) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "12", "--set", "11:ip=10.77.0.2"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 12; }, kAdditionsPatience));
    const int first = d.RowOfMac(testsupport::DefaultMac(0));
    const int last = d.RowOfMac(testsupport::DefaultMac(11));
    ASSERT_TRUE(WaitFor([&] { return d.RowColor(first) == "#C80000" && d.RowColor(last) == "#C80000"; }, kAdditionsPatience));
    for (int device = 1; device < 11; ++device) {
      EXPECT_EQ(d.RowColor(d.RowOfMac(testsupport::DefaultMac(device))), "") << device;
    }
  });
}

TEST_F(WindowAdditionsTest, F5EmptiesTheTableLikeTheRefreshButton) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, kAdditionsPatience));
    // A quiet device, so that nothing refills the table behind the key.
    ASSERT_EQ(kill(bed.emulator().pid(), SIGSTOP), 0);
    test_support::PutKeyPress(d.window(), GDK_KEY_F5);
    EXPECT_TRUE(WaitFor([&] { return d.Rows() == 0 && d.engine.device_count() == 0; }, kAdditionsPatience));
    ASSERT_EQ(kill(bed.emulator().pid(), SIGCONT), 0);
  });
}

// A browser that only writes down the address it was asked to open, registered as the default for
// http in the XDG folders that this test program was started with (GLib reads them once, at its
// first use), which lie in the build tree.
class FakeBrowser {
 public:
  FakeBrowser() {
    const std::string data = g_get_user_data_dir();
    const std::string config = g_get_user_config_dir();
    const char* build = std::getenv("TORVEXA_BINARY_DIR");
    ok_ = build != nullptr && data.rfind(build, 0) == 0 && config.rfind(build, 0) == 0;
    if (!ok_) return;  // never touch a real home
    dir_ = data + "/fake-browser";
    g_mkdir_with_parents((data + "/applications").c_str(), 0700);
    g_mkdir_with_parents(config.c_str(), 0700);
    g_mkdir_with_parents(dir_.c_str(), 0700);
    unlink((dir_ + "/opened").c_str());
    const std::string script = dir_ + "/browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > " << dir_ << "/opened.tmp && mv " << dir_
                          << "/opened.tmp " << dir_ << "/opened\n";
    chmod(script.c_str(), 0700);
    std::ofstream(data + "/applications/fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script
        << " %u\nMimeType=x-scheme-handler/http;\n";
    std::ofstream(config + "/mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n";
  }
  bool ok() const { return ok_; }
  // The address opened so far, or "".
  std::string Opened() const { return ReadFile(dir_ + "/opened"); }

 private:
  bool ok_ = false;
  std::string dir_;
};

TEST_F(WindowAdditionsTest, TheRowMenuReadsCopiesOpensThePageAndExports) {
  FakeBrowser browser;
  ASSERT_TRUE(browser.ok()) << "XDG_DATA_HOME and XDG_CONFIG_HOME must point into the build tree";
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "2", "--alias", "一楼,门口"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 2; }, kAdditionsPatience));
    const int row = d.RowOfMac(testsupport::DefaultMac(1));
    GtkWidget* tree = d.device_list.m_tree;
    // The store's two items are there, and stay insensitive without a store.
    const std::vector<std::string> items{"读取配置", "打开设备网页", "复制 IP 地址", "复制 MAC 地址", "设备历史…",
                                         "替换设备…", "-", "批量操作…", "导出设备列表…"};

    // Without a selected row the key opens the menu of the table: only what needs no row can be chosen.
    // (The signal the key gives: focusing the table for a real key press would select its first row.)
    d.SelectRow(-1);
    gboolean taken = FALSE;
    g_signal_emit_by_name(tree, "popup-menu", &taken);
    EXPECT_TRUE(taken);
    ASSERT_TRUE(WaitFor([&] { return !MenuLabels(tree).empty(); }, kAdditionsPatience));
    EXPECT_EQ(MenuLabels(tree), items);
    EXPECT_EQ(SensitiveMenuLabels(tree), (std::vector<std::string>{"批量操作…", "导出设备列表…"}));
    CloseMenu(tree);
    // A right click selects the row under the pointer.
    ASSERT_TRUE(OpenMenuByClick(tree, row));
    EXPECT_EQ(SensitiveMenuLabels(tree), (std::vector<std::string>{"读取配置", "打开设备网页", "复制 IP 地址",
                                                                   "复制 MAC 地址", "批量操作…", "导出设备列表…"}));
    EXPECT_EQ(MenuLabels(tree), items);
    EXPECT_EQ(d.GetSelectedDevice(), row);
    ASSERT_TRUE(ActivateMenuItem(tree, "复制 IP 地址"));

    struct Copy {
      const char* item;
      std::string expected;
    };
    for (const Copy& copy : {Copy{"复制 IP 地址", "10.77.0.3"}, Copy{"复制 MAC 地址", testsupport::DefaultMac(1)}}) {
      ASSERT_TRUE(OpenMenuByKey(d.window(), tree));
      EXPECT_EQ(MenuLabels(tree), items);
      ASSERT_TRUE(ActivateMenuItem(tree, copy.item)) << copy.item;
      gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      EXPECT_EQ(std::string(text != nullptr ? text : ""), copy.expected) << copy.item;
      g_free(text);
    }

    ASSERT_TRUE(OpenMenuByKey(d.window(), tree));
    ASSERT_TRUE(ActivateMenuItem(tree, "打开设备网页"));
    ASSERT_TRUE(WaitFor([&] { return !browser.Opened().empty(); }, kAdditionsPatience));
    EXPECT_EQ(browser.Opened(), "http://10.77.0.3/");

    ASSERT_TRUE(OpenMenuByKey(d.window(), tree));
    ASSERT_TRUE(ActivateMenuItem(tree, "读取配置"));
    ASSERT_TRUE(WaitFor([&] { return d.config_replies.size() == 1u; }, kAdditionsPatience));

    // The export asks where to save; answer with a file of our own.
    const std::string path = std::string(g_get_tmp_dir()) + "/torvexa-export-" + std::to_string(getpid()) + ".csv";
    guint answer = g_timeout_add(20, [](gpointer data) -> gboolean {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data) || !gtk_widget_get_mapped(GTK_WIDGET(item->data))) continue;
        gchar* folder = g_path_get_dirname(static_cast<const char*>(data));
        gchar* name = g_path_get_basename(static_cast<const char*>(data));
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(item->data), folder);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(item->data), name);
        g_free(folder);
        g_free(name);
        gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_ACCEPT);
      }
      g_list_free(toplevels);
      return G_SOURCE_CONTINUE;
    }, const_cast<char*>(path.c_str()));
    ASSERT_TRUE(OpenMenuByKey(d.window(), tree));
    ASSERT_TRUE(ActivateMenuItem(tree, "导出设备列表…"));
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(path).empty(); }, kAdditionsPatience));
    g_source_remove(answer);
    const std::string csv = ReadFile(path);
    unlink(path.c_str());
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBFmac,alias,ip,version\r\n", 0), 0u) << csv;
    EXPECT_NE(csv.find("02:77:00:00:00:01,\"一楼,门口\",10.77.0.2,2.3\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("02:77:00:00:00:02,\"一楼,门口-1\",10.77.0.3,2.3\r\n"), std::string::npos) << csv;
  });
}

TEST_F(WindowAdditionsTest, TheInterfaceBoxFollowsAddressesThatComeAndGo) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "pw", "--delay", "150"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, kAdditionsPatience));
    EXPECT_EQ(d.InterfaceItems(), std::vector<std::string>{"0. tvtool0 (IP: 10.77.0.1)"});

    // A file write runs meanwhile: the change must not disturb it.
    ASSERT_TRUE(d.StartSmallFileWrite(1, "pw", kAdditionsPatience));
    ASSERT_TRUE(bed.network().AddToolAddress("10.77.5.1/24")) << bed.network().error();
    ASSERT_TRUE(WaitFor([&] { return d.InterfaceItems().size() == 2; }, kAdditionsPatience));
    EXPECT_EQ(d.InterfaceItems(),
              (std::vector<std::string>{"0. tvtool0 (IP: 10.77.0.1)", "1. tvtool0 (IP: 10.77.5.1)"}));
    EXPECT_EQ(d.engine.current_interface(), 0);
    ASSERT_TRUE(WaitFor([&] { return d.ResultText() == "写入完成"; }, kAdditionsPatience)) << d.ResultText();
    EXPECT_EQ(d.Rows(), 1) << "the interface in use did not change, so neither did the table";

    std::string output;
    ASSERT_EQ(testsupport::RunProgram({"ip", "addr", "del", "10.77.5.1/24", "dev", "tvtool0"}, &output), 0) << output;
    ASSERT_TRUE(WaitFor([&] { return d.InterfaceItems().size() == 1; }, kAdditionsPatience));
    EXPECT_EQ(d.InterfaceItems(), std::vector<std::string>{"0. tvtool0 (IP: 10.77.0.1)"});

    // The interface in use goes away: the box falls back to what is left, and devices are looked for anew.
    ASSERT_EQ(testsupport::RunProgram({"ip", "addr", "del", "10.77.0.1/24", "dev", "tvtool0"}, &output), 0) << output;
    ASSERT_TRUE(WaitFor([&] { return d.InterfaceItems() == std::vector<std::string>{"无"}; }, kAdditionsPatience));
    EXPECT_EQ(d.Rows(), 0);
    ASSERT_EQ(testsupport::RunProgram({"ip", "addr", "add", "10.77.0.1/24", "dev", "tvtool0"}, &output), 0) << output;
    ASSERT_TRUE(WaitFor([&] { return d.InterfaceItems().size() == 1 && d.InterfaceItems()[0] != "无"; }, kAdditionsPatience));
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, kAdditionsPatience)) << "found again through the address that came back";
  });
}

}  // namespace
}  // namespace window_test
