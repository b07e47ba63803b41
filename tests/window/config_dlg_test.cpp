// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration window as the user first sees it: every control in its place, the defaults,
// the ways out, and the page file the window looks for at start-up; then the form against emulated
// devices: reading a device into it, writing it back, and showing an alias that is not text.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/page_file.h"
#include "tests/config/bundle_page.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/netns_guard.h"
#include "tests/support/test_network.h"
#include "tests/window/engine_dialog.h"
#include "tests/window/form_fixture.h"

namespace form_test {
namespace {

using test_support::WaitFor;

// A fresh working directory per test, so the page file of one test does not leak into the next.
class FormTest : public ::testing::Test {
 protected:
  // The order counts: InitGui runs before the dialog is made, and the scratch directory is entered
  // before it too, since "index.html" is a relative path. A test body may still write that file
  // before RunDialog, because the page is looked up when the dialog runs.
  void SetUp() override {
    InitGui();
    ASSERT_TRUE(scratch_.entered());
    dlg_ = std::make_unique<TestDlg>();
  }
  void TearDown() override { dlg_.reset(); }

  ScratchDir scratch_;
  std::unique_ptr<TestDlg> dlg_;
};

// Tells Find how to read a row's key. LABEL and TITLE are looked up the same way; TITLE just marks
// the label that belongs to the frame of the same step.
enum Kind { MEMBER, BUTTON, LABEL, FRAME, TITLE };

// One expected rectangle, measured relative to the surface. The step number appears in failure
// messages and may repeat, as it does for a frame and its title.
struct Placement {
  int step;
  Kind kind;
  const char* key;  // member name, button or label text, frame number
  int x, y, w, h;   // w, h < 0: position only
};

// Steps 1-39 of the form, in pixels on the surface. Buttons show the 3/2 scaling of their layout
// units; labels, group titles included, keep the natural height of their text.
const Placement kPlacements[] = {
    {1, MEMBER, "device_list", 10, 10, 390, 376},
    {3, LABEL, "搜索网卡：", 10, 402, -1, -1},
    {4, MEMBER, "interface_combo", 82, 402, 300, 28},
    {5, BUTTON, "刷新", 10, 468, 75, 26},
    {6, BUTTON, "退出", 105, 468, 75, 26},
    {7, LABEL, "密码：", 243, 474, -1, -1},
    {8, MEMBER, "password_entry", 286, 471, 118, 24},
    {9, LABEL, "操作结果：", 421, 474, -1, -1},
    {10, MEMBER, "result_entry", 492, 469, 156, 24},
    {11, FRAME, "0", 405, 10, 264, 288},
    {11, TITLE, "基本配置", 415, 2, -1, -1},
    {12, LABEL, "别名：", 421, 33, -1, -1},
    {13, MEMBER, "alias_entry", 492, 30, 156, 24},
    {14, LABEL, "设备IP：", 421, 60, -1, -1},
    {15, MEMBER, "device_ip_ctrl", 492, 58, 156, 26},
    {16, LABEL, "服务端口：", 421, 88, -1, -1},
    {17, MEMBER, "port_entry", 492, 88, 96, 24},
    {18, LABEL, "子网掩码：", 421, 117, -1, -1},
    {19, MEMBER, "netmask_ctrl", 492, 115, 156, 26},
    {20, LABEL, "网关：", 421, 148, -1, -1},
    {21, MEMBER, "gateway_ctrl", 492, 147, 156, 26},
    {22, LABEL, "工作模式：", 421, 178, -1, -1},
    {23, MEMBER, "work_mode_combo", 492, 178, 96, 28},
    {24, LABEL, "目标IP：", 421, 207, -1, -1},
    {25, MEMBER, "target_ip_ctrl", 492, 205, 156, 26},
    {26, LABEL, "目标端口：", 421, 238, -1, -1},
    {27, MEMBER, "target_port_entry", 492, 238, 96, 24},
    {28, BUTTON, "写入配置", 421, 267, 63, 26},
    {29, BUTTON, "重启设备", 492, 267, 63, 26},
    {30, BUTTON, "擦除固件", 562, 267, 63, 26},
    {31, FRAME, "1", 405, 307, 264, 138},
    {31, TITLE, "其他配置", 415, 299, -1, -1},
    {32, MEMBER, "uri_entry", 492, 333, 156, 24},
    {33, BUTTON, "写入URI", 421, 331, 63, 26},
    {34, BUTTON, "写入文件", 421, 360, 63, 26},
    {35, MEMBER, "page_path_entry", 492, 360, 156, 24},
    {36, BUTTON, "设置密码", 421, 387, 63, 26},
    {37, MEMBER, "new_password_entry", 492, 388, 156, 24},
    {38, MEMBER, "confirm_entry", 492, 411, 156, 24},
    {39, LABEL, "（再次输入）", 421, 414, -1, -1},
};

// Maps a name from kPlacements to the widget whose rectangle is measured. For composite controls
// that is the outer widget (m_scrolled, m_box), not the tree or the octet entries inside it. A
// name without a branch here gives nullptr, so a new MEMBER row needs a line here as well or its
// step fails.
GtkWidget* Member(TestDlg& dlg, const std::string& name) {
  if (name == "device_list") return dlg.device_list.m_scrolled;
  if (name == "interface_combo") return dlg.interface_combo;
  if (name == "password_entry") return dlg.password_entry;
  if (name == "result_entry") return dlg.result_entry;
  if (name == "alias_entry") return dlg.alias_entry;
  if (name == "device_ip_ctrl") return dlg.device_ip_ctrl.m_box;
  if (name == "port_entry") return dlg.port_entry;
  if (name == "netmask_ctrl") return dlg.netmask_ctrl.m_box;
  if (name == "gateway_ctrl") return dlg.gateway_ctrl.m_box;
  if (name == "work_mode_combo") return dlg.work_mode_combo;
  if (name == "target_ip_ctrl") return dlg.target_ip_ctrl.m_box;
  if (name == "target_port_entry") return dlg.target_port_entry;
  if (name == "uri_entry") return dlg.uri_entry;
  if (name == "page_path_entry") return dlg.page_path_entry;
  if (name == "new_password_entry") return dlg.new_password_entry;
  if (name == "confirm_entry") return dlg.confirm_entry;
  return nullptr;
}

// The group-box frames, in the order they were put on the surface.
std::vector<GtkWidget*> Frames(GtkWidget* surface) {
  std::vector<GtkWidget*> frames;
  // The list itself is ours to free, but the widgets in it stay owned by the surface, so the
  // returned pointers are valid only while the surface lives.
  GList* children = gtk_container_get_children(GTK_CONTAINER(surface));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* child = GTK_WIDGET(l->data);
    // The style class is what tells a frame from the other children. The FRAME keys "0" and "1"
    // are positions among these matches, so the order in which frames are added matters.
    if (gtk_style_context_has_class(gtk_widget_get_style_context(child), "group-box")) frames.push_back(child);
  }
  g_list_free(children);
  return frames;
}

GtkWidget* Find(TestDlg& dlg, const Placement& p) {
  switch (p.kind) {
    case MEMBER: return Member(dlg, p.key);
    case BUTTON: return FindButton(dlg.surface(), p.key);
    case LABEL:
    case TITLE: return FindLabel(dlg.surface(), p.key);
    case FRAME: {
      std::vector<GtkWidget*> frames = Frames(dlg.surface());
      size_t index = static_cast<size_t>(std::atoi(p.key));
      // With the two frames of the form, "0" and "1" are in range; an index past the end becomes
      // nullptr and is reported by the caller rather than read out of bounds.
      return index < frames.size() ? frames[index] : nullptr;
    }
  }
  return nullptr;
}

// Looks up each row of kPlacements in the running dialog. The ASSERT on a missing widget leaves
// the lambda, so later rows and the child count go unchecked, while a wrong coordinate is an
// EXPECT and lets the remaining rows report too.
TEST_F(FormTest, EveryControlStandsAtItsRectangle) {
  RunDialog(*dlg_, [](TestDlg& dlg) {
    for (const Placement& p : kPlacements) {
      SCOPED_TRACE(testing::Message() << "step " << p.step << " " << p.key);
      GtkWidget* widget = Find(dlg, p);
      ASSERT_NE(widget, nullptr);
      EXPECT_TRUE(gtk_widget_get_visible(widget));
      Rect r = RectOn(widget, dlg.surface());
      EXPECT_EQ(r.x, p.x);
      EXPECT_EQ(r.y, p.y);
      // Labels carry -1 for width and height, because their size follows the font; their position
      // is still compared exactly.
      if (p.w >= 0) {
        EXPECT_EQ(r.w, p.w);
      }
      if (p.h >= 0) {
        EXPECT_EQ(r.h, p.h);
      }
    }
    // Nothing else stands on the surface: 39 steps, two of them with a title label as well.
    GList* children = gtk_container_get_children(GTK_CONTAINER(dlg.surface()));
    // The table has 40 rows: step 2 has none, and steps 11 and 31 give a frame and a title each. A
    // control added to the form needs a new row there and a higher number here.
    EXPECT_EQ(g_list_length(children), 40u);
    g_list_free(children);
    EXPECT_EQ(RectOn(dlg.surface(), dlg.surface()).w, 683);
    EXPECT_EQ(RectOn(dlg.surface(), dlg.surface()).h, 501);
  });
}

TEST_F(FormTest, WindowIsNamedAndSearchesAsTheProduct) {
  RunDialog(*dlg_, [](TestDlg& dlg) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dlg.window())), "torvexa_id_reader");
  });
  // 17 characters followed by five zero bytes. The comparison covers all 22, so anything left over
  // in the padding would fail. The engine can be read after RunDialog because it belongs to dlg_,
  // which lives until TearDown.
  const uint8_t expected[22] = {'T', 'O', 'R', 'V', 'E', 'X', 'A', '_', 'I', 'D', '_',
                                'R', 'E', 'A', 'D', 'E', 'R', 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(dlg_->engine.product_id(), expected, sizeof expected));
}

