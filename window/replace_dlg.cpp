// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/replace_dlg.h"

#include <limits>

#include "base/printable_text.h"
#include "base/secure_wipe.h"
#include "base/string_format.h"
#include "fleet/device_presence.h"
#include "window/store_words.h"

namespace {

constexpr int REPLACE_WIDTH = 620;
constexpr int REPLACE_HEIGHT = 420;

}  // namespace

ReplaceDlg::ReplaceDlg(BatchOwner& owner, const DeviceRecord& device)
    : ui::CDialog("替换设备", REPLACE_WIDTH, REPLACE_HEIGHT),
      owner_(owner),
      device_(device),
      run_(owner.Engine(), owner.Store(),
           OneDeviceRun::Hooks{[this](const std::string& status) { SetStatusText(status_label, "替换：" + status); },
                               [this](const std::string& status, bool) {
                                 SetStatusText(status_label, "替换：" + status);
                                 gtk_widget_set_sensitive(replace_button, device_list.GetFirstSelectedItemPosition() >= 0);
                               }}) {}

ReplaceDlg::~ReplaceDlg() { *self_ = nullptr; }

int ReplaceDlg::OnInitDialog() {
  GtkWidget* surface = m_surface;
  std::string title;
  StringFormat(title, "选择被替换的设备：设备 %s（%s）将得到它最后读取的配置和 URI", MacText(device_.mac).c_str(),
               device_.ip.c_str());
  GtkWidget* label = ui::CreateLabel(title.c_str());
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  ui::PlaceControl(surface, label, 10, 8, 600, 22);
  device_list.Create();
  ui::PlaceControl(surface, device_list.m_scrolled, 10, 34, 600, 320);
  device_list.InsertColumn(0, "MAC", 0, 130, -1);
  device_list.InsertColumn(1, "别名", 0, 150, -1);
  device_list.InsertColumn(2, "IP", 0, 110, -1);
  device_list.InsertColumn(3, "最后出现", 0, 150, -1);
  atk_object_set_name(gtk_widget_get_accessible(device_list.m_tree), "不应答的设备");
  // Buttons are placed in layout units (two thirds of a pixel), the other controls in pixels.
  ui::AddButton(surface, "替换", 7, 241, 60, [this] { OnReplace(); }, &replace_button);
  ui::AddButton(surface, "关闭", 347, 241, 60, [this] { OnCancel(); });
  gtk_widget_set_sensitive(replace_button, FALSE);
  status_label = ui::CreateLabel("正在读取设备历史…");
  gtk_label_set_ellipsize(GTK_LABEL(status_label), PANGO_ELLIPSIZE_END);
  ui::PlaceControl(surface, status_label, 110, 366, 400, 22);
  g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(device_list.m_tree)), "changed",
                   G_CALLBACK(&ReplaceDlg::OnSelection), this);
  Load();
  return 1;
}

void ReplaceDlg::Load() {
  StoreWorker* store = owner_.Store();
  if (store == nullptr) return;
  auto devices = std::make_shared<std::vector<StoredDevice>>();
  std::weak_ptr<ReplaceDlg*> self = self_;
  store->Post([devices](FleetStore& s) { return s.Inventory(devices.get()); },
              [self, devices](const StoreStatus& status) {
                const std::shared_ptr<ReplaceDlg*> alive = self.lock();
                if (alive == nullptr || *alive == nullptr || (*alive)->m_closing) return;
                ReplaceDlg& dialog = **alive;
                if (!status.ok()) {
                  SetStatusText(dialog.status_label, StoreTroubleWords(status, dialog.owner_.Store()->path()));
                  return;
                }
                dialog.Show(*devices);
              });
}

