// The form against emulated devices on a private test network: reading a device's configuration
// into the form, writing the form back, and writing the page file into a device's flash.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "form_fixture.h"
#include "tests/support/test_network.h"

namespace form_test {
namespace {

using test_support::WaitFor;
using testsupport::EmulatorLogEntry;

constexpr int kDeviceWaitMs = 10000;

class FormDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGui();
    ASSERT_TRUE(testsupport::InPrivateNetworkNamespace());
    ASSERT_TRUE(bed_.Start({"--devices", "2", "--password", "secret"})) << bed_.error();
    ASSERT_TRUE(scratch_.entered());
    dlg_ = std::make_unique<TestDlg>();
  }
  void TearDown() override { dlg_.reset(); }

  // Runs the dialog with the device password typed in and both devices listed before body.
  void RunWithDevices(std::function<void(TestDlg&)> body) {
    RunDialog(*dlg_, [&](TestDlg& dlg) {
      gtk_entry_set_text(GTK_ENTRY(dlg.password_entry), "secret");
      ASSERT_TRUE(WaitFor([&] { return dlg.engine.device_count() == 2; }, kDeviceWaitMs)) << "devices never listed";
      body(dlg);
    });
  }

  // Number of emulator log lines with this outcome for this device.
  size_t Count(const std::string& outcome, int device) {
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

void SelectRow(TestDlg& dlg, int row) {
  GtkTreeView* tree = GTK_TREE_VIEW(dlg.device_list.m_tree);
  GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(tree), path);
  gtk_tree_path_free(path);
}

// What a double click on a row does: select it, then activate it.
void ActivateRow(TestDlg& dlg, int row) {
  SelectRow(dlg, row);
  GtkTreeView* tree = GTK_TREE_VIEW(dlg.device_list.m_tree);
  GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
  gtk_tree_view_row_activated(tree, path, gtk_tree_view_get_column(tree, 0));
  gtk_tree_path_free(path);
}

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
    ASSERT_TRUE(WaitFor([&] { return Text(dlg.alias_entry) == "读卡器"; }, kDeviceWaitMs))
        << "alias shown: " << Text(dlg.alias_entry);
    EXPECT_EQ(Address(dlg.device_ip_ctrl), "10.77.0.2");
    EXPECT_EQ(Text(dlg.port_entry), "80");
    EXPECT_EQ(Address(dlg.netmask_ctrl), "255.255.255.0");
    EXPECT_EQ(Address(dlg.gateway_ctrl), "10.77.0.1");
    EXPECT_EQ(ui::ComboGetCurSel(dlg.work_mode_combo), 0);
    EXPECT_EQ(Address(dlg.target_ip_ctrl), "0.0.0.0");
    EXPECT_EQ(Text(dlg.target_port_entry), "0");
    EXPECT_TRUE(WaitFor([&] { return Text(dlg.result_entry) == "操作成功"; }, kDeviceWaitMs));
  });
}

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
    block[21] = 7;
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
    EXPECT_EQ(config[21], 0xFF);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.data())), "odd");
  });
}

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
    const uint8_t entries[] = {0x20, 0x00, 0xE0, 0xFF, 0x21, 0x00, 0xDF, 0xFF};
    EXPECT_EQ(0, std::memcmp(directory.data(), entries, sizeof entries));

    ASSERT_TRUE(g_file_set_contents("index.html", "<p>second</p>", -1, nullptr));
    Click(dlg, "写入文件");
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