TEST_F(FormTest, DeviceTableHasItsOwnColumnWidths) {
  RunDialog(*dlg_, [](TestDlg& dlg) {
    GtkTreeView* tree = GTK_TREE_VIEW(dlg.device_list.m_tree);
    // An ASSERT, since the loop below fetches four columns by index and would otherwise work on a
    // null column.
    ASSERT_EQ(gtk_tree_view_get_n_columns(tree), 4u);
    const char* titles[] = {"别名", "IP", "MAC", "版本"};
    // These add up to 375 pixels in a table that is 390 wide, which is why there is room left over
    // for the last column to take.
    const int widths[] = {125, 85, 120, 45};
    for (int i = 0; i < 4; ++i) {
      GtkTreeViewColumn* column = gtk_tree_view_get_column(tree, i);
      EXPECT_STREQ(gtk_tree_view_column_get_title(column), titles[i]);
      EXPECT_EQ(gtk_tree_view_column_get_sizing(column), GTK_TREE_VIEW_COLUMN_FIXED);
      EXPECT_EQ(gtk_tree_view_column_get_fixed_width(column), widths[i]) << titles[i];
      // The last column also takes whatever room the table has left.
      if (i < 3) {
        EXPECT_EQ(gtk_tree_view_column_get_width(column), widths[i]) << titles[i];
      }
    }
  });
}

// Checks the form before anything is read from a device. DefaultFormFillsTheKnownBlock relies on
// the same values in binary, so a changed default has to be changed in both tests.
TEST_F(FormTest, DefaultsAreFilledIn) {
  RunDialog(*dlg_, [](TestDlg& dlg) {
    EXPECT_EQ(Text(dlg.alias_entry), "USB-TO-ETHNET");
    EXPECT_EQ(Address(dlg.device_ip_ctrl), "192.168.1.10");
    EXPECT_EQ(Text(dlg.port_entry), "80");
    EXPECT_EQ(Address(dlg.netmask_ctrl), "255.255.255.0");
    EXPECT_EQ(Address(dlg.gateway_ctrl), "192.168.1.1");
    EXPECT_EQ(Address(dlg.target_ip_ctrl), "192.168.1.5");
    EXPECT_EQ(Text(dlg.target_port_entry), "1001");
    EXPECT_EQ(Text(dlg.uri_entry), "/api/ReadIdCard");
    EXPECT_EQ(Text(dlg.password_entry), "");
    EXPECT_EQ(Text(dlg.new_password_entry), "");
    EXPECT_EQ(Text(dlg.confirm_entry), "");
    EXPECT_EQ(Text(dlg.result_entry), "");

    GtkComboBox* mode = GTK_COMBO_BOX(dlg.work_mode_combo);
    EXPECT_EQ(ui::ComboGetCurSel(dlg.work_mode_combo), 1);
    // The combo box returns a newly allocated string, so it is freed here and again on each pass
    // of the loop below.
    gchar* shown = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(mode));
    EXPECT_STREQ(shown, "TCP 客户端");
    g_free(shown);
    // The order is part of the device format: the selected index is what FillConfigBlock puts into
    // byte 21, so swapping two items would change the mode written under the same text.
    const char* items[] = {"TCP 服务器", "TCP 客户端", "HTTP 服务器", "HTTP 客户端"};
    GtkTreeModel* model = gtk_combo_box_get_model(mode);
    ASSERT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 4);
    for (int i = 0; i < 4; ++i) {
      // Selecting each item in turn is how its text is read. The loop leaves the last item active,
      // so checks of the default mode must come before it.
      gtk_combo_box_set_active(mode, i);
      gchar* item = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(mode));
      EXPECT_STREQ(item, items[i]);
      g_free(item);
    }

    // The passwords are hidden behind "*".
    for (GtkWidget* entry : {dlg.password_entry, dlg.new_password_entry, dlg.confirm_entry}) {
      EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry)));
      EXPECT_EQ(gtk_entry_get_invisible_char(GTK_ENTRY(entry)), static_cast<gunichar>('*'));
    }
  });
}

