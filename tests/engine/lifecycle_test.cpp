// Start, stop and the ways out of the engine: the receiver thread, the sockets, the packet queue and
// the posted messages.
#include <gtest/gtest.h>

#include <memory>

#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::RequireGtk(); }
};

size_t Searches(const testsupport::EmulatorProcess& emulator) { return LogOf(emulator, CMD_SEARCH).size(); }

void ExpectStopped(EngineDialog& d) {
  EXPECT_EQ(d.thread_started, 0u);
  EXPECT_EQ(d.worker_state.load(), WORKER_STOPPED);
  for (int i = 0; i < MAX_INTERFACES; ++i) EXPECT_EQ(d.interface_sockets[i], -1) << i;
  EXPECT_EQ(d.any_socket, -1);
  EXPECT_EQ(d.QueuedBuffers(), 0);
}

TEST_F(LifecycleTest, StopWorkerJoinsClosesEverythingAndCanBeRepeated) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    EXPECT_EQ(d.thread_started, 1u);
    EXPECT_EQ(d.worker_state.load(), WORKER_RUNNING);
    EXPECT_NE(d.interface_sockets[0], -1);
    EXPECT_NE(d.any_socket, -1);
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 4000));

    d.StopWorker();
    ExpectStopped(d);
    d.StopWorker();
    ExpectStopped(d);

    // The timer still fires, but there is no socket left to send from.
    const size_t searches = Searches(bed.emulator());
    Drain(2200);
    EXPECT_EQ(Searches(bed.emulator()), searches);
  });
  ExpectStopped(dialog);
}

TEST_F(LifecycleTest, OnlyTheSearchTimerSendsAndUnknownMessagesDoNothing) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    d.KillTimer(TIMER_SEARCH);
    const size_t searches = Searches(bed.emulator());
    d.OnTimer(1);
    d.OnTimer(3);
    EXPECT_EQ(d.WindowProc(1000, 0, 0), 0);
    EXPECT_EQ(d.WindowProc(WM_NET_BADREPLY + 1, 0x85, 0x10), 0);
    Drain(600);
    EXPECT_EQ(Searches(bed.emulator()), searches);
    EXPECT_EQ(d.ResultText(), "");
    EXPECT_EQ(d.Rows(), 0);

    d.OnTimer(TIMER_SEARCH);
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 3000));
    const auto log = LogOf(bed.emulator(), CMD_SEARCH);
    ASSERT_EQ(log.size(), searches + 1);
    EXPECT_EQ(log.back().outcome, "search");  // carried the product identifier
    EXPECT_EQ(log.back().length, static_cast<long>(NET_PACKET_SIZE));
  });
}

TEST_F(LifecycleTest, DatagramsQueuedAtCancelAreFreedAndNeverHandled) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    d.KillTimer(TIMER_SEARCH);
    // Without the main loop running, the replies pile up in the queue.
    d.OnTimer(TIMER_SEARCH);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return d.QueuedBuffers() == 3; }, std::chrono::seconds(3)))
        << d.QueuedBuffers();
    const int handled = d.packet_calls;
    d.OnCancel();
    ExpectStopped(d);
    EXPECT_TRUE(d.closing());
    Drain(300);
    EXPECT_EQ(d.packet_calls, handled);
    EXPECT_EQ(d.Rows(), 0);
  });
}

TEST_F(LifecycleTest, FullQueueLosesFurtherRepliesAndRecoversWhenDrained) {
  testsupport::DeviceTestBed bed;
  // Answers spread over 200 ms, as separate devices send them: in one burst the socket's buffer
  // overflows and the same last devices are lost on every round.
  ASSERT_TRUE(bed.Start({"--devices", "250", "--spread", "200"})) << bed.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    d.KillTimer(TIMER_SEARCH);
    // The GUI thread does not run its loop here: 250 replies per search pile up in the queue.
    for (int round = 0; round < 8 && d.QueuedBuffers() < PACKET_QUEUE_SLOTS; ++round) {
      d.OnTimer(TIMER_SEARCH);
      testsupport::WaitUntil([&] { return false; }, std::chrono::milliseconds(300));
    }
    ASSERT_EQ(d.QueuedBuffers(), PACKET_QUEUE_SLOTS);
    // More replies: lost, the queue neither grows nor breaks.
    d.OnTimer(TIMER_SEARCH);
    testsupport::WaitUntil([&] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(d.QueuedBuffers(), PACKET_QUEUE_SLOTS);

    ASSERT_TRUE(WaitFor([&] { return d.QueuedBuffers() == 0; }, 5000));
    EXPECT_GT(d.Rows(), 0);
    // The receiver goes on after the overflow.
    d.SetTimer(TIMER_SEARCH, 1000);
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 250; }, 10000)) << d.Rows();
  });
}

TEST_F(LifecycleTest, CloseButtonLeavesTheThreadToTheDestructorAndNothingPostedIsHandled) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({})) << bed.error();
  auto dialog = std::make_unique<EngineDialog>();
  const int result = dialog->Run([&](EngineDialog& d) {
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 4000));
    d.leave_open = true;
    gtk_window_close(GTK_WINDOW(d.window()));
  });
  EXPECT_EQ(result, ui::IDCANCEL);
  EngineDialog& d = *dialog;
  EXPECT_TRUE(d.closing());
  EXPECT_EQ(d.thread_started, 1u) << "the close button does not call OnCancel";
  EXPECT_EQ(d.worker_state.load(), WORKER_RUNNING);

  // Replies still arrive and are queued, but their messages are refused.
  const int handled = d.packet_calls;
  d.OnTimer(TIMER_SEARCH);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return d.QueuedBuffers() >= 1; }, std::chrono::seconds(3)));
  Drain(500);
  EXPECT_EQ(d.packet_calls, handled);

  dialog.reset();  // joins the thread and frees the queued datagram
}

TEST_F(LifecycleTest, WithoutAUsableInterfaceTheSearchLeavesThroughTheAnyAddressSocket) {
  ASSERT_TRUE(testsupport::InPrivateNetworkNamespace());
  ASSERT_TRUE(testsupport::RouteBroadcastToLoopback());
  testsupport::EmulatorProcess emulator;
  ASSERT_TRUE(emulator.Start({}, "")) << emulator.error();
  EngineDialog dialog;
  dialog.Run([&](EngineDialog& d) {
    GtkTreeModel* items = gtk_combo_box_get_model(GTK_COMBO_BOX(d.interface_combo));
    EXPECT_EQ(gtk_tree_model_iter_n_children(items, nullptr), 1);
    gchar* item = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(d.interface_combo));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item, "无");
    g_free(item);
    EXPECT_NE(d.interface_sockets[0], -1);
    ASSERT_TRUE(WaitFor([&] { return d.Rows() == 1; }, 4000));
    EXPECT_EQ(d.Cell(0, 2), DefaultMac(0));
  });
}

}  // namespace
}  // namespace engine_test
