// SPDX-License-Identifier: GPL-3.0-or-later
// HistoryDlg: the dialog "设备历史" of one device, from the device table's menu: its journal (时间,
// 操作, 变更, 结果, 操作员, and below, the selected entry's message) and its snapshots, newest first.
// "恢复此配置" writes the selected snapshot back once the user confirms it: checked by the guard rails
// and read back as a batch of one, journaled as a restore.
//
// The store is read on its own thread: the lists fill when the answer comes, and the GUI thread never
// waits for it.
//
// Threads: the GUI thread.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "device/device_record.h"
#include "store/fleet_store.h"
#include "ui/dialog.h"
#include "ui/list_view.h"
#include "window/batch_owner.h"
#include "window/one_device_run.h"

class HistoryDlg : public ui::CDialog {
 public:
  // owner: the main window (its engine, password and store), which outlives the dialog. device: the
  // device as the table has it.
  HistoryDlg(BatchOwner& owner, const DeviceRecord& device);
  ~HistoryDlg() override;
  HistoryDlg(const HistoryDlg&) = delete;
  HistoryDlg& operator=(const HistoryDlg&) = delete;

  // Builds the lists and asks the store for the device's journal and snapshots. Returns 1. A restore
  // still under way when the dialog closes is cut short.
  int OnInitDialog() override;

  // "恢复此配置": asks first, then writes the selected snapshot back.
  void OnRestore();
  // The store's answer came: the lists are shown (also after a restore).
  bool Loaded() const { return loaded_; }
  const std::vector<JournalEntry>& entries() const { return entries_; }
  const std::vector<Snapshot>& snapshots() const { return snapshots_; }
  GtkWidget* window() const { return m_dialog; }

  ui::CListView journal_list;
  ui::CListView snapshot_list;
  GtkWidget* message_label = nullptr;  // the selected entry's message
  GtkWidget* status_label = nullptr;   // the store's answer, the restore's progress and end
  GtkWidget* restore_button = nullptr;

 private:
  // Asks the store; the lists are filled when its answer comes.
  void Load();
  void Show();
  void OnSelectionChanged();
  static void OnSelection(GtkTreeSelection* selection, gpointer dialog);

  BatchOwner& owner_;
  const DeviceRecord device_;
  OneDeviceRun run_;
  std::vector<JournalEntry> entries_;
  std::vector<Snapshot> snapshots_;
  bool loaded_ = false;
  std::string run_status_;  // how the last restore ended
  // Told to the store's answers: they find the dialog gone once it is.
  std::shared_ptr<HistoryDlg*> self_ = std::make_shared<HistoryDlg*>(this);
};