// The page path is tested for both properties, since an entry that is not editable can still take
// the focus. The alias entry serves as the contrast: it shows that the editable check can also
// come out true.
TEST_F(FormTest, PagePathCanNeitherBeEditedNorFocused) {
  RunDialog(*dlg_, [](TestDlg& dlg) {
    EXPECT_EQ(Text(dlg.page_path_entry), "index.html");
    EXPECT_FALSE(gtk_editable_get_editable(GTK_EDITABLE(dlg.page_path_entry)));
    EXPECT_FALSE(gtk_widget_get_can_focus(dlg.page_path_entry));
    EXPECT_FALSE(gtk_widget_get_can_focus(dlg.result_entry));
    EXPECT_TRUE(gtk_editable_get_editable(GTK_EDITABLE(dlg.alias_entry)));
  });
}

// Whether a "changed" emission on the interface box reaches any handler of ours.
bool ChangedIsBound(gpointer combo) {
  // The last argument, FALSE, leaves blocked handlers out, so a handler that is connected but
  // blocked does not count as bound.
  return g_signal_has_handler_pending(combo, g_signal_lookup("changed", GTK_TYPE_COMBO_BOX), 0, FALSE);
}

// State shared with the emission hook. It holds the dialog and not the combo box, because the
// probe is set up before RunDialog and the hook has to look up interface_combo afresh at each
// emission.
struct ChangedProbe {
  TestDlg* dlg;
  std::vector<bool> bound_at_emission;
};

// An emission hook sees the signal from all combo boxes, the work mode box included, so the
// emitting object in values[0] is compared with the interface box. The null check covers emissions
// that come before that box exists.
gboolean OnAnyComboChanged(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer data) {
  auto* probe = static_cast<ChangedProbe*>(data);
  if (n_values > 0 && probe->dlg->interface_combo != nullptr &&
      g_value_get_object(&values[0]) == G_OBJECT(probe->dlg->interface_combo)) {
    probe->bound_at_emission.push_back(ChangedIsBound(probe->dlg->interface_combo));
  }
  // TRUE keeps the hook installed. FALSE would remove it after the first emission, and the test's
  // own change would go unrecorded.
  return TRUE;
}

// Records, at each change of the interface box, whether a handler was connected at that moment.
// The first record belongs to start-up and the last to the change made in the body.
TEST_F(FormTest, FirstInterfaceIsChosenWithoutRunningTheChangeHandler) {
  // A signal is registered when its class is initialised, so the class is referenced once to make
  // the lookup on the next line work even if no combo box has been created yet.
  g_type_class_unref(g_type_class_ref(GTK_TYPE_COMBO_BOX));
  guint changed = g_signal_lookup("changed", GTK_TYPE_COMBO_BOX);
  ChangedProbe probe{dlg_.get(), {}};
  gulong hook = g_signal_add_emission_hook(changed, 0, OnAnyComboChanged, &probe, nullptr);
  RunDialog(*dlg_, [&](TestDlg& dlg) {
    EXPECT_EQ(ui::ComboGetCurSel(dlg.interface_combo), 0);
    // Bound now: with nothing chosen, the handler puts the first interface back.
    ui::ComboSetCurSel(dlg.interface_combo, -1);
    EXPECT_EQ(ui::ComboGetCurSel(dlg.interface_combo), 0);
  });
  // The hook holds a pointer to the local probe, so it must be removed before the function
  // returns; otherwise a later combo box change would write through a dangling pointer.
  g_signal_remove_emission_hook(changed, hook);
  // At least two, not exactly two: choosing -1 is one change and the handler's return to item 0 is
  // another. The check also guards front() and back() below, which need a non-empty vector.
  ASSERT_GE(probe.bound_at_emission.size(), 2u) << "start-up choice and the test's change";
  // The start-up choice came before OnInterfaceChanged was connected; the test's change after.
  EXPECT_FALSE(probe.bound_at_emission.front());
  EXPECT_TRUE(probe.bound_at_emission.back());
}

// Feeds odd text through FillConfigBlock. Octets are limited to 0-255: "300" gives 255, "-5" and
// "" give 0, and "7x" gives 7 from its leading digits. Ports are not limited this way but keep
// their low 16 bits.
TEST_F(FormTest, AddressOctetsAreClampedOnTheWayToTheDevice) {
  RunDialog(*dlg_, [](TestDlg& dlg) {
    gtk_entry_set_text(GTK_ENTRY(dlg.device_ip_ctrl.m_octet[0]), "300");
    gtk_entry_set_text(GTK_ENTRY(dlg.device_ip_ctrl.m_octet[1]), "-5");
    gtk_entry_set_text(GTK_ENTRY(dlg.device_ip_ctrl.m_octet[2]), "");
    gtk_entry_set_text(GTK_ENTRY(dlg.device_ip_ctrl.m_octet[3]), "7x");
    gtk_entry_set_text(GTK_ENTRY(dlg.port_entry), "70000");
    gtk_entry_set_text(GTK_ENTRY(dlg.target_port_entry), "");
    ui::ComboSetCurSel(dlg.work_mode_combo, 3);

    uint8_t data[256] = {};
    EXPECT_EQ(dlg.FillConfigBlock(data), 0);
    const uint8_t device_ip[4] = {255, 0, 0, 7};
    EXPECT_EQ(0, std::memcmp(data + 22, device_ip, 4));
    EXPECT_EQ(data[21], 3);
    // 70000 is 0x11170; its low 16 bits are 0x1170, stored low byte first as 0x70, 0x11. An empty
    // target port becomes 0 in bytes 40 and 41.
    EXPECT_EQ(data[34], 0x70);
    EXPECT_EQ(data[35], 0x11);
    EXPECT_EQ(data[40], 0);
    EXPECT_EQ(data[41], 0);
  });
}

