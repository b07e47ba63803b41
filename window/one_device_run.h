// SPDX-License-Identifier: GPL-3.0-or-later
// A batch of one, for the window's history and replacement dialogs: one device's plan row (a
// snapshot written back, or another unit's configuration given to it) located, read, checked by the
// guard rails, written and read back on a runner of its own, as the batch window runs its rows, each
// step journaled; its progress and its end in the batch window's words.
//
// Threads: the GUI thread; the rollout's jobs run on the runner's threads.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "fleet/change_journal.h"
#include "fleet/fleet_runner.h"
#include "fleet/rollout.h"
#include "window/runner_source.h"

// A dialog's status label shows `text` (markup never: device texts may be in it).
void SetStatusText(GtkWidget* label, const std::string& text);

class OneDeviceRun final : private Rollout::Listener {
 public:
  struct Hooks {
    std::function<void(const std::string& status)> progress;       // "读取中", "写入配置", ...
    std::function<void(const std::string& status, bool done)> ended;  // "完成", "失败：...", and whether it is done
  };
  // The runner borrows `engine`; `store` (null: nothing kept) outlives this.
  OneDeviceRun(DeviceEngine& engine, StoreWorker* store, Hooks hooks);
  // A run under way is cut short and waited for.
  ~OneDeviceRun() override;
  OneDeviceRun(const OneDeviceRun&) = delete;
  OneDeviceRun& operator=(const OneDeviceRun&) = delete;

  // Starts the row's run, journaled as `command` ("restore", "replace"); `journal_setup` says what its
  // configuration step is (RolloutJournal::RestoreOn, ReplaceOn). False while one runs.
  bool Start(PlanRow row, const std::string& password, const std::string& command,
             const std::function<void(RolloutJournal& steps)>& journal_setup);
  bool Running() const { return rollout_ != nullptr && !rollout_->ended(); }
  const Rollout* rollout() const { return rollout_.get(); }

  // How long a rebooted device may take to answer again.
  static constexpr int REBOOT_TIMEOUT_MS = 60000;

 private:
  void RunBegan(RolloutPhase phase, const std::vector<std::size_t>& rows) override;
  void RowEvent(RolloutPhase phase, const JobEvent& event, std::size_t row) override;
  void Ended() override;

  DeviceEngine& engine_;
  StoreWorker* const store_;
  Hooks hooks_;
  FleetRunner runner_;
  RunnerSource source_;
  std::unique_ptr<RunJournal> journal_;
  std::unique_ptr<RolloutJournal> steps_;
  std::unique_ptr<Rollout> rollout_;  // last: goes first
};
