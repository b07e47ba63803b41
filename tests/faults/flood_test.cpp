// A flood on the tool's port from the devices' side: garbage, impostor replies and search replies from
// thousands of devices at 20 000 datagrams per second. The tool survives it with a full but bounded
// table and bounded memory, and shows a real device's replies afterwards. How late the GUI thread ran
// and how fast the flood went are figures of bench/flood, not checks of this test.
#include <gtest/gtest.h>

#include "tests/faults/flood_dialog.h"
#include "tests/support/netns_guard.h"

// Under AddressSanitizer every freed block waits in a quarantine (256 MiB by default) before it is
// reused, which the resident set would count as growth; a small one keeps the memory check about the
// tool. Without the sanitizer nothing calls this.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }

namespace engine_test {
namespace {

class FloodTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::RequireGtk(); }
};

TEST_F(FloodTest, ToolSurvivesAFloodWithBoundedTableAndMemoryAndStillWorks) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "secret"})) << bed.error();
  faults::DeviceSidePeer peer("tvdev", bed.network().ToolAddress());
  ASSERT_TRUE(peer.ok());
  faults::FloodDialog dialog;
  dialog.Run([&](EngineDialog& base) {
    auto& d = static_cast<faults::FloodDialog&>(base);
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 5000));
    Drain(300);

    const faults::FloodFigures f = faults::RunFlood(d, peer, 20000, 3.0);
    RecordProperty("sent", std::to_string(f.sent));
    RecordProperty("max_gui_delay_ms", std::to_string(f.max_delay_ms));
    ASSERT_TRUE(f.drained) << "the GUI thread never caught up with the flood";
    EXPECT_GT(f.sent, 20000u) << "the flood did not happen";

    EXPECT_LE(d.Rows(), MAX_DEVICES);
    EXPECT_EQ(d.Rows(), d.device_count);
    EXPECT_EQ(d.Rows(), MAX_DEVICES) << "search replies of 4096 devices fill the table";
    EXPECT_GE(d.RowOfMac(DefaultMac(0)), 0) << "the real device keeps its row";
    // 1024 queue slots of 2 KiB are 2 MiB; 64 MiB is far beyond anything but unbounded growth.
    EXPECT_LT(f.rss_after_kib - f.rss_before_kib, 64L * 1024)
        << "resident set " << f.rss_before_kib << " KiB before, " << f.rss_after_kib << " KiB after, peak "
        << f.peak_rss_kib;
    EXPECT_EQ(d.QueuedBuffers(), 0);

    // Real replies after the flood: the search fills the table again and a command shows its outcome.
    d.OnRefresh();
    ASSERT_TRUE(WaitFor([&] { return d.RowOfMac(DefaultMac(0)) >= 0; }, 5000));
    EXPECT_EQ(d.Rows(), 1);
    d.SelectRow(0);
    d.SetText(d.password_entry, "secret");
    d.OnReadConfig();
    ASSERT_TRUE(WaitFor([&] { return !d.ResultText().empty(); }, 5000));
    EXPECT_EQ(d.ResultText(), "操作成功");
    ASSERT_EQ(d.config_replies.size(), 1u);
    EXPECT_EQ(d.config_replies[0], bed.emulator().ReadState(0).config);
  });
}

}  // namespace
}  // namespace engine_test