TEST_F(FormTest, DefaultFormFillsTheKnownBlock) {
  RunDialog(*dlg_, [](TestDlg& dlg) {
    uint8_t data[256] = {};
    dlg.FillConfigBlock(data);
    uint8_t expected[256] = {};
    std::memcpy(expected, "USB-TO-ETHNET", 13);
    // Bytes 21 to 41 of the block: mode 1, device address, netmask, gateway, port 80 as 0x50 0x00,
    // target address, and target port 1001 (0x03E9) as 0xE9 0x03. Addresses go in reading order,
    // ports low byte first.
    const uint8_t tail[] = {0x01, 0xC0, 0xA8, 0x01, 0x0A, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8,
                            0x01, 0x01, 0x50, 0x00, 0xC0, 0xA8, 0x01, 0x05, 0xE9, 0x03};
    std::memcpy(expected + 21, tail, sizeof tail);
    // Compares all 256 bytes, so the rest of the alias field (13 to 20) and everything after byte
    // 41 must still be zero.
    EXPECT_EQ(0, std::memcmp(data, expected, sizeof expected));
  });
}

// Calls OnConfigReply directly with no row selected. Filling the whole block with 0x11 means that
// any field taken over would differ visibly from the defaults.
TEST_F(FormTest, ConfigReplyWithoutASelectedRowIsIgnored) {
  RunDialog(*dlg_, [](TestDlg& dlg) {
    EngineEvent reply;
    reply.kind = EngineEventKind::COMMAND_DONE;
    reply.outcome = CommandOutcome::CONFIG_RECEIVED;
    std::memset(reply.config, 0x11, sizeof reply.config);
    dlg.OnConfigReply(reply);
    EXPECT_EQ(Text(dlg.alias_entry), "USB-TO-ETHNET");
    EXPECT_EQ(Address(dlg.device_ip_ctrl), "192.168.1.10");
    // Byte 20 is the last one before the work mode, at the end of the alias field, where a handler
    // that terminates the text in place would write.
    EXPECT_EQ(reply.config[20], 0x11) << "an ignored reply is not touched either";
  });
}

// Call this after RunDialog has returned. The result alone does not prove that OnCancel ran, since
// CloseButtonEndsWithoutCancel gets IDCANCEL too; the call count and the engine state do.
void ExpectEndedByCancel(TestDlg& dlg, int result) {
  EXPECT_EQ(result, ui::IDCANCEL);
  EXPECT_EQ(dlg.cancel_calls, 1);
  // OnCancel stopped the receiver thread before the dialog object goes away.
  EXPECT_EQ(dlg.engine.worker_state(), WORKER_STOPPED);
  EXPECT_FALSE(dlg.engine.receiver_started());
}

TEST_F(FormTest, ExitButtonCancelsTheDialog) {
  int result = RunDialog(*dlg_, [](TestDlg& dlg) {
    GtkWidget* exit_button = FindButton(dlg.surface(), "退出");
    ASSERT_NE(exit_button, nullptr);
    gtk_button_clicked(GTK_BUTTON(exit_button));
    // Waiting inside the body makes sure that the click itself closes the dialog before the body
    // ends.
    EXPECT_TRUE(WaitFor([&] { return dlg.closing(); }));
  });
  ExpectEndedByCancel(*dlg_, result);
}

TEST_F(FormTest, EscapeCancelsTheDialogLikeTheExitButton) {
  int result = RunDialog(*dlg_, [](TestDlg& dlg) {
    test_support::PutKeyPress(dlg.window(), GDK_KEY_Escape);
    EXPECT_TRUE(WaitFor([&] { return dlg.closing(); }));
  });
  ExpectEndedByCancel(*dlg_, result);
}

// Closing through the window manager gives the same result code but goes past OnCancel, so the
// call count stays 0 and the receiver is still running when RunDialog returns.
TEST_F(FormTest, CloseButtonEndsWithoutCancel) {
  int result = RunDialog(*dlg_, [](TestDlg& dlg) {
    // What the window manager sends when its close button is pressed.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // gdk_event_free releases the event's window, so the event needs a reference of its own;
    // without it the window would lose one that belongs to someone else.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dlg.window())));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
    // Turned off because the test expects cancel_calls to stay 0, and a cancel after the body
    // would be counted there.
    dlg.cancel_after_body = false;
  });
  EXPECT_EQ(result, ui::IDCANCEL);
  EXPECT_EQ(dlg_->cancel_calls, 0);
  EXPECT_TRUE(dlg_->engine.receiver_started()) << "the destructor joins the receiver instead";
}

// Reads the whole file by length, so zero bytes inside it are kept. A failed read gives a marker
// text instead of an empty string, so a missing file cannot be mistaken for an empty one.
std::string FileContents(const char* path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path, &contents, &length, nullptr)) return "<unreadable>";
  std::string text(contents, length);
  g_free(contents);
  return text;
}

// Both copies are checked: the file written to the working directory and the page held in memory.
// The ASSERT on the bundle comes first because an empty bundle would make the comparisons
// meaningless.
TEST_F(FormTest, StartingWithoutAPageFileCreatesIt) {
  std::string bundle = page_test::BundlePage();
  ASSERT_FALSE(bundle.empty());
  RunDialog(*dlg_, [&](TestDlg& dlg) {
    EXPECT_EQ(FileContents("index.html"), bundle);
    ASSERT_NE(dlg.page_data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dlg.page_data), dlg.page_size), bundle);
  });
}

TEST_F(FormTest, StartingWithAPageFileReadsIt) {
  // Written after SetUp has built the dialog but before it runs, so the text can only be picked up
  // at start-up. The check after the run shows that the user's file was not replaced by the
  // bundled page.
  ASSERT_TRUE(g_file_set_contents("index.html", "<b>mine</b>", -1, nullptr));
  RunDialog(*dlg_, [](TestDlg& dlg) {
    ASSERT_NE(dlg.page_data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dlg.page_data), dlg.page_size), "<b>mine</b>");
  });
  EXPECT_EQ(FileContents("index.html"), "<b>mine</b>");
}

