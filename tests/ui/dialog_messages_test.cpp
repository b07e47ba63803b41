// SPDX-License-Identifier: GPL-3.0-or-later
// Posted messages and numbered timers of ui::CDialog: delivery from worker threads to the GUI
// thread, refusal once the dialog closes, and nothing of a dialog running after its run.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gui_support.h"
#include "scripted_dialog.h"
#include "ui/dialog.h"

namespace {

using test_support::ScriptedDialog;
using test_support::WaitFor;

// Runs a scripted dialog through posted messages and numbered timers and checks which of them
// reach its hooks, in what order and on which thread. Worker threads post while the test's own
// thread runs the GTK loop, so the counters a worker shares with it are atomic, or are read only
// after a join. The tests end a run from inside a hook once enough has arrived, then look at the
// records, queue and timer list the dialog keeps. Timers are also tested without a run, by turning
// the main loop directly.
class DialogMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp at once, and googletest then skips the test body, so no
    // dialog is built without GTK.
    ASSERT_NO_FATAL_FAILURE(test_support::RequireGtk());
    gui_thread_ = std::this_thread::get_id();
  }
  std::thread::id gui_thread_;
};

// The null context means the default main context. A source that was removed is no longer found
// there, so a false result means the timer can't fire again.
bool SourceExists(guint id) { return g_main_context_find_source_by_id(nullptr, id) != nullptr; }

// Message i must carry 1000 + i % 3, i and the bitwise complement of i: for i = 4 that is 1001, 4
// and 0xFFFFFFFFFFFFFFFB. The complement fills the upper half of lParam, so a cut to 32 bits would
// show. The size is asserted first because the loop indexes up to count.
void ExpectInPostingOrder(const ScriptedDialog& dialog, int count, std::thread::id gui_thread) {
  ASSERT_EQ(static_cast<int>(dialog.delivered.size()), count);
  for (int i = 0; i < count; ++i) {
    const test_support::Delivered& d = dialog.delivered[i];
    EXPECT_EQ(d.message, 1000 + i % 3) << "message " << i;
    EXPECT_EQ(d.wParam, static_cast<uint64_t>(i)) << "message " << i;
    EXPECT_EQ(d.lParam, ~static_cast<uint64_t>(i)) << "message " << i;
    EXPECT_EQ(d.thread, gui_thread) << "message " << i;
  }
}

TEST_F(DialogMessages, PostsFromAWorkerBeforeTheRunArriveInOrderOnTheGuiThread) {
  constexpr int kCount = 3;
  ScriptedDialog dialog;
  std::atomic<int> accepted{0};
  // The last expected message ends the run, which relies on the dialog recording a message before
  // it calls this hook.
  dialog.on_message = [&](int32_t) {
    if (static_cast<int>(dialog.delivered.size()) == kCount) dialog.OnOK();
  };
  dialog.on_init = [&] {
    std::thread worker([&] {
      for (int i = 0; i < kCount; ++i) accepted += dialog.PostMessage(1000 + i % 3, i, ~static_cast<uint64_t>(i));
    });
    // Joining inside the init hook puts all three posts before the loop starts. An empty record
    // afterwards shows that posting only queues and never calls the handler on the worker thread.
    worker.join();
    EXPECT_TRUE(dialog.delivered.empty()) << "delivered before the loop ran";
    // Called only for the watchdog it arms; nothing has to happen when the window shows.
    dialog.WhenShown([] {});
    return 1;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDOK);
  EXPECT_EQ(accepted, kCount);
  ExpectInPostingOrder(dialog, kCount, gui_thread_);
}

TEST_F(DialogMessages, BurstFromAWorkerDuringTheRunArrivesWholeAndInOrder) {
  constexpr int kCount = 2000;
  ScriptedDialog dialog;
  std::thread worker;
  std::atomic<int> accepted{0};
  dialog.on_message = [&](int32_t) {
    if (static_cast<int>(dialog.delivered.size()) == kCount) dialog.OnOK();
  };
  dialog.on_init = [&] {
    // Starting the worker once the window shows lets posting and delivery overlap, unlike the test
    // above where posting is over before the loop runs.
    dialog.WhenShown([&] {
      worker = std::thread([&] {
        for (int i = 0; i < kCount; ++i) accepted += dialog.PostMessage(1000 + i % 3, i, ~static_cast<uint64_t>(i));
      });
    });
    return 1;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDOK);
  // The join must come before accepted is read: the last message can be delivered and end the run
  // before the worker has added that post's return value.
  worker.join();
  EXPECT_EQ(accepted, kCount);
  ExpectInPostingOrder(dialog, kCount, gui_thread_);
}

