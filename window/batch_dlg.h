// SPDX-License-Identifier: GPL-3.0-or-later
// BatchDlg: the batch window ("批量操作"), a modal dialog over the main window for many devices at
// once. It lists every device of the main table with a tick per row; what to do to the ticked devices
// is chosen first (fields, addresses one after another, URI, new password, files, reboot, or a plan
// file) and then run together as one rollout of the fleet layer: every ticked device read, the whole
// batch checked by the guard rails, and only then written, row by row, up to N devices at once. Each
// row shows what will change ("计划") and how far it is ("状态"); one device's failure stays in its
// row.
//
// The window takes from its owner only what BatchOwner gives. A FleetRunner borrows the owner's
// engine, driven from the main loop (RunnerSource); the dialog hears the engine's search answers
// itself. All device work runs on the runner's threads; this dialog only chooses, shows the
// rollout's progress and puts its verdicts into words.
//
// Threads: everything here runs on the GUI thread.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fleet/change_journal.h"
#include "fleet/fleet_progress.h"
#include "fleet/fleet_runner.h"
#include "fleet/plan.h"
#include "fleet/rollout.h"
#include "ui/controls.h"
#include "ui/dialog.h"
#include "ui/list_view.h"
#include "window/batch_owner.h"
#include "window/batch_words.h"
#include "window/runner_source.h"

// The batch window's timer: the progress line's times, while a batch runs.
constexpr std::uint64_t TIMER_BATCH_PROGRESS = 3;

// Store columns of the batch list (the tick is LIST_CHECK_COLUMN).
constexpr int BATCH_ALIAS_COLUMN = 0;
constexpr int BATCH_IP_COLUMN = 1;
constexpr int BATCH_MAC_COLUMN = 2;
constexpr int BATCH_VERSION_COLUMN = 3;
constexpr int BATCH_PLAN_COLUMN = 4;
constexpr int BATCH_STATUS_COLUMN = 5;

class BatchDlg : public ui::CDialog, private Rollout::Listener {
 public:
  // owner: the main window, whose engine, table and password the batch uses; it outlives the dialog.
  explicit BatchDlg(BatchOwner& owner);
  ~BatchDlg() override;
  BatchDlg(const BatchDlg&) = delete;
  BatchDlg& operator=(const BatchDlg&) = delete;

  // Builds the controls, lists the owner's devices (its selected one ticked) and starts listening to
  // the engine and the runner. Returns 1.
  int OnInitDialog() override;
  // While a batch runs: asks first; yes stops it and closes the window once its steps have ended.
  void OnCancel() override;
  void OnTimer(std::uint64_t id) override;

  // Buttons.
  // Tick or untick the rows shown (all of them, unless a filter hides some).
  void OnSelectAll();
  void OnSelectNone();
  void OnImportPlan();   // asks for a file
  void OnExportPlan();   // asks for a file, then reads the ticked devices
  void OnPreview();
  void OnStart();
  void OnStop();
  void OnExportResults();  // asks for a file
  void OnExportReport();   // asks for a file

  // What the buttons do once a file is chosen. ImportPlan: false after a message box saying why.
  bool ImportPlan(const std::string& path);
  void ExportPlan(const std::string& path);
  // False after a message box saying why.
  bool ExportResults(const std::string& path);
  // The acceptance report of the last batch that wrote, from the store, into `path`: PDF, HTML or
  // CSV by its ending. Written once the store answered; a message box says why it could not be.
  void ExportReport(const std::string& path);

  // A batch (its reads or its writes) is under way.
  bool Running() const { return rollout_ != nullptr && !rollout_->ended(); }
  // The results of the last batch, in its rows' order; empty before one ended.
  const std::vector<BatchResult>& results() const { return results_; }
  int Rows() const { return static_cast<int>(entries_.size()); }
  std::string Cell(int row, int column) const { return device_list.GetItemText(row, column); }
  bool Ticked(int row) const { return device_list.GetItemCheck(row); }
  int TickedCount() const;
  // Whether the list shows a row (the filter and "只显示已选" may hide it).
  bool Shown(int row) const;
  // The rows shown, in the order shown.
  std::vector<int> ShownRows() const;
  std::string ProgressLine() const;
  double ProgressFraction() const;
  // A row's cells whole, for its tooltip (a narrow column cuts its text): escaped markup.
  std::string TooltipOf(int row) const;
  // Whether any row is ticked; if none, says so in a box.
  bool SomeTicked();
  int RowOfMac(const MacAddress& mac) const;
  std::string Summary() const;
  GtkWidget* window() const { return m_dialog; }

  // How long a rebooted device may take to answer again.
  int reboot_timeout_ms = 60000;

  ui::CListView device_list;
  GtkWidget* port_check = nullptr;
  GtkWidget* port_entry = nullptr;
  GtkWidget* mask_check = nullptr;
  ui::CIpAddressCtrl mask_ctrl;
  GtkWidget* gateway_check = nullptr;
  ui::CIpAddressCtrl gateway_ctrl;
  GtkWidget* mode_check = nullptr;
  GtkWidget* mode_combo = nullptr;
  GtkWidget* target_ip_check = nullptr;
  ui::CIpAddressCtrl target_ip_ctrl;
  GtkWidget* target_port_check = nullptr;
  GtkWidget* target_port_entry = nullptr;
  GtkWidget* sequential_check = nullptr;  // "IP 依次分配"
  ui::CIpAddressCtrl first_ip_ctrl;
  GtkWidget* uri_check = nullptr;
  GtkWidget* uri_entry = nullptr;
  GtkWidget* new_password_check = nullptr;
  GtkWidget* new_password_entry = nullptr;
  GtkWidget* confirm_entry = nullptr;
  GtkWidget* write_files_check = nullptr;
  GtkWidget* reboot_check = nullptr;
  GtkWidget* parallel_spin = nullptr;  // how many devices at once
  GtkWidget* password_entry = nullptr;  // "密码"
  GtkWidget* summary_label = nullptr;
  GtkWidget* filter_entry = nullptr;       // alias, IP or MAC
  GtkWidget* only_ticked_check = nullptr;  // "只显示已选"
  GtkWidget* ticked_label = nullptr;       // "已选 N 台"
  GtkWidget* progress_bar = nullptr;
  GtkWidget* progress_label = nullptr;