// What a file write would send: the image prepared the way "写入文件" prepares it; *directory: the
// start blocks of files 0 and 1 its directory names.
std::string BuildPageBlocks(TestDlg& dlg, int* result, int directory[2] = nullptr) {
  const FlashImage& image = dlg.NewFileImage();
  uint32_t cursor = FIRST_FILE_OFFSET;
  *result = dlg.BuildFileImage(cursor);
  if (directory != nullptr) {
    directory[0] = image.image().bytes[0x1F00];
    directory[1] = image.image().bytes[0x1F04];
  }
  return std::string(reinterpret_cast<const char*>(image.image().bytes + FIRST_FILE_OFFSET));
}

TEST_F(FormTest, EditsToThePageReachTheNextWrite) {
  RunDialog(*dlg_, [](TestDlg& dlg) {
    int result = -1;
    ASSERT_TRUE(g_file_set_contents("index.html", "<p>first</p>", -1, nullptr));
    EXPECT_EQ(BuildPageBlocks(dlg, &result), "<p>first</p>");
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(g_file_set_contents("index.html", "<p>second</p>", -1, nullptr));
    int directory[2] = {};
    EXPECT_EQ(BuildPageBlocks(dlg, &result, directory), "<p>second</p>");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dlg.page_size, 13u);
    // Page and catalogue both placed: the directory names blocks 32 and 33.
    EXPECT_EQ(directory[0], 32);
    EXPECT_EQ(directory[1], 33);
  });
}

}  // namespace
}  // namespace form_test

// The form against emulated devices on a private test network: reading a device's configuration
// into the form, writing the form back, and writing the page file into a device's flash.
namespace form_test {
namespace {

using test_support::WaitFor;
using testsupport::EmulatorLogEntry;

// Limit for waits on a device's answer, in milliseconds. The page writes use 30000 instead.
constexpr int kDeviceWaitMs = 10000;

// Runs the dialog against two emulated devices. Emulator indices 0 and 1 go with the last MAC
// bytes 0x01 and 0x02, while table rows follow the order of answers, so a row is looked up with
// RowOf and not assumed equal to the index.
class FormDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGui();
    // Checked before any device or dialog is started, so a run outside the private network stops
    // before it sends anything.
    ASSERT_TRUE(testsupport::InPrivateNetworkNamespace());
    ASSERT_TRUE(bed_.Start({"--devices", "2", "--password", "secret"})) << bed_.error();
    ASSERT_TRUE(scratch_.entered());
    dlg_ = std::make_unique<TestDlg>();
  }
  void TearDown() override { dlg_.reset(); }

  // Runs the dialog with the device password typed in and both devices listed before body.
  void RunWithDevices(std::function<void(TestDlg&)> body) {
    // The ASSERT leaves the lambda before body is called, so when the devices do not appear the
    // test reports that one failure and not a string of later ones.
    RunDialog(*dlg_, [&](TestDlg& dlg) {
      gtk_entry_set_text(GTK_ENTRY(dlg.password_entry), "secret");
      ASSERT_TRUE(WaitFor([&] { return dlg.engine.device_count() == 2; }, kDeviceWaitMs)) << "devices never listed";
      body(dlg);
    });
  }

  // Number of emulator log lines with this outcome for this device.
  size_t Count(const std::string& outcome, int device) {
    // Counts over the whole log since the bed started, so the numbers add up: a test that waits
    // for its second write must ask for 2, not 1.
    size_t n = 0;
    for (const EmulatorLogEntry& e : bed_.emulator().Log()) {
      if (e.outcome == outcome && e.device == device) ++n;
    }
    return n;
  }

  // Waits, running the window, until the emulator has logged `count` lines of that outcome.
  bool WaitForOutcome(const std::string& outcome, int device, size_t count) {
    return WaitFor([&] { return Count(outcome, device) >= count; }, kDeviceWaitMs);
  }

  testsupport::DeviceTestBed bed_;
  ScratchDir scratch_;
  std::unique_ptr<TestDlg> dlg_;
};

// Selecting a row does not read the device, so tests that write use this and keep the values typed
// into the form.
void SelectRow(TestDlg& dlg, int row) {
  GtkTreeView* tree = GTK_TREE_VIEW(dlg.device_list.m_tree);
  GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(tree), path);
  gtk_tree_path_free(path);
}

// What a double click on a row does: select it, then activate it.
void ActivateRow(TestDlg& dlg, int row) {
  // The selection has to come first: a configuration reply is dropped when no row is selected or
  // when it comes from a device other than the selected one.
  SelectRow(dlg, row);
  GtkTreeView* tree = GTK_TREE_VIEW(dlg.device_list.m_tree);
  GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
  gtk_tree_view_row_activated(tree, path, gtk_tree_view_get_column(tree, 0));
  gtk_tree_path_free(path);
}

// The ASSERT returns from this helper only. The calling test carries on after a missing button and
// then also fails at its next wait.
void Click(TestDlg& dlg, const char* label) {
  GtkWidget* button = FindButton(dlg.surface(), label);
  ASSERT_NE(button, nullptr) << label;
  gtk_button_clicked(GTK_BUTTON(button));
}

// Row index of the emulated device with this last MAC byte (rows follow the order of answers).
int RowOf(TestDlg& dlg, uint8_t last_mac_byte) {
  for (int i = 0; i < dlg.engine.device_count(); ++i) {
    if (dlg.engine.device(i).mac[5] == last_mac_byte) return i;
  }
  return -1;
}

