// The device table against emulated devices on the private test network.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "config/text_encoding.h"
#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::RequireGtk(); }
};

// Counts the store's "row-changed" signals per row: one per cell the engine writes.
struct RowWrites {
  explicit RowWrites(GtkListStore* store) : store_(store) {
    handler_ = g_signal_connect(store, "row-changed", G_CALLBACK(&RowWrites::OnRowChanged), this);
  }
  ~RowWrites() { g_signal_handler_disconnect(store_, handler_); }
  static void OnRowChanged(GtkTreeModel*, GtkTreePath* path, GtkTreeIter*, gpointer data) {
    ++static_cast<RowWrites*>(data)->count[gtk_tree_path_get_indices(path)[0]];
  }
  std::map<int, int> count;
  GtkListStore* store_;
  gulong handler_;
};

TEST_F(DeviceListTest, AnsweringDevicesAppearOnceEachWithTheirCells) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3", "--set", "1:version=0.5", "--set", "2:version=255.255"}))
      << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    gchar* item = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(d.interface_combo));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item, "0. tvtool0 (IP: 10.77.0.1)");
    g_free(item);

    const gint64 start = g_get_monotonic_time();
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 3; }, 4000))
        << "rows: " << d.Rows() << " emulator log lines: " << bed.emulator().Log().size()
        << (bed.emulator().Log().empty() ? "" : bed.emulator().Log().back().line);
    std::printf("three devices listed %.2f s after the window opened\n",
                (g_get_monotonic_time() - start) / 1e6);
    const char* aliases[] = {"读卡器", "读卡器-1", "读卡器-2"};
    const char* ips[] = {"10.77.0.2", "10.77.0.3", "10.77.0.4"};
    const char* versions[] = {"2.3", "1.5", ""};  // bytes 1,3; 0,5; 0xFF,0xFF
    // The three answer within microseconds of each other, and the queue hands over in slot order,
    // which is arrival order only while no slot is freed and refilled within one pass: so each
    // device is looked up by its MAC, and each appears exactly once.
    for (int device = 0; device < 3; ++device) {
      SCOPED_TRACE(device);
      int found = -1;
      for (int row = 0; row < 3; ++row) {
        if (d.Cell(row, 2) == DefaultMac(device)) {
          EXPECT_EQ(found, -1) << "listed twice";
          found = row;
        }
      }
      ASSERT_NE(found, -1);
      EXPECT_EQ(d.Cell(found, 0), aliases[device]);
      EXPECT_EQ(d.Cell(found, 1), ips[device]);
      EXPECT_EQ(d.Cell(found, 3), versions[device]);
    }
    EXPECT_EQ(d.device_count, 3);
  });
}

TEST_F(DeviceListTest, ChangedAddressRewritesOnlyThatCell) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "2", "--password", "pw"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 2; }, 4000));
    RowWrites writes(d.device_list.m_store);
    Drain(2300);  // two more rounds of unchanged replies
    EXPECT_TRUE(writes.count.empty()) << "unchanged devices rewrote cells";

    // The device takes the address of a configuration write; the alias stays the same.
    std::vector<std::uint8_t> block(NET_PAYLOAD_SIZE, 0);
    const std::string alias = ToGb18030("读卡器");
    std::memcpy(block.data(), alias.data(), alias.size());
    const std::uint8_t ip[4] = {10, 77, 0, 50};
    std::memcpy(block.data() + 22, ip, 4);
    d.config_block = block;
    d.SetText(d.password_entry, "pw");
    d.SelectRow(0);
    d.OnWriteConfig();
    ASSERT_TRUE(WaitFor([&] { return d.Cell(0, 1) == "10.77.0.50"; }, 4000));
    EXPECT_EQ(d.ResultText(), "操作成功");
    Drain(2300);
    EXPECT_EQ(writes.count[0], 1);
    EXPECT_EQ(writes.count[1], 0);
    EXPECT_EQ(d.Cell(0, 0), "读卡器");
    EXPECT_EQ(d.Cell(0, 2), DefaultMac(0));
    EXPECT_EQ(d.Cell(0, 3), "2.3");
    EXPECT_EQ(d.Rows(), 2);
  });
}

