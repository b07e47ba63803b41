// What the window adds for installers: the first search as soon as it appears, the row menu and its
// actions, F5, quiet devices drawn grey, shared addresses drawn red, and an interface box that follows
// the machine's addresses.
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

namespace window_test {
namespace {

using testsupport::DeviceTestBed;

constexpr int kAdditionsPatience = 60000;  // deadlock guard only

class WindowAdditionsTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::RequireGtk(); }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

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

// Whether the tree view would open the row menu for the Menu key or Shift+F10 (its "popup-menu"
// signal) without opening it when it says no.
bool MenuKeyIsTaken(GtkWidget* tree) {
  gboolean handled = FALSE;
  g_signal_emit_by_name(tree, "popup-menu", &handled);
  return handled;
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

TEST_F(WindowAdditionsTest, DevicesThatReportTheSameAddressAreDrawnRed) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3", "--set", "2:ip=10.77.0.2"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 3; }, kAdditionsPatience));
    const int first = d.RowOfMac(testsupport::DefaultMac(0));
    const int second = d.RowOfMac(testsupport::DefaultMac(1));
    const int third = d.RowOfMac(testsupport::DefaultMac(2));
    ASSERT_TRUE(WaitFor([&] { return d.RowColor(first) == "#C80000" && d.RowColor(third) == "#C80000"; }, kAdditionsPatience));
    EXPECT_EQ(d.RowColor(second), "");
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
    const std::vector<std::string> items{"读取配置", "打开设备网页", "复制 IP 地址", "复制 MAC 地址", "-", "导出设备列表…"};

    // Without a selected row the key opens nothing; a right click selects the row under the pointer.
    d.SelectRow(-1);
    EXPECT_FALSE(MenuKeyIsTaken(tree));
    EXPECT_TRUE(MenuLabels(tree).empty());
    ASSERT_TRUE(OpenMenuByClick(tree, row));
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
    EXPECT_EQ(csv.rfind("alias,IP,MAC,version\r\n", 0), 0u) << csv;
    EXPECT_NE(csv.find("\"一楼,门口\",10.77.0.2,02:77:00:00:00:01,2.3\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\"一楼,门口-1\",10.77.0.3,02:77:00:00:00:02,2.3\r\n"), std::string::npos) << csv;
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