TEST_F(FormDeviceTest, ActivatingARowReadsTheDeviceIntoTheForm) {
  RunWithDevices([&](TestDlg& dlg) {
    int row = RowOf(dlg, 0x01);
    ASSERT_GE(row, 0);
    ActivateRow(dlg, row);
    // The form starts with the alias "USB-TO-ETHNET", so this text shows that the reply has
    // arrived, and the fields after it are compared without further waiting.
    ASSERT_TRUE(WaitFor([&] { return Text(dlg.alias_entry) == "读卡器"; }, kDeviceWaitMs))
        << "alias shown: " << Text(dlg.alias_entry);
    EXPECT_EQ(Address(dlg.device_ip_ctrl), "10.77.0.2");
    EXPECT_EQ(Text(dlg.port_entry), "80");
    EXPECT_EQ(Address(dlg.netmask_ctrl), "255.255.255.0");
    EXPECT_EQ(Address(dlg.gateway_ctrl), "10.77.0.1");
    EXPECT_EQ(ui::ComboGetCurSel(dlg.work_mode_combo), 0);
    EXPECT_EQ(Address(dlg.target_ip_ctrl), "0.0.0.0");
    EXPECT_EQ(Text(dlg.target_port_entry), "0");
    // Waited for separately, since the result text need not appear in the same moment as the
    // fields.
    EXPECT_TRUE(WaitFor([&] { return Text(dlg.result_entry) == "操作成功"; }, kDeviceWaitMs));
  });
}

// Fills the form by hand, writes it to the second device and compares the stored block whole, so
// unused bytes must arrive as zero too.
TEST_F(FormDeviceTest, WriteConfigSendsTheFormByteForByte) {
  RunWithDevices([&](TestDlg& dlg) {
    int row = RowOf(dlg, 0x02);  // the second device, so the row is not simply the first
    ASSERT_GE(row, 0);
    SelectRow(dlg, row);
    gtk_entry_set_text(GTK_ENTRY(dlg.alias_entry), "门禁-A");
    dlg.device_ip_ctrl.SetAddress(10, 77, 0, 9);
    gtk_entry_set_text(GTK_ENTRY(dlg.port_entry), "8080");
    dlg.netmask_ctrl.SetAddress(255, 255, 0, 0);
    dlg.gateway_ctrl.SetAddress(10, 77, 0, 254);
    ui::ComboSetCurSel(dlg.work_mode_combo, 2);
    dlg.target_ip_ctrl.SetAddress(10, 77, 0, 100);
    gtk_entry_set_text(GTK_ENTRY(dlg.target_port_entry), "70000");
    Click(dlg, "写入配置");
    ASSERT_TRUE(WaitForOutcome("config-written", 1, 1));
    EXPECT_TRUE(WaitFor([&] { return Text(dlg.result_entry) == "操作成功"; }, kDeviceWaitMs));

    std::vector<uint8_t> expected(256, 0);
    const uint8_t alias[] = {0xC3, 0xC5, 0xBD, 0xFB, '-', 'A'};  // "门禁-A" in GB18030
    std::memcpy(expected.data(), alias, sizeof alias);
    // From byte 21: mode 2, the three addresses set above, port 8080 (0x1F90) as 0x90 0x1F, the
    // target address, and 70000 cut to 0x1170 as 0x70 0x11.
    const uint8_t fields[] = {0x02, 10,   77,   0, 9,  255, 255, 0, 0,    10, 77,
                              0,    254,  0x90, 0x1F, 10, 77, 0,   100, 0x70, 0x11};
    std::memcpy(expected.data() + 21, fields, sizeof fields);
    EXPECT_EQ(bed_.emulator().ReadState(1).config, expected);
    EXPECT_EQ(Count("config-written", 0), 0u) << "the other device got nothing";
  });
}

TEST_F(FormDeviceTest, UnknownWorkModeShowsNoItemAndIsWrittenBackAsFF) {
  RunWithDevices([&](TestDlg& dlg) {
    int row = RowOf(dlg, 0x01);
    ASSERT_GE(row, 0);
    // Give the device a work mode the box does not list, through the engine's own command path.
    uint8_t block[256] = {};
    std::memcpy(block, "odd", 3);
    // The box has items 0 to 3, so 7 has no entry to show.
    block[21] = 7;
    // This command does not go through a button, so the typed password is loaded by hand before
    // sending.
    dlg.LoadPassword();
    ASSERT_TRUE(dlg.SendToDevice(row, DeviceRequest::WriteConfig(block)));
    ASSERT_TRUE(WaitForOutcome("config-written", 0, 1));

    ActivateRow(dlg, row);
    ASSERT_TRUE(WaitFor([&] { return Text(dlg.alias_entry) == "odd"; }, kDeviceWaitMs));
    EXPECT_EQ(ui::ComboGetCurSel(dlg.work_mode_combo), -1);

    Click(dlg, "写入配置");
    ASSERT_TRUE(WaitForOutcome("config-written", 0, 2));
    std::vector<uint8_t> config = bed_.emulator().ReadState(0).config;
    ASSERT_EQ(config.size(), 256u);
    // Having nothing selected is index -1, which becomes 0xFF when stored in one byte. The
    // device's original 7 is therefore not kept.
    EXPECT_EQ(config[21], 0xFF);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.data())), "odd");
  });
}

// Selects one device and reads the other. Alias and port are set to values that neither the
// defaults nor the device would supply, so an overwritten form is easy to tell.
TEST_F(FormDeviceTest, ReplyFromAnotherDeviceLeavesTheFormAlone) {
  RunWithDevices([&](TestDlg& dlg) {
    int selected = RowOf(dlg, 0x01);
    int other = RowOf(dlg, 0x02);
    ASSERT_GE(selected, 0);
    ASSERT_GE(other, 0);
    SelectRow(dlg, selected);
    gtk_entry_set_text(GTK_ENTRY(dlg.alias_entry), "untouched");
    gtk_entry_set_text(GTK_ENTRY(dlg.port_entry), "1234");

    // A read addressed to the other device: the engine accepts the reply (it is the target) and
    // shows its outcome, but the form belongs to the selected row.
    dlg.LoadPassword();
    // Emptied first, so the success text awaited below must come from this read. Once it appears
    // the reply has been handled, and the unchanged fields are meaningful.
    ui::SetWindowText(dlg.result_entry, "");
    ASSERT_TRUE(dlg.SendToDevice(other, DeviceRequest::ReadConfig()));
    ASSERT_TRUE(WaitForOutcome("config-read", 1, 1));
    ASSERT_TRUE(WaitFor([&] { return Text(dlg.result_entry) == "操作成功"; }, kDeviceWaitMs));
    EXPECT_EQ(Text(dlg.alias_entry), "untouched");
    EXPECT_EQ(Text(dlg.port_entry), "1234");
    EXPECT_EQ(Address(dlg.device_ip_ctrl), "192.168.1.10");
    EXPECT_EQ(ui::ComboGetCurSel(dlg.work_mode_combo), 1);
  });
}