void ReplaceDlg::Show(const std::vector<StoredDevice>& devices) {
  const DeviceEngine& engine = owner_.Engine();
  const std::vector<DevicePresence> presence = DevicePresences(engine.devices(), engine.device_count(), engine.searches_sent());
  offered_.clear();
  for (const StoredDevice& device : devices) {
    if (device.last.mac == device_.mac) continue;
    const int index = engine.FindDevice(device.last.mac);
    const bool answers = index >= 0 && presence[static_cast<std::size_t>(index)].presence != Presence::ABSENT;
    if (!answers) offered_.push_back(device);
  }
  device_list.DeleteAllItems();
  for (std::size_t i = 0; i < offered_.size(); ++i) {
    const StoredDevice& device = offered_[i];
    const int row = static_cast<int>(i);
    device_list.InsertItem(row, MacText(device.last.mac).c_str());
    device_list.SetItemText(row, 1, PrintableText(device.last.alias).c_str());
    device_list.SetItemText(row, 2, PrintableText(device.last.ip).c_str());
    device_list.SetItemText(row, 3, TimeWords(device.last_seen_us).c_str());
  }
  std::string status;
  if (offered_.empty()) {
    status = "设备历史中没有现在不应答的设备";
  } else {
    StringFormat(status, "%zu 台设备现在不应答", offered_.size());
  }
  SetStatusText(status_label, status);
  loaded_ = true;
}

void ReplaceDlg::OnSelection(GtkTreeSelection*, gpointer data) {
  auto* self = static_cast<ReplaceDlg*>(data);
  gtk_widget_set_sensitive(self->replace_button, self->device_list.GetFirstSelectedItemPosition() >= 0 && !self->run_.Running());
}

void ReplaceDlg::OnReplace() {
  const int selected = device_list.GetFirstSelectedItemPosition();
  if (selected < 0 || static_cast<std::size_t>(selected) >= offered_.size() || run_.Running()) return;
  const StoredDevice old = offered_[static_cast<std::size_t>(selected)];
  if (const std::string trouble = owner_.StoreTrouble(); !trouble.empty()) {
    std::string text;
    StringFormat(text, "无法记录到设备历史：%s。未写入。", trouble.c_str());
    MessageBox(text.c_str(), nullptr, ui::MB_OK);
    return;
  }
  std::string question;
  StringFormat(question, "用 %s（%s）的配置替换设备 %s 吗？\n设备 %s 将得到它最后读取的配置和最后写入的 URI。",
               MacText(old.last.mac).c_str(), PrintableText(old.last.alias).c_str(), MacText(device_.mac).c_str(),
               MacText(device_.mac).c_str());
  if (MessageBox(question.c_str(), "替换设备", ui::MB_OKCANCEL) != ui::IDOK) return;
  gtk_widget_set_sensitive(replace_button, FALSE);
  SetStatusText(status_label, "正在读取被替换设备的配置…");
  struct Answer {
    Snapshot config;
    bool found = false;
    std::string uri;
    bool has_uri = false;
  };
  auto answer = std::make_shared<Answer>();
  std::weak_ptr<ReplaceDlg*> self = self_;
  owner_.Store()->Post(
      [answer, mac = old.last.mac](FleetStore& s) {
        StoreStatus status = s.SnapshotAt(mac, std::numeric_limits<std::int64_t>::max(), &answer->config, &answer->found);
        if (status.ok()) status = s.LastUri(mac, &answer->uri, &answer->has_uri);
        return status;
      },
      [self, answer, old](const StoreStatus& status) {
        const std::shared_ptr<ReplaceDlg*> alive = self.lock();
        if (alive == nullptr || *alive == nullptr || (*alive)->m_closing) return;
        ReplaceDlg& dialog = **alive;
        if (!status.ok() || !answer->found) {
          std::string text = !status.ok() ? StoreTroubleWords(status, dialog.owner_.Store()->path())
                                          : "设备历史中没有 " + MacText(old.last.mac) + " 的配置，无法替换";
          SetStatusText(dialog.status_label, text);
          gtk_widget_set_sensitive(dialog.replace_button, TRUE);
          return;
        }
        dialog.Replace(old, answer->config, answer->has_uri, answer->uri);
      });
}

void ReplaceDlg::Replace(const StoredDevice& old, const Snapshot& config, bool has_uri, const std::string& uri) {
  PlanRow row;
  row.line = 1;
  row.mac = device_.mac;
  row.changes = FieldsOf(config.block);
  row.has_uri = has_uri;
  row.uri = uri;
  std::string password = owner_.PasswordText();
  run_.Start(std::move(row), password, "replace", [&](RolloutJournal& steps) {
    steps.ReplaceOn(0, old.last.mac, config.answered_from);
  });
  WipeString(password);
}
