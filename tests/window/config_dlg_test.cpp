// The configuration window as the user first sees it: every control in its place, the defaults,
// the ways out, and the page file the window looks for at start-up.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/page_file.h"
#include "form_fixture.h"
#include "tests/config/bundle_page.h"

namespace form_test {
namespace {

using test_support::WaitFor;

// A fresh working directory per test, so the page file of one test does not leak into the next.
class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGui();
    ASSERT_TRUE(scratch_.entered());
    dlg_ = std::make_unique<TestDlg>();
  }
  void TearDown() override { dlg_.reset(); }

  ScratchDir scratch_;
  std::unique_ptr<TestDlg> dlg_;
};

enum Kind { MEMBER, BUTTON, LABEL, FRAME, TITLE };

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
  GList* children = gtk_container_get_children(GTK_CONTAINER(surface));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* child = GTK_WIDGET(l->data);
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
      return index < frames.size() ? frames[index] : nullptr;
    }
  }
  return nullptr;
}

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
      if (p.w >= 0) {
        EXPECT_EQ(r.w, p.w);
      }
      if (p.h >= 0) {
        EXPECT_EQ(r.h, p.h);
      }
    }
    // Nothing else stands on the surface: 39 steps, two of them with a title label as well.
    GList* children = gtk_container_get_children(GTK_CONTAINER(dlg.surface()));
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
  const uint8_t expected[22] = {'T', 'O', 'R', 'V', 'E', 'X', 'A', '_', 'I', 'D', '_',
                                'R', 'E', 'A', 'D', 'E', 'R', 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(dlg_->engine.product_id(), expected, sizeof expected));
}

TEST_F(FormTest, DeviceTableHasItsOwnColumnWidths) {
  RunDialog(*dlg_, [](TestDlg& dlg) {
    GtkTreeView* tree = GTK_TREE_VIEW(dlg.device_list.m_tree);
    ASSERT_EQ(gtk_tree_view_get_n_columns(tree), 4u);
    const char* titles[] = {"别名", "IP", "MAC", "版本"};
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
    gchar* shown = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(mode));
    EXPECT_STREQ(shown, "TCP 客户端");
    g_free(shown);
    const char* items[] = {"TCP 服务器", "TCP 客户端", "HTTP 服务器", "HTTP 客户端"};
    GtkTreeModel* model = gtk_combo_box_get_model(mode);
    ASSERT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 4);
    for (int i = 0; i < 4; ++i) {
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
  return g_signal_has_handler_pending(combo, g_signal_lookup("changed", GTK_TYPE_COMBO_BOX), 0, FALSE);
}

struct ChangedProbe {
  TestDlg* dlg;
  std::vector<bool> bound_at_emission;
};

gboolean OnAnyComboChanged(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer data) {
  auto* probe = static_cast<ChangedProbe*>(data);
  if (n_values > 0 && probe->dlg->interface_combo != nullptr &&
      g_value_get_object(&values[0]) == G_OBJECT(probe->dlg->interface_combo)) {
    probe->bound_at_emission.push_back(ChangedIsBound(probe->dlg->interface_combo));
  }
  return TRUE;
}

TEST_F(FormTest, FirstInterfaceIsChosenWithoutRunningTheChangeHandler) {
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
  g_signal_remove_emission_hook(changed, hook);
  ASSERT_GE(probe.bound_at_emission.size(), 2u) << "start-up choice and the test's change";
  // The start-up choice came before OnInterfaceChanged was connected; the test's change after.
  EXPECT_FALSE(probe.bound_at_emission.front());
  EXPECT_TRUE(probe.bound_at_emission.back());
}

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
    const uint8_t tail[] = {0x01, 0xC0, 0xA8, 0x01, 0x0A, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8,
                            0x01, 0x01, 0x50, 0x00, 0xC0, 0xA8, 0x01, 0x05, 0xE9, 0x03};
    std::memcpy(expected + 21, tail, sizeof tail);
    EXPECT_EQ(0, std::memcmp(data, expected, sizeof expected));
  });
}

TEST_F(FormTest, ConfigReplyWithoutASelectedRowIsIgnored) {
  RunDialog(*dlg_, [](TestDlg& dlg) {
    EngineEvent reply;
    reply.kind = EngineEventKind::COMMAND_DONE;
    reply.outcome = CommandOutcome::CONFIG_RECEIVED;
    std::memset(reply.config, 0x11, sizeof reply.config);
    dlg.OnConfigReply(reply);
    EXPECT_EQ(Text(dlg.alias_entry), "USB-TO-ETHNET");
    EXPECT_EQ(Address(dlg.device_ip_ctrl), "192.168.1.10");
    EXPECT_EQ(reply.config[20], 0x11) << "an ignored reply is not touched either";
  });
}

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

TEST_F(FormTest, CloseButtonEndsWithoutCancel) {
  int result = RunDialog(*dlg_, [](TestDlg& dlg) {
    // What the window manager sends when its close button is pressed.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dlg.window())));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
    dlg.cancel_after_body = false;
  });
  EXPECT_EQ(result, ui::IDCANCEL);
  EXPECT_EQ(dlg_->cancel_calls, 0);
  EXPECT_TRUE(dlg_->engine.receiver_started()) << "the destructor joins the receiver instead";
}

std::string FileContents(const char* path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path, &contents, &length, nullptr)) return "<unreadable>";
  std::string text(contents, length);
  g_free(contents);
  return text;
}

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
  ASSERT_TRUE(g_file_set_contents("index.html", "<b>mine</b>", -1, nullptr));
  RunDialog(*dlg_, [](TestDlg& dlg) {
    ASSERT_NE(dlg.page_data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dlg.page_data), dlg.page_size), "<b>mine</b>");
  });
  EXPECT_EQ(FileContents("index.html"), "<b>mine</b>");
}

// What a file write would send: the image prepared the way "写入文件" prepares it.
std::string BuildPageBlocks(TestDlg& dlg, int* result) {
  const FlashImage& image = dlg.NewFileImage();
  uint32_t cursor = FIRST_FILE_OFFSET;
  *result = dlg.BuildFileImage(cursor);
  return std::string(reinterpret_cast<const char*>(image.image().bytes + FIRST_FILE_OFFSET));
}

TEST_F(FormTest, EditsToThePageReachTheNextWrite) {
  RunDialog(*dlg_, [](TestDlg& dlg) {
    int result = -1;
    ASSERT_TRUE(g_file_set_contents("index.html", "<p>first</p>", -1, nullptr));
    EXPECT_EQ(BuildPageBlocks(dlg, &result), "<p>first</p>");
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(g_file_set_contents("index.html", "<p>second</p>", -1, nullptr));
    EXPECT_EQ(BuildPageBlocks(dlg, &result), "<p>second</p>");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dlg.page_size, 13u);
    // Page and catalogue both placed: the directory names blocks 32 and 33.
    EXPECT_EQ(dlg.file_image()->image().bytes[0x1F00], 32);
    EXPECT_EQ(dlg.file_image()->image().bytes[0x1F04], 33);
  });
}

}  // namespace
}  // namespace form_test