TEST_F(FormDeviceTest, WriteUriSendsTheEntryInDeviceEncoding) {
  RunWithDevices([&](TestDlg& dlg) {
    int row = RowOf(dlg, 0x01);
    ASSERT_GE(row, 0);
    SelectRow(dlg, row);
    Click(dlg, "写入URI");
    ASSERT_TRUE(WaitForOutcome("uri-written", 0, 1));
    std::vector<uint8_t> expected(256, 0);
    std::memcpy(expected.data(), "/api/ReadIdCard", 15);
    EXPECT_EQ(bed_.emulator().ReadState(0).uri, expected);

    // Longer than a block: cut after 255 bytes, so the block still ends in zero.
    gtk_entry_set_text(GTK_ENTRY(dlg.uri_entry), ("/读卡/" + std::string(300, 'u')).c_str());
    Click(dlg, "写入URI");
    ASSERT_TRUE(WaitForOutcome("uri-written", 0, 2));
    const uint8_t head[] = {'/', 0xB6, 0xC1, 0xBF, 0xA8, '/'};  // "/读卡/" in GB18030
    std::fill(expected.begin(), expected.end(), 'u');
    std::memcpy(expected.data(), head, sizeof head);
    expected[255] = 0;
    EXPECT_EQ(bed_.emulator().ReadState(0).uri, expected);
  });
}

// Waits, running the window, until the emulator has taken one more of the window's searches: it
// handles datagrams in order, so whatever the window sent before is in its log by then.
void WaitForLogToCatchUp(testsupport::DeviceTestBed& bed, TestDlg& dlg) {
  const auto searches = [&] {
    std::size_t n = 0;
    for (const EmulatorLogEntry& e : bed.emulator().Log()) n += e.cmd == CMD_SEARCH ? 1 : 0;
    return n;
  };
  const std::size_t before = searches();
  dlg.engine.Search();
  ASSERT_TRUE(WaitFor([&] { return searches() > before; }, kDeviceWaitMs));
}

// The form knows whose configuration it holds. Written to another device, or with an address
// another device reports, it asks first; "取消" sends nothing, "确定" writes.
TEST_F(FormDeviceTest, TheFormAsksBeforeItGoesToAnotherDeviceOrToAnAddressInUseAndCancelSendsNothing) {
  const std::string another_device =
      "表单中是 “读卡器”（02:77:00:00:00:01） 的配置，选中的设备是 “读卡器-1”（02:77:00:00:00:02）。\n"
      "仍要把它写入 “读卡器-1”（02:77:00:00:00:02） 吗？";
  const std::string address_taken =
      "写入 “读卡器-1”（02:77:00:00:00:02） 之前：\n· 设备IP 10.77.0.2 已被 “读卡器”（02:77:00:00:00:01） 使用\n仍要写入吗？";
  const struct {
    const char* what;
    std::vector<int> answers;
    std::vector<std::string> questions;
    bool written;
  } cases[] = {
      {"declined at once", {GTK_RESPONSE_CANCEL}, {another_device}, false},
      {"the address declined", {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}, {another_device, address_taken}, false},
      {"both confirmed", {GTK_RESPONSE_OK, GTK_RESPONSE_OK}, {another_device, address_taken}, true},
  };
  RunWithDevices([&](TestDlg& dlg) {
    const int first = RowOf(dlg, 0x01);
    const int second = RowOf(dlg, 0x02);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ActivateRow(dlg, first);
    ASSERT_TRUE(WaitFor([&] { return Text(dlg.alias_entry) == "读卡器"; }, kDeviceWaitMs));
    // Another device selected: the form still holds the first one's configuration.
    SelectRow(dlg, second);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      window_test::BoxAnswerer boxes(c.answers);
      Click(dlg, "写入配置");
      EXPECT_EQ(boxes.texts, c.questions);
      if (c.written) {
        ASSERT_TRUE(WaitForOutcome("config-written", 1, 1));
        EXPECT_TRUE(WaitFor([&] { return Text(dlg.result_entry) == "操作成功"; }, kDeviceWaitMs));
      } else {
        WaitForLogToCatchUp(bed_, dlg);
        EXPECT_EQ(Count("config-written", 1), 0u) << "a declined write reached the device";
        EXPECT_EQ(Text(dlg.result_entry), "");
      }
    }
    EXPECT_EQ(Count("config-written", 0), 0u);

    // Its own configuration, with an address no device can use: the guard rails ask too.
    ActivateRow(dlg, first);
    ASSERT_TRUE(WaitFor([&] { return Count("config-read", 0) == 2; }, kDeviceWaitMs));
    dlg.device_ip_ctrl.SetAddress(127, 0, 0, 1);
    {
      window_test::BoxAnswerer boxes(GTK_RESPONSE_CANCEL);
      Click(dlg, "写入配置");
      EXPECT_EQ(boxes.texts, std::vector<std::string>{"写入 “读卡器”（02:77:00:00:00:01） 之前：\n"
                                                      "· IP 127.0.0.1 是环回地址（127.0.0.0/8），设备不能使用\n"
                                                      "· 网关 10.77.0.1 不在设备的子网 127.0.0.0/24 内\n仍要写入吗？"});
    }
    // Unchanged, it goes without a word.
    dlg.device_ip_ctrl.SetAddress(10, 77, 0, 2);
    {
      window_test::BoxAnswerer boxes(GTK_RESPONSE_CANCEL);
      Click(dlg, "写入配置");
      ASSERT_TRUE(WaitForOutcome("config-written", 0, 1));
      EXPECT_TRUE(boxes.texts.empty()) << boxes.texts[0];
    }
  });
}

// An empty new password lets anyone in, and an empty page leaves a blank one: the window asks.
TEST_F(FormDeviceTest, AnEmptyNewPasswordOrAnEmptyPageIsWrittenOnlyWhenConfirmed) {
  ASSERT_TRUE(g_file_set_contents("index.html", "", 0, nullptr));
  const struct {
    const char* button;
    const char* question;
    const char* outcome;
  } cases[] = {
      {"写入文件", "页面文件 index.html 是空的：写入后设备的网页将是空白。\n仍要写入吗？", "block-written"},
      // Last: the device takes no other password afterwards.
      {"设置密码", "新密码为空：设置后，网络上任何人都能不用密码配置这台设备。\n仍要设置空密码吗？", "password-set"},
  };
  RunWithDevices([&](TestDlg& dlg) {
    SelectRow(dlg, RowOf(dlg, 0x01));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.button);
      {
        window_test::BoxAnswerer no(GTK_RESPONSE_CANCEL);
        Click(dlg, c.button);
        EXPECT_EQ(no.texts, std::vector<std::string>{c.question});
      }
      WaitForLogToCatchUp(bed_, dlg);
      EXPECT_EQ(Count(c.outcome, 0), 0u) << "declined, and sent anyway";
      window_test::BoxAnswerer yes(GTK_RESPONSE_OK);
      Click(dlg, c.button);
      EXPECT_EQ(yes.texts, std::vector<std::string>{c.question});
      ASSERT_TRUE(WaitForOutcome(c.outcome, 0, 1));
      ASSERT_TRUE(WaitFor([&] { return !dlg.TransferRunning(); }, kDeviceWaitMs));
    }
  });
}

