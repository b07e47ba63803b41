// SPDX-License-Identifier: GPL-3.0-or-later
// ReplaceDlg: the dialog "替换设备" for the device selected in the table (the new unit): the devices
// the store knows that do not answer now (MAC, 别名, IP, 最后出现), and "替换", which gives the new
// unit the chosen one's last stored configuration and the URI last written to it, once the user
// confirms it, as `torvexa-cli replace` does: checked by the guard rails and read back as a batch of
// one, journaled on both MACs.
//
// The store is read on its own thread: the list fills when the answer comes.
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

class ReplaceDlg : public ui::CDialog {
 public:
  // owner: the main window, which outlives the dialog. device: the new unit as the table has it.
  ReplaceDlg(BatchOwner& owner, const DeviceRecord& device);
  ~ReplaceDlg() override;
  ReplaceDlg(const ReplaceDlg&) = delete;
  ReplaceDlg& operator=(const ReplaceDlg&) = delete;

  // Builds the list and asks the store for its devices. Returns 1.
  int OnInitDialog() override;

  // "替换": asks first, then gives the new unit the selected device's configuration.
  void OnReplace();
  bool Loaded() const { return loaded_; }
  // The devices offered, in the list's order.
  const std::vector<StoredDevice>& offered() const { return offered_; }
  GtkWidget* window() const { return m_dialog; }

  ui::CListView device_list;
  GtkWidget* status_label = nullptr;
  GtkWidget* replace_button = nullptr;

 private:
  void Load();
  // The devices of the store that do not answer now: not in the table, or silent there.
  void Show(const std::vector<StoredDevice>& devices);
  // The old unit's configuration and URI came: the replacement starts.
  void Replace(const StoredDevice& old, const Snapshot& config, bool has_uri, const std::string& uri);
  static void OnSelection(GtkTreeSelection* selection, gpointer dialog);

  BatchOwner& owner_;
  const DeviceRecord device_;
  OneDeviceRun run_;
  std::vector<StoredDevice> offered_;
  bool loaded_ = false;
  std::shared_ptr<ReplaceDlg*> self_ = std::make_shared<ReplaceDlg*>(this);
};