TEST_F(DialogMessages, HandlerMayPostAgain) {
  ScriptedDialog dialog;
  // Message 1 posts 2, 2 posts 3, and 3 closes the dialog, so three deliveries are expected. Each
  // post is made from inside a delivery, so the queue has to take new entries while it is being
  // emptied.
  dialog.on_message = [&](int32_t message) {
    if (message < 3) {
      EXPECT_EQ(dialog.PostMessage(message + 1, 0, 0), 1);
    } else {
      dialog.OnOK();
    }
  };
  dialog.on_init = [&] {
    dialog.WhenShown([] {});  // arms the watchdog
    dialog.PostMessage(1, 0, 0);
    return 1;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDOK);
  ASSERT_EQ(dialog.delivered.size(), 3u);
  EXPECT_EQ(dialog.delivered[2].message, 3);
}

TEST_F(DialogMessages, ClosingStopsDeliveryAndTicksAndRefusesLaterPosts) {
  ScriptedDialog dialog;
  // Starts at -1 so that the expected 0, a refused post, can't be confused with a handler that
  // never ran.
  int post_after_cancel = -1;
  size_t ticks_at_cancel = 0;
  dialog.on_message = [&](int32_t message) {
    if (message != 1) return;
    // Still open: queued, then the dialog closes before its turn comes.
    EXPECT_EQ(dialog.PostMessage(2, 0, 0), 1);
    dialog.OnCancel();
    // Taken right after the cancel; the 1 ms timer would add many ticks during the 50 ms drain if
    // closing did not stop it.
    ticks_at_cancel = dialog.ticks.size();
    post_after_cancel = dialog.PostMessage(3, 0, 0);
    // A nested loop before the run ends (a message box, a join in an override) dispatches pending
    // sources: neither the queued message nor a tick may get through.
    test_support::Drain(50);
  };
  dialog.on_init = [&] {
    dialog.WhenShown([] {});  // arms the watchdog
    dialog.SetTimer(1, 1);
    dialog.PostMessage(1, 0, 0);
    return 1;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDCANCEL);
  EXPECT_EQ(post_after_cancel, 0);
  EXPECT_EQ(dialog.ticks.size(), ticks_at_cancel);

  int post_after_run = -1;
  // Joining at once makes it fine to write a plain int from the thread and read it on the next
  // line.
  std::thread([&] { post_after_run = dialog.PostMessage(4, 0, 0); }).join();
  EXPECT_EQ(post_after_run, 0);
  // Message 2 was accepted but never delivered, so an empty queue shows that it was dropped rather
  // than kept for a later run.
  EXPECT_EQ(dialog.queued(), 0u);
  test_support::Drain(100);
  ASSERT_EQ(dialog.delivered.size(), 1u);
  EXPECT_EQ(dialog.delivered[0].message, 1);
}

TEST_F(DialogMessages, NothingOfTheDialogRunsAfterDoModalReturns) {
  ScriptedDialog dialog;
  std::atomic<bool> stop{false};
  std::atomic<bool> returned{false};
  std::atomic<int> refused{0};
  int late_calls = 0;
  bool close_requested = false;
  std::vector<guint> timer_sources;
  std::thread worker;
  // The hooks run on the GUI thread, so late_calls can be a plain int; stop and refused are the
  // values shared with the worker.
  dialog.on_message = [&](int32_t) { late_calls += returned ? 1 : 0; };
  dialog.on_timer = [&](uint64_t) {
    late_calls += returned ? 1 : 0;
    // Close by the window's close button once both kinds arrived, with more still coming.
    if (!close_requested && dialog.ticks.size() >= 5 && !dialog.delivered.empty()) {
      // The close request is handled later by the loop, and further ticks can come before that;
      // the flag keeps them from asking again.
      close_requested = true;
      gtk_window_close(GTK_WINDOW(dialog.window()));
    }
  };
  dialog.on_init = [&] {
    dialog.WhenShown([] {});  // arms the watchdog
    dialog.SetTimer(1, 2);
    dialog.SetTimer(2, 3);
    // The ids are copied now because the dialog's timer list is empty after the run, when they are
    // needed to look the sources up.
    for (const ui::TimerEntry& entry : dialog.timers()) timer_sources.push_back(entry.source_id);
    worker = std::thread([&] {
      while (!stop) {
        if (dialog.PostMessage(7, 0, 0) == 0) ++refused;
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // pacing, not waiting
      }
    });
    return 1;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDCANCEL);
  returned = true;
  EXPECT_TRUE(dialog.timers().empty());
  EXPECT_EQ(dialog.queued(), 0u);
  for (guint id : timer_sources) EXPECT_FALSE(SourceExists(id)) << "timer source " << id;

  // The worker goes on posting for a while: every post is refused and none is delivered.
  const int refused_at_return = refused;
  // Waiting for more than 100 refusals beyond the snapshot proves that the worker really was
  // posting after the run, so the zero in late_calls means something.
  EXPECT_TRUE(WaitFor([&] { return refused > refused_at_return + 100; }));
  stop = true;
  worker.join();
  test_support::Drain(100);
  EXPECT_EQ(late_calls, 0);
  EXPECT_EQ(dialog.queued(), 0u);
  // The search below matches any source whose callback data is the dialog's address, so the
  // watchdog is stopped before it.
  dialog.StopWatchdog();
  EXPECT_EQ(g_main_context_find_source_by_user_data(nullptr, &dialog), nullptr)
      << "a source of the dialog outlived its run";
  EXPECT_GE(dialog.ticks.size(), 5u);
  EXPECT_FALSE(dialog.delivered.empty());
}

