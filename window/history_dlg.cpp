// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/history_dlg.h"

#include "base/printable_text.h"
#include "base/secure_wipe.h"
#include "base/string_format.h"
#include "window/batch_words.h"
#include "window/store_words.h"

namespace {

constexpr int HISTORY_WIDTH = 820;
constexpr int HISTORY_HEIGHT = 560;


}  // namespace

HistoryDlg::HistoryDlg(BatchOwner& owner, const DeviceRecord& device)
    : ui::CDialog("设备历史", HISTORY_WIDTH, HISTORY_HEIGHT),
      owner_(owner),
      device_(device),
      run_(owner.Engine(), owner.Store(),
           OneDeviceRun::Hooks{[this](const std::string& status) { SetStatusText(status_label, "恢复：" + status); },
                               [this](const std::string& status, bool) {
                                 run_status_ = "恢复：" + status;
                                 SetStatusText(status_label, run_status_);
                                 gtk_widget_set_sensitive(restore_button, snapshot_list.GetFirstSelectedItemPosition() >= 0);
                                 // The restore is in the journal now.
                                 Load();
                               }}) {}

HistoryDlg::~HistoryDlg() { *self_ = nullptr; }

int HistoryDlg::OnInitDialog() {
  GtkWidget* surface = m_surface;
  std::string title;
  StringFormat(title, "设备 %s（%s，%s）", MacText(device_.mac).c_str(), PrintableText(device_.alias).c_str(),
               device_.ip.c_str());
  ui::PlaceControl(surface, ui::CreateLabel(title.c_str()), 10, 8, 800, 22);

  ui::PlaceControl(surface, ui::CreateLabel("操作记录"), 10, 34, 200, 20);
  journal_list.Create();
  ui::PlaceControl(surface, journal_list.m_scrolled, 10, 56, 800, 220);
  journal_list.InsertColumn(0, "时间", 0, 140, -1);
  journal_list.InsertColumn(1, "操作", 0, 70, -1);
  journal_list.InsertColumn(2, "变更", 0, 340, -1);
  journal_list.InsertColumn(3, "结果", 0, 150, -1);
  journal_list.InsertColumn(4, "操作员", 0, 80, -1);
  atk_object_set_name(gtk_widget_get_accessible(journal_list.m_tree), "操作记录");
  message_label = ui::CreateLabel("");
  gtk_label_set_ellipsize(GTK_LABEL(message_label), PANGO_ELLIPSIZE_END);
  ui::PlaceControl(surface, message_label, 10, 280, 800, 22);

  ui::PlaceControl(surface, ui::CreateLabel("配置快照"), 10, 306, 200, 20);
  snapshot_list.Create();
  ui::PlaceControl(surface, snapshot_list.m_scrolled, 10, 328, 800, 160);
  snapshot_list.InsertColumn(0, "读取时间", 0, 140, -1);
  snapshot_list.InsertColumn(1, "别名", 0, 110, -1);
  snapshot_list.InsertColumn(2, "设备IP", 0, 100, -1);
  snapshot_list.InsertColumn(3, "服务端口", 0, 70, -1);
  snapshot_list.InsertColumn(4, "子网掩码", 0, 100, -1);
  snapshot_list.InsertColumn(5, "网关", 0, 100, -1);
  snapshot_list.InsertColumn(6, "工作模式", 0, 100, -1);
  atk_object_set_name(gtk_widget_get_accessible(snapshot_list.m_tree), "配置快照");

  // Buttons are placed in layout units (two thirds of a pixel), the other controls in pixels.
  ui::AddButton(surface, "恢复此配置", 7, 331, 67, [this] { OnRestore(); }, &restore_button);
  ui::AddButton(surface, "关闭", 473, 331, 67, [this] { OnCancel(); });
  gtk_widget_set_sensitive(restore_button, FALSE);
  status_label = ui::CreateLabel("正在读取设备历史…");
  gtk_label_set_ellipsize(GTK_LABEL(status_label), PANGO_ELLIPSIZE_END);
  ui::PlaceControl(surface, status_label, 120, 500, 580, 22);

  for (GtkWidget* tree : {journal_list.m_tree, snapshot_list.m_tree}) {
    g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree)), "changed", G_CALLBACK(&HistoryDlg::OnSelection),
                     this);
  }
  Load();
  return 1;
}