 private:
  // One row of the list: a device of the table, or a device a plan names that the table lacks.
  struct Entry {
    DeviceRecord record;
    bool in_table = true;
  };
  enum class Goal { PREVIEW, START, EXPORT_PLAN };

  void BuildControls();
  // The list, its columns, its order and filter.
  void BuildList();
  // Whether a row passes the filter and "只显示已选".
  bool PassesFilter(int row) const;
  // Something the filter depends on changed: the rows shown again, the count of ticked rows.
  void OnFilterChanged();
  void ShowTickedCount();
  void AppendEntry(const DeviceRecord& record, bool in_table);
  void ShowEntry(int row);
  void SetStatus(int row, const std::string& text);
  void SetPlanText(int row, const std::string& text);
  static gboolean OnListTooltip(GtkWidget* tree, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip,
                                gpointer dialog);
  // A search answer merged into the owner's table.
  void OnDeviceChanged(const EngineEvent& event);
  // Something the plan depends on changed: the plan column shows what the choices would do.
  void OnChoicesChanged();
  void OnRowToggled(int row);
  void SetControlsSensitive(bool sensitive);

  // What the form chose, for every ticked device. False with *problem (the window's words) when a
  // choice cannot be used.
  bool ReadChoices(PlanChoices* choices, std::string* problem) const;
  // The choices and the imported plan as one plan row per ticked device, in list order, and the
  // list row of each. False with *problem when they cannot be used.
  bool MakeRows(bool reads_only, std::vector<PlanRow>* rows, std::vector<int>* list_rows, std::string* problem);
  // Starts a batch: its rows read first. Message boxes for what stops it before anything is sent.
  void Begin(Goal goal);
  // Before a batch that writes: what it would do that the user must want (an empty password, an
  // empty page), asked in a box. False when declined.
  bool ConfirmRisks(const std::vector<PlanRow>& rows);

  // The rollout's course (Rollout::Listener).
  void RunBegan(RolloutPhase phase, const std::vector<std::size_t>& rows) override;
  void RowEvent(RolloutPhase phase, const JobEvent& event, std::size_t row) override;
  void Checked() override;
  void Ended() override;
  // The statuses of a turn's events, shown together; after each turn also the running summary.
  void ShowTurnStatuses();
  void OnTurnEnded();
  void ExportReadPlan();
  void ShowSummary(const std::string& text);
  // The rows of the batch under way counted for what each is.
  BatchCounts CountRows() const;
  // The progress bar and its line.
  void ShowProgress();
  // The rows told as they ended; the results kept for the export.
  void Finish(BatchStage stage);
  static gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer dialog);
  // A file chosen by the user: empty when none. save: for writing, with this suggested name.
  std::string ChooseFile(const char* title, bool save, const char* name);
  void StopWatching();

  BatchOwner& owner_;
  DeviceEngine& engine_;
  FleetRunner runner_;  // borrows the owner's engine
  RunnerSource source_;
  EngineSubscription answers_;
  std::vector<Entry> entries_;
  std::map<MacAddress, int> rows_by_mac_;  // the row of each entry: every answer looks its device up
  std::vector<PlanRow> imported_;  // the plan file's rows

  // The batch under way, or the last one; declared after the runner, so it goes first, and after its
  // journal, which hears its steps.
  Goal goal_ = Goal::PREVIEW;
  std::unique_ptr<RunJournal> journal_;
  std::unique_ptr<RolloutJournal> rollout_journal_;
  std::unique_ptr<Rollout> rollout_;
  std::vector<int> list_rows_;         // the list row of each row of the rollout
  std::map<int, std::string> shown_;   // statuses of one turn's events, by list row, shown together
  // Per row of the batch: how it stands in the phase under way, and once ended, its end.
  enum class RowRun : std::uint8_t { WAITING, RUNNING, ENDED };
  std::vector<RowRun> runs_;
  std::vector<VerdictWords::Kind> ends_;
  std::vector<std::time_t> ended_at_;  // when each row ended, for the results
  std::unique_ptr<FleetProgress> progress_;  // the run under way: its time left
  std::chrono::steady_clock::time_point began_{};
  double seconds_ = -1;                // the whole batch's time, once it ended
  int follow_row_ = -1;                // the list row that began last in a turn: the view follows it
  bool writes_counted_ = false;        // the running summary shows the writes' counts
  std::string export_path_;            // EXPORT_PLAN: where the plan goes
  std::vector<BatchResult> results_;
  std::function<RunId()> report_run_;  // the last batch that wrote: its run, read on the store's thread
  bool close_after_run_ = false;

  std::vector<GtkWidget*> controls_;  // insensitive while a batch runs
  GtkWidget* stop_button_ = nullptr;
  GtkWidget* results_button_ = nullptr;
  GtkWidget* report_button_ = nullptr;
  // What a store's answer finds when it comes: this dialog, or null once it is gone.
  std::shared_ptr<BatchDlg*> self_ = std::make_shared<BatchDlg*>(this);
};