TEST_F(DialogMessages, DestroyingTheDialogRemovesItsPendingMessages) {
  auto dialog = std::make_unique<ScriptedDialog>();
  // No run has started, yet the posts are accepted and wait in the main context, which is not
  // turned before the dialog is destroyed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dialog->PostMessage(i, 0, 0), 1);
  // Kept only as a value to compare with; it is not dereferenced once the dialog is gone.
  const void* address = dialog.get();
  dialog.reset();
  // A pending idle of the destroyed dialog would run on freed memory here.
  EXPECT_EQ(g_main_context_find_source_by_user_data(nullptr, const_cast<void*>(address)), nullptr);
  test_support::Drain(50);
}

TEST_F(DialogMessages, MessagesAndTimersKeepComingWhileAMessageBoxIsOpen) {
  ScriptedDialog dialog;
  std::thread worker;
  bool box_saw_message = false;
  bool box_saw_tick = false;
  dialog.on_init = [&] {
    dialog.WhenShown([&] {
      dialog.SetTimer(9, 5);
      worker = std::thread([&] { dialog.PostMessage(55, 1, 2); });
      // Answered once the message and a tick arrived inside the box's own loop.
      guint answer = g_timeout_add(5, +[](gpointer data) -> gboolean {
        auto* d = static_cast<ScriptedDialog*>(data);
        if (d->delivered.empty() || d->ticks.empty()) return G_SOURCE_CONTINUE;
        test_support::AnswerMessageBox(GTK_RESPONSE_OK);
        return G_SOURCE_REMOVE;
      }, &dialog);
      // Ends the box after 10 seconds if the message or the tick never arrives, so that the test
      // does not hang.
      guint watchdog = g_timeout_add(10000, +[](gpointer) {
        test_support::AnswerMessageBox(4242);
        return G_SOURCE_REMOVE;
      }, nullptr);
      EXPECT_EQ(dialog.MessageBox("wait", nullptr, ui::MB_OK), ui::IDOK);
      // Both flags are read before control goes back to the dialog's own loop, so what they see
      // was delivered inside the box's loop.
      box_saw_message = !dialog.delivered.empty();
      box_saw_tick = !dialog.ticks.empty();
      // The answering source removes itself when it succeeds, and is still there only if the box
      // ended in another way, hence the lookup first.
      if (g_main_context_find_source_by_id(nullptr, answer)) g_source_remove(answer);
      g_source_remove(watchdog);
      dialog.OnOK();
    });
    return 1;
  };
  EXPECT_EQ(dialog.DoModal(nullptr), ui::IDOK);
  worker.join();
  EXPECT_TRUE(box_saw_message);
  EXPECT_TRUE(box_saw_tick);
}

// ---- Timers ----

std::vector<uint64_t> TimerIds(const ScriptedDialog& dialog) {
  std::vector<uint64_t> ids;
  for (const ui::TimerEntry& entry : dialog.timers()) ids.push_back(entry.id);
  return ids;
}