// Block 32 is the one named by the first directory entry, where the page starts. One block is
// enough for the short pages used here.
std::vector<uint8_t> PageBlock(const testsupport::EmulatedDeviceState& state) {
  return state.FlashBlock(32);
}

TEST_F(FormDeviceTest, WriteFileSendsThePageAsItIsAtEachWrite) {
  ASSERT_TRUE(g_file_set_contents("index.html", "<p>first</p>", -1, nullptr));
  RunWithDevices([&](TestDlg& dlg) {
    int row = RowOf(dlg, 0x01);
    ASSERT_GE(row, 0);
    SelectRow(dlg, row);

    Click(dlg, "写入文件");
    ASSERT_TRUE(WaitFor([&] { return Text(dlg.result_entry) == "写入完成"; }, 30000))
        << "result: " << Text(dlg.result_entry);
    std::vector<uint8_t> block = PageBlock(bed_.emulator().ReadState(0));
    ASSERT_EQ(block.size(), 256u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data())), "<p>first</p>");
    std::vector<uint8_t> directory = bed_.emulator().ReadState(0).FlashBlock(31);
    ASSERT_EQ(directory.size(), 256u);
    // Each entry is a 16-bit block number, low byte first, followed by its negative: 0x0020 and
    // 0xFFE0 add up to 0x10000, as do 0x0021 and 0xFFDF. The first is the page, the second the
    // catalogue.
    const uint8_t entries[] = {0x20, 0x00, 0xE0, 0xFF, 0x21, 0x00, 0xDF, 0xFF};
    EXPECT_EQ(0, std::memcmp(directory.data(), entries, sizeof entries));

    ASSERT_TRUE(g_file_set_contents("index.html", "<p>second</p>", -1, nullptr));
    Click(dlg, "写入文件");
    // The click must clear the old result at once; otherwise the wait below would be satisfied by
    // the first write's text and the flash would be read too early.
    EXPECT_EQ(Text(dlg.result_entry), "");
    ASSERT_TRUE(WaitFor([&] { return Text(dlg.result_entry) == "写入完成"; }, 30000))
        << "result: " << Text(dlg.result_entry);
    block = PageBlock(bed_.emulator().ReadState(0));
    ASSERT_EQ(block.size(), 256u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data())), "<p>second</p>");
  });
}

}  // namespace
}  // namespace form_test

// The real configuration window and a device whose alias is not text in the device encoding: the table
// row and the form's alias entry hold valid UTF-8 and the toolkit logs no warning while showing them.
namespace form_test {
namespace {

using test_support::WaitFor;

std::string Cell(TestDlg& dlg, int row, int column) {
  GtkTreeIter iter;
  GtkTreeModel* model = GTK_TREE_MODEL(dlg.device_list.m_store);
  if (!gtk_tree_model_iter_nth_child(model, &iter, nullptr, row)) return "<none>";
  gchar* text = nullptr;
  gtk_tree_model_get(model, &iter, column, &text, -1);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Not a fixture test, because each alias needs a freshly started device: the bed, directory, log
// trap and dialog are all rebuilt for every case.
TEST(FormAliasTest, AliasThatIsNotTextIsShownAsValidTextInTableAndForm) {
  InitGui();
  struct Case {
    const char* name;
    const char* alias_hex;
  };
  // In the second case the lead byte 0x81 is followed by a space and "abc"; in the third "abc"
  // comes first and 0x81 is the last byte, with nothing to complete it.
  const Case cases[] = {
      {"bytes no encoding has", "fffe80"},
      {"lead byte without its trail", "8120616263"},
      {"cut-off character at the end", "61626381"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DeviceTestBed bed;
    ASSERT_TRUE(bed.Start({"--password", "secret", "--set", std::string("0:alias-hex=") + c.alias_hex}))
        << bed.error();
    ScratchDir scratch;
    ASSERT_TRUE(scratch.entered());
    // Set up before the dialog is built, so messages logged while the window is being created are
    // caught as well as those from drawing the alias.
    faults::ToolkitLogTrap trap;
    TestDlg dlg;
    RunDialog(dlg, [&](TestDlg& d) {
      gtk_entry_set_text(GTK_ENTRY(d.password_entry), "secret");
      ASSERT_TRUE(WaitFor([&] { return d.engine.device_count() == 1; }, 10000));
      // Double click: select and activate the row, which reads the device into the form.
      GtkTreeView* tree = GTK_TREE_VIEW(d.device_list.m_tree);
      GtkTreePath* path = gtk_tree_path_new_from_indices(0, -1);
      gtk_tree_selection_select_path(gtk_tree_view_get_selection(tree), path);
      gtk_tree_view_row_activated(tree, path, gtk_tree_view_get_column(tree, 0));
      gtk_tree_path_free(path);
      // Waits for the result text and not for the alias, since the test does not prescribe how the
      // bad bytes are shown, only that the outcome is valid UTF-8.
      ASSERT_TRUE(WaitFor([&] { return Text(d.result_entry) == "操作成功"; }, 10000)) << Text(d.result_entry);
      test_support::Drain(300);  // the table and the form draw their new texts
      const std::string cell = Cell(d, 0, 0);
      EXPECT_TRUE(g_utf8_validate(cell.c_str(), -1, nullptr)) << "table alias is not UTF-8";
      const std::string entry = Text(d.alias_entry);
      EXPECT_TRUE(g_utf8_validate(entry.c_str(), -1, nullptr)) << "form alias is not UTF-8";
      EXPECT_EQ(Address(d.device_ip_ctrl), "10.77.0.2") << "the rest of the block still reaches the form";
    });
    // Compared with an empty list rather than by size, so a failure prints the messages
    // themselves.
    EXPECT_EQ(trap.Messages(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace form_test