TEST_F(DeviceListTest, AliasFillingItsWholeFieldIsCutBeforeByte69) {
  testsupport::DeviceTestBed bed;
  // 22 alias bytes, no terminator: bytes 48..69.
  ASSERT_TRUE(bed.Start({"--set", "0:alias-hex=4142434445464748494a4b4c4d4e4f50515253545556", "--set",
                         "0:version=4.9"}))
      << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 4000));
    EXPECT_EQ(d.Cell(0, 0), "ABCDEFGHIJKLMNOPQRSTU");
    EXPECT_EQ(d.Cell(0, 3), "5.9");
  });
}

TEST_F(DeviceListTest, The257thDeviceIsNotShownUntilRefresh) {
  testsupport::DeviceTestBed bed;
  // Spread the answers over 300 ms as separate devices would: 250 replies leaving in one burst
  // overflow the tool's socket buffer, and the same last ones would be lost on every round.
  ASSERT_TRUE(bed.Start({"--devices", "250", "--spread", "300"})) << bed.error();
  testsupport::EmulatorProcess more;
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 250; }, 10000)) << d.Rows();
    ASSERT_TRUE(more.Start({"--devices", "7", "--spread", "300", "--mac", "02:78:00:00:00:01", "--ip",
                            "10.77.1.2"}))
        << more.error();
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 256; }, 10000)) << d.Rows();
    Drain(2300);
    EXPECT_EQ(d.Rows(), 256);
    EXPECT_EQ(d.device_count, 256);
    std::vector<std::string> left_out;
    for (int k = 1; k <= 7; ++k) {
      char mac[18];
      std::snprintf(mac, sizeof mac, "02:78:00:00:00:%02X", k);
      if (d.RowOfMac(mac) < 0) left_out.push_back(mac);
    }
    ASSERT_EQ(left_out.size(), 1u);

    bed.emulator().Stop();
    d.OnRefresh();
    EXPECT_EQ(d.Rows(), 0);
    EXPECT_EQ(d.device_count, 0);
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 7; }, 6000)) << d.Rows();
    EXPECT_GE(d.RowOfMac(left_out[0]), 0);
  });
}

TEST_F(DeviceListTest, InterfaceChoiceMovesTheSocketAndFallsBackFromAnItemWithoutOne) {
  testsupport::TestNetworkOptions options;
  options.tool_addresses = {"10.77.0.1/24", "10.77.5.1/24"};
  testsupport::DeviceTestBed bed(options);
  ASSERT_TRUE(bed.Start({})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 4000));

    ui::ComboSetCurSel(d.interface_combo, 1);
    EXPECT_EQ(d.current_interface.load(), 1);
    EXPECT_EQ(d.Rows(), 0);
    // The next searches leave from the second address.
    ASSERT_TRUE(WaitForLog(bed.emulator(), [](const testsupport::EmulatorLogEntry& e) {
      return e.cmd == CMD_SEARCH && e.from == "10.77.5.1:60000";
    }));
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 4000));

    // An item whose slot holds no socket.
    ui::ComboAddString(d.interface_combo, "2. nothing (IP: 0.0.0.0)");
    ASSERT_EQ(d.interface_sockets[2], -1);
    ui::ComboSetCurSel(d.interface_combo, 2);
    EXPECT_EQ(ui::ComboGetCurSel(d.interface_combo), 0);
    EXPECT_EQ(d.current_interface.load(), 0);
    EXPECT_EQ(d.Rows(), 0);

    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 4000));
    // Choosing the item already in use changes nothing.
    d.OnInterfaceChanged();
    EXPECT_EQ(d.Rows(), 1);
    EXPECT_EQ(d.current_interface.load(), 0);
  });
}

}  // namespace
}  // namespace engine_test