TEST_F(DialogMessages, SetTimerWithARunningIdReplacesIt) {
  ScriptedDialog dialog;
  // An interval of 100 seconds can't elapse within the test, so ticks seen later come from the
  // replacement.
  dialog.SetTimer(2, 100000);
  const guint first = dialog.timers().at(0).source_id;
  dialog.SetTimer(2, 5);
  ASSERT_EQ(TimerIds(dialog), std::vector<uint64_t>{2});
  EXPECT_FALSE(SourceExists(first));
  EXPECT_TRUE(SourceExists(dialog.timers().at(0).source_id));
  // Ticks come at the new interval, with the caller's id.
  ASSERT_TRUE(WaitFor([&] { return dialog.ticks.size() >= 3; }));
  EXPECT_EQ(dialog.ticks[0], 2u);
}

TEST_F(DialogMessages, KillTimerKeepsTheOrderOfTheOthersAndIgnoresUnknownIds) {
  ScriptedDialog dialog;
  // The lower 32 bits are 1, the same as the first timer's id. If ids were compared in 32 bits,
  // killing this one would hit timer 1, which stands before it in the list.
  const uint64_t big = UINT64_C(0xFFFFFFFF00000001);
  dialog.SetTimer(1, 100000);
  dialog.SetTimer(big, 100000);
  dialog.SetTimer(3, 100000);
  const std::vector<ui::TimerEntry> before = dialog.timers();

  dialog.KillTimer(99);
  dialog.KillTimer(0x00000001u + (UINT64_C(1) << 40));  // low bits match id 1 only
  ASSERT_EQ(dialog.timers().size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(dialog.timers()[i].id, before[i].id);
    EXPECT_EQ(dialog.timers()[i].source_id, before[i].source_id);
    EXPECT_TRUE(SourceExists(before[i].source_id));
  }

  dialog.KillTimer(big);
  EXPECT_EQ(TimerIds(dialog), (std::vector<uint64_t>{1, 3}));
  EXPECT_FALSE(SourceExists(before[1].source_id));

  dialog.KillAllTimers();
  EXPECT_TRUE(dialog.timers().empty());
  EXPECT_FALSE(SourceExists(before[0].source_id));
  EXPECT_FALSE(SourceExists(before[2].source_id));
}

TEST_F(DialogMessages, TimerMayKillItselfFromOnTimer) {
  ScriptedDialog dialog;
  // The timer is removed while its own callback is still running, so the dialog's code after the
  // hook must cope with an entry that is gone.
  dialog.on_timer = [&](uint64_t id) { dialog.KillTimer(id); };
  dialog.SetTimer(4, 1);
  ASSERT_TRUE(WaitFor([&] { return !dialog.ticks.empty(); }));
  // 30 ms is many times the 1 ms interval, so a timer that had survived would have ticked again.
  test_support::Drain(30);
  EXPECT_EQ(dialog.ticks.size(), 1u);
  EXPECT_TRUE(dialog.timers().empty());
}

TEST_F(DialogMessages, DefaultHooksConsumeMessagesAndTicksSilently) {
  // Overrides only OnInitDialog, so messages and ticks go through the default hooks of
  // ui::CDialog; the two accessors expose the state those hooks leave behind.
  struct Plain : ui::CDialog {
    Plain() : ui::CDialog("plain", 10, 10) {}
    int OnInitDialog() override { return 1; }
    size_t queued() {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_messages.size();
    }
    // GLib source ids are greater than zero, so 0 can stand for "no timer".
    guint source() const { return m_timers.empty() ? 0 : m_timers.front().source_id; }
  } dialog;
  dialog.SetTimer(1, 1);
  EXPECT_EQ(dialog.PostMessage(1124, 0, 0), 1);
  EXPECT_TRUE(WaitFor([&] { return dialog.queued() == 0; }));

  // A tick through the default OnTimer keeps its timer: the source is dispatched, rescheduled (its
  // ready time moves on) and stays attached, tick after tick.
  GSource* timer = g_main_context_find_source_by_id(nullptr, dialog.source());
  ASSERT_NE(timer, nullptr);
  for (int tick = 0; tick < 3; ++tick) {
    // Dispatching a repeating timeout moves its ready time on, so a changed value marks a tick
    // even though the default hook records nothing.
    const gint64 due = g_source_get_ready_time(timer);
    ASSERT_TRUE(WaitFor([&] { return g_source_get_ready_time(timer) != due; })) << "tick " << tick;
    ASSERT_FALSE(g_source_is_destroyed(timer));
  }
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, dialog.source()), timer);
}

}  // namespace
