// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/one_device_run.h"

#include <numeric>
#include <utility>

#include "window/batch_words.h"

void SetStatusText(GtkWidget* label, const std::string& text) {
  if (label == nullptr || !GTK_IS_LABEL(label)) return;
  gchar* valid = g_utf8_make_valid(text.c_str(), -1);
  gtk_label_set_text(GTK_LABEL(label), valid);
  g_free(valid);
}

OneDeviceRun::OneDeviceRun(DeviceEngine& engine, StoreWorker* store, Hooks hooks)
    : engine_(engine),
      store_(store),
      hooks_(std::move(hooks)),
      runner_(engine),
      source_(runner_, RunnerSource::Hooks{[this](const JobEvent& event) {
                                             if (rollout_ != nullptr) rollout_->OnJobEvent(event);
                                           },
                                           [this] {
                                             if (rollout_ != nullptr) rollout_->OnRunEnded();
                                           },
                                           nullptr}) {
  source_.Attach();
}

OneDeviceRun::~OneDeviceRun() {
  source_.Detach();
  rollout_.reset();
}

bool OneDeviceRun::Start(PlanRow row, const std::string& password, const std::string& command,
                         const std::function<void(RolloutJournal& steps)>& journal_setup) {
  if (Running()) return false;
  rollout_.reset();
  steps_.reset();
  RunStart start;
  start.origin = ThisProcessOrigin(FrontEnd::WINDOW);
  start.command = command;
  journal_ = std::make_unique<RunJournal>(store_, start);
  steps_ = std::make_unique<RolloutJournal>(*journal_, 1, REBOOT_TIMEOUT_MS);
  if (journal_setup) journal_setup(*steps_);
  RolloutRequest request;
  request.rows.push_back(std::move(row));
  request.password.text() = password;
  request.settings.parallel = 1;
  request.settings.reboot_timeout_ms = REBOOT_TIMEOUT_MS;
  runner_.ClearStop();
  rollout_ = std::make_unique<Rollout>(runner_, std::move(request), static_cast<Rollout::Listener*>(this), steps_.get());
  // Every device of the table counts for the guard rails, as in the batch window.
  std::vector<int> answering(static_cast<std::size_t>(engine_.device_count()));
  std::iota(answering.begin(), answering.end(), 0);
  if (hooks_.progress) hooks_.progress(RunningStatus(FleetStep::NONE, 0, 0));
  rollout_->Start(engine_, answering);
  return true;
}

void OneDeviceRun::RunBegan(RolloutPhase, const std::vector<std::size_t>&) { source_.Arm(); }

void OneDeviceRun::RowEvent(RolloutPhase, const JobEvent& event, std::size_t) {
  if (!hooks_.progress) return;
  if (event.kind == JobEventKind::STEP) hooks_.progress(RunningStatus(event.step, 0, 0));
  if (event.kind == JobEventKind::BLOCKS) hooks_.progress(RunningStatus(FleetStep::WRITE_FILES, event.done, event.total));
}

void OneDeviceRun::Ended() {
  steps_->Ended(*rollout_);
  journal_->End();
  const VerdictWords words = WordsOf(rollout_->Verdict(0), rollout_->rows()[0], StageOf(rollout_->end()), REBOOT_TIMEOUT_MS);
  if (hooks_.ended) hooks_.ended(EndStatus(words), words.kind == VerdictWords::DONE);
}