void HistoryDlg::Load() {
  StoreWorker* store = owner_.Store();
  if (store == nullptr) return;
  struct Answer {
    std::vector<JournalEntry> entries;
    std::vector<Snapshot> snapshots;
  };
  auto answer = std::make_shared<Answer>();
  const MacAddress mac = device_.mac;
  std::weak_ptr<HistoryDlg*> self = self_;
  store->Post(
      [answer, mac](FleetStore& s) {
        HistoryQuery query;
        query.one_device = true;
        query.mac = mac;
        StoreStatus status = s.History(query, &answer->entries);
        if (status.ok()) status = s.Snapshots(mac, &answer->snapshots);
        return status;
      },
      [self, answer](const StoreStatus& status) {
        const std::shared_ptr<HistoryDlg*> alive = self.lock();
        if (alive == nullptr || *alive == nullptr || (*alive)->m_closing) return;
        HistoryDlg& dialog = **alive;
        if (!status.ok()) {
          SetStatusText(dialog.status_label, StoreTroubleWords(status, dialog.owner_.Store()->path()));
          return;
        }
        dialog.entries_ = std::move(answer->entries);
        dialog.snapshots_ = std::move(answer->snapshots);
        dialog.Show();
      });
}

void HistoryDlg::Show() {
  journal_list.DeleteAllItems();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const JournalEntry& entry = entries_[i];
    const int row = static_cast<int>(i);
    journal_list.InsertItem(row, TimeWords(entry.time_us).c_str());
    journal_list.SetItemText(row, 1, ActionWords(entry.request.action));
    journal_list.SetItemText(row, 2, RequestWords(entry.request).c_str());
    journal_list.SetItemText(row, 3, ResultWords(entry.outcome).c_str());
    journal_list.SetItemText(row, 4, PrintableText(entry.origin.login).c_str());
  }
  snapshot_list.DeleteAllItems();
  for (std::size_t i = 0; i < snapshots_.size(); ++i) {
    const Snapshot& snapshot = snapshots_[i];
    const int row = static_cast<int>(i);
    snapshot_list.InsertItem(row, TimeWords(snapshot.read_us).c_str());
    const ConfigField fields[] = {ConfigField::ALIAS, ConfigField::IP, ConfigField::PORT, ConfigField::MASK,
                                  ConfigField::GATEWAY, ConfigField::MODE};
    for (int column = 1; column <= 6; ++column) {
      snapshot_list.SetItemText(row, column, PrintableText(FieldValueWords(snapshot.block, fields[column - 1])).c_str());
    }
  }
  std::string status;
  StringFormat(status, "%zu 条操作记录，%zu 个配置快照", entries_.size(), snapshots_.size());
  // What the last restore came to stays shown.
  if (!run_.Running()) SetStatusText(status_label, run_status_.empty() ? status : run_status_);
  loaded_ = true;
  OnSelectionChanged();
}

void HistoryDlg::OnSelection(GtkTreeSelection*, gpointer data) { static_cast<HistoryDlg*>(data)->OnSelectionChanged(); }

void HistoryDlg::OnSelectionChanged() {
  const int entry = journal_list.GetFirstSelectedItemPosition();
  std::string message;
  if (entry >= 0 && static_cast<std::size_t>(entry) < entries_.size()) {
    const JournalEntry& selected = entries_[static_cast<std::size_t>(entry)];
    // The journal keeps its messages as the program wrote them.
    message = "说明：" + (selected.outcome.message.empty() ? std::string("无") : PrintableText(selected.outcome.message)) +
              "（" + PrintableText(selected.origin.host) + "，" + FrontEndName(selected.origin.front_end) + "，批次 " +
              std::to_string(selected.run) + "）";
  }
  SetStatusText(message_label, message);
  gtk_widget_set_sensitive(restore_button, snapshot_list.GetFirstSelectedItemPosition() >= 0 && !run_.Running());
}

void HistoryDlg::OnRestore() {
  const int selected = snapshot_list.GetFirstSelectedItemPosition();
  if (selected < 0 || static_cast<std::size_t>(selected) >= snapshots_.size() || run_.Running()) return;
  const Snapshot snapshot = snapshots_[static_cast<std::size_t>(selected)];
  if (const std::string trouble = owner_.StoreTrouble(); !trouble.empty()) {
    std::string text;
    StringFormat(text, "无法记录到设备历史：%s。未写入。", trouble.c_str());
    MessageBox(text.c_str(), nullptr, ui::MB_OK);
    return;
  }
  std::string question;
  StringFormat(question, "将设备 %s 的配置恢复为 %s 读取的快照吗？\n别名 %s，设备IP %s，服务端口 %s", MacText(device_.mac).c_str(),
               TimeWords(snapshot.read_us).c_str(), PrintableText(FieldValueWords(snapshot.block, ConfigField::ALIAS)).c_str(),
               FieldText(snapshot.block, ConfigField::IP).c_str(), FieldText(snapshot.block, ConfigField::PORT).c_str());
  if (MessageBox(question.c_str(), "恢复此配置", ui::MB_OKCANCEL) != ui::IDOK) return;
  PlanRow row;
  row.line = 1;
  row.mac = device_.mac;
  row.changes = FieldsOf(snapshot.block);
  std::string password = owner_.PasswordText();
  gtk_widget_set_sensitive(restore_button, FALSE);
  run_.Start(std::move(row), password, "restore", [&](RolloutJournal& steps) { steps.RestoreOn(0, snapshot.id); });
  WipeString(password);
}
