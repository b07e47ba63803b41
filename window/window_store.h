// SPDX-License-Identifier: GPL-3.0-or-later
// The window's store: the file opened on a thread of its own (StoreWorker), so that the GUI thread
// never waits for it; what comes back of the calls it asks about told on the GUI thread from the main
// loop; the devices every search round finds recorded; the journal's run of the window's session; and
// the store's troubles in the window's words.
//
// Threads: the GUI thread; its main-loop source dies with it.
#pragma once

#include <glib.h>

#include <memory>
#include <string>

#include "device/device_engine.h"
#include "fleet/change_journal.h"
#include "fleet/round_recorder.h"
#include "store/store_worker.h"

class WindowStore {
 public:
  // Opens the store at `path` (on its thread) and listens to what comes back from the main loop.
  explicit WindowStore(std::string path);
  // The writes handed over are done first.
  ~WindowStore();
  WindowStore(const WindowStore&) = delete;
  WindowStore& operator=(const WindowStore&) = delete;

  StoreWorker& worker() { return *worker_; }
  const std::string& path() const { return worker_->path(); }
  // The opening failed: why, in the window's words; empty while it is under way or once it went well.
  std::string Trouble() const;

  // Every device `engine`'s searches find, from now on (the engine outlives this).
  void RecordRounds(DeviceEngine& engine);
  // The search round under way has ended (the next search is about to leave): its devices go into the
  // store now.
  void EndRound() {
    if (rounds_ != nullptr) rounds_->Flush();
  }
  // The run of the main window's own changes: one for the window's session, started at its first.
  RunJournal& SessionRun();

 private:
  static gboolean OnReplies(gint fd, GIOCondition condition, gpointer store);

  std::unique_ptr<StoreWorker> worker_;
  guint replies_ = 0;  // GLib source watching the worker's replies
  std::unique_ptr<RunJournal> session_;
  std::unique_ptr<RoundRecorder> rounds_;  // last: it hears the engine, and hands over first
};

// Why the store cannot be used, in the window's words ("设备历史文件 F 不是数据库").
std::string StoreTroubleWords(const StoreStatus& status, const std::string& path);
