// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/batch_dlg.h"

#include <glib-unix.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "base/secure_wipe.h"
#include "config/page_file.h"
#include "device/command_session.h"
#include "window/device_table.h"
#include "window/error_words.h"
#include "window/net_config_dlg.h"

namespace {

constexpr int BATCH_WIDTH = 940;
constexpr int BATCH_HEIGHT = 560;
// Where the choices' controls start, right of their check boxes.
constexpr int CHOICE_X = 742;
// A plan file's problems shown in one box at most; the rest are counted.
constexpr std::size_t PROBLEMS_SHOWN = 12;

// The name assistive tools read for a control that has no label of its own.
void NameForAssistiveTools(GtkWidget* widget, const char* name) {
  atk_object_set_name(gtk_widget_get_accessible(widget), name);
}

GtkWidget* BatchLabel(GtkWidget* surface, const char* text, int x, int y) {
  GtkWidget* label = ui::CreateLabel(text);
  ui::PlaceControl(surface, label, x, y, -1, 24);
  return label;
}

GtkWidget* BatchCheck(GtkWidget* surface, const char* text, int x, int y, int width) {
  GtkWidget* box = ui::CreateCheckBox(text);
  ui::PlaceControl(surface, box, x, y, width, 24);
  return box;
}

GtkWidget* BatchEntry(GtkWidget* surface, bool hidden, const char* name, int x, int y, int width) {
  GtkWidget* entry = hidden ? ui::CreatePasswordEntry() : ui::CreateEntry(false);
  ui::PlaceControl(surface, entry, x, y, width, 24);
  NameForAssistiveTools(entry, name);
  return entry;
}

void BatchAddress(GtkWidget* surface, ui::CIpAddressCtrl& ctrl, const char* name, int x, int y) {
  ctrl.Create();
  ui::PlaceControl(surface, ctrl.m_box, x, y, 156, 26);
  for (int octet = 0; octet < 4; ++octet) {
    const std::string text = std::string(name) + " " + std::to_string(octet + 1);
    NameForAssistiveTools(ctrl.m_octet[octet], text.c_str());
  }
}

Ipv4Address AddressIn(const ui::CIpAddressCtrl& ctrl) {
  Ipv4Address address{};
  ctrl.GetAddress(&address[0], &address[1], &address[2], &address[3]);
  return address;
}

void ShowAddressIn(ui::CIpAddressCtrl& ctrl, const std::string& text, const char* fallback) {
  Ipv4Address address{};
  if (!ParseIpv4(text, &address)) ParseIpv4(fallback, &address);
  ctrl.SetAddress(address[0], address[1], address[2], address[3]);
}

std::string EntryText(GtkWidget* entry) {
  std::string text;
  ui::GetWindowText(entry, text);
  return text;
}

// One field's value from the form, parsed as a plan cell is. False with the window's words.
bool FormField(ConfigField field, const std::string& text, std::vector<FieldChange>* changes, std::string* problem) {
  FieldChange change;
  FieldProblem why;
  if (!ParseFieldValue(field, text, &change, &why)) {
    *problem = FieldProblemWords(why);
    return false;
  }
  changes->push_back(change);
  return true;
}

void AddressField(ConfigField field, const ui::CIpAddressCtrl& ctrl, std::vector<FieldChange>* changes) {
  FieldChange change;
  change.field = field;
  change.address = AddressIn(ctrl);
  changes->push_back(change);
}

// A plan's value of a field replaces the form's.
void SetChange(std::vector<FieldChange>& changes, const FieldChange& change) {
  auto same = std::find_if(changes.begin(), changes.end(), [&](const FieldChange& c) { return c.field == change.field; });
  if (same != changes.end()) {
    *same = change;
  } else {
    changes.push_back(change);
  }
}

void CopySecret(const SecretText& from, SecretText* to) {
  to->Wipe();
  to->Append(from.text().data(), from.text().size());
}

// Where a row's device answers once the batch is over.
std::string AddressNow(const RolloutRow& state) {
  if (state.reboot.ok() && !state.reboot.ip.empty()) return state.reboot.ip;
  if (state.config.written() && state.config.moves) return state.config.new_ip;
  return state.found() ? state.device.ip : std::string();
}

}  // namespace

BatchDlg::BatchDlg(NET_CONFIG_DLG& owner)
    : ui::CDialog("批量操作", BATCH_WIDTH, BATCH_HEIGHT), owner_(owner), runner_(owner.engine) {}

BatchDlg::~BatchDlg() {
  StopWatching();
  owner_.SetBatchWindow(nullptr);
}

void BatchDlg::StopWatching() {
  for (guint* source : {&runner_watch_, &poll_timer_}) {
    if (*source != 0) {
      g_source_remove(*source);
      *source = 0;
    }
  }
}

int BatchDlg::OnInitDialog() {
  StopWatching();
  controls_.clear();
  entries_.clear();
  BuildControls();
  for (int i = 0; i < owner_.engine.device_count(); ++i) AppendEntry(owner_.engine.device(i), true);
  const int selected = owner_.GetSelectedDevice();
  if (selected >= 0 && selected < Rows()) device_list.SetItemCheck(selected, true);
  // The main window's password and first address as starting points.
  ui::SetWindowText(password_entry, EntryText(owner_.password_entry).c_str());
  ShowAddressIn(first_ip_ctrl, selected >= 0 ? entries_[static_cast<std::size_t>(selected)].record.ip
                                             : (entries_.empty() ? "" : entries_[0].record.ip),
                "192.168.1.10");
  OnChoicesChanged();

  runner_watch_ = g_unix_fd_add(runner_.wake_fd(), G_IO_IN, &BatchDlg::OnRunnerReadable, this);
  if (m_dialog != nullptr) g_signal_connect(m_dialog, "delete-event", G_CALLBACK(&BatchDlg::OnDeleteEvent), this);
  owner_.SetBatchWindow(this);
  return 1;
}

void BatchDlg::BuildControls() {
  GtkWidget* surface = m_surface;

  device_list.Create();
  ui::PlaceControl(surface, device_list.m_scrolled, 10, 10, 600, 470);
  device_list.InsertCheckColumn("", 28, [this](int row) { OnRowToggled(row); });
  device_list.InsertColumn(BATCH_ALIAS_COLUMN, "别名", 0, 80, -1);
  device_list.InsertColumn(BATCH_IP_COLUMN, "IP", 0, 88, -1);
  device_list.InsertColumn(BATCH_MAC_COLUMN, "MAC", 0, 118, -1);
  device_list.InsertColumn(BATCH_VERSION_COLUMN, "版本", 0, 36, -1);
  device_list.InsertColumn(BATCH_PLAN_COLUMN, "计划", 0, 116, -1);
  device_list.InsertColumn(BATCH_STATUS_COLUMN, "状态", 0, 130, -1);
  // Every column is of fixed width: rows need not be measured when a status changes.
  gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(device_list.m_tree), TRUE);
  gtk_widget_set_has_tooltip(device_list.m_tree, TRUE);
  g_signal_connect(device_list.m_tree, "query-tooltip", G_CALLBACK(&BatchDlg::OnListTooltip), this);

  ui::AddGroupBox(surface, 622, 14, 308, 222, "设置字段");
  port_check = BatchCheck(surface, "服务端口", 632, 28, 104);
  port_entry = BatchEntry(surface, false, "服务端口", CHOICE_X, 28, 96);
  mask_check = BatchCheck(surface, "子网掩码", 632, 56, 104);
  BatchAddress(surface, mask_ctrl, "子网掩码", CHOICE_X, 55);
  gateway_check = BatchCheck(surface, "网关", 632, 84, 104);
  BatchAddress(surface, gateway_ctrl, "网关", CHOICE_X, 83);
  mode_check = BatchCheck(surface, "工作模式", 632, 112, 104);
  mode_combo = gtk_combo_box_text_new();
  ui::PlaceControl(surface, mode_combo, CHOICE_X, 111, 156, 26);
  NameForAssistiveTools(mode_combo, "工作模式");
  target_ip_check = BatchCheck(surface, "目标IP", 632, 140, 104);
  BatchAddress(surface, target_ip_ctrl, "目标IP", CHOICE_X, 139);
  target_port_check = BatchCheck(surface, "目标端口", 632, 168, 104);
  target_port_entry = BatchEntry(surface, false, "目标端口", CHOICE_X, 168, 96);
  sequential_check = BatchCheck(surface, "IP 依次分配", 632, 200, 110);
  BatchAddress(surface, first_ip_ctrl, "起始IP", CHOICE_X, 199);

  ui::AddGroupBox(surface, 622, 250, 308, 134, "其他操作");
  uri_check = BatchCheck(surface, "URI", 632, 264, 104);
  uri_entry = BatchEntry(surface, false, "URI", CHOICE_X, 264, 180);
  new_password_check = BatchCheck(surface, "新密码", 632, 292, 104);
  new_password_entry = BatchEntry(surface, true, "新密码", CHOICE_X, 292, 180);
  BatchLabel(surface, "（再次输入）", 632, 320);
  confirm_entry = BatchEntry(surface, true, "再次输入新密码", CHOICE_X, 320, 180);
  write_files_check = BatchCheck(surface, "写入文件", 632, 350, 104);
  reboot_check = BatchCheck(surface, "重启设备", CHOICE_X, 350, 104);

  BatchLabel(surface, "密码：", 632, 400);
  password_entry = BatchEntry(surface, true, "密码", CHOICE_X, 400, 180);
  BatchLabel(surface, "同时操作：", 632, 434);
  parallel_spin = gtk_spin_button_new_with_range(1, 256, 1);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(parallel_spin), DEFAULT_JOBS);
  ui::PlaceControl(surface, parallel_spin, CHOICE_X, 432, 110, 28);
  NameForAssistiveTools(parallel_spin, "同时操作");
  BatchLabel(surface, "台", CHOICE_X + 116, 434);

  struct Button {
    const char* label;
    int x;
    void (BatchDlg::*run)();
    GtkWidget** out;
  };
  GtkWidget* kept = nullptr;
  const Button buttons[] = {
      {"全选", 7, &BatchDlg::OnSelectAll, &kept},
      {"全不选", 75, &BatchDlg::OnSelectNone, &kept},
      {"导入计划…", 143, &BatchDlg::OnImportPlan, &kept},
      {"导出计划…", 211, &BatchDlg::OnExportPlan, &kept},
      {"预览", 279, &BatchDlg::OnPreview, &kept},
      {"开始", 347, &BatchDlg::OnStart, &kept},
      {"停止", 415, &BatchDlg::OnStop, &stop_button_},
      {"导出结果…", 483, &BatchDlg::OnExportResults, &results_button_},
      {"关闭", 551, &BatchDlg::OnCancel, &kept},
  };
  for (const Button& button : buttons) {
    GtkWidget* made = nullptr;
    auto run = button.run;
    // Through the virtual call, so "关闭" asks first as Escape does.
    ui::AddButton(surface, button.label, button.x, 327, 64, [this, run] { (this->*run)(); }, &made);
    *button.out = made;
    if (button.out == &kept && std::strcmp(button.label, "关闭") != 0) controls_.push_back(made);
  }

  summary_label = ui::CreateLabel("");
  gtk_label_set_ellipsize(GTK_LABEL(summary_label), PANGO_ELLIPSIZE_END);
  ui::PlaceControl(surface, summary_label, 10, 526, 920, 24);

  for (const char* item : {"TCP 服务器", "TCP 客户端", "HTTP 服务器", "HTTP 客户端"}) ui::ComboAddString(mode_combo, item);
  ui::ComboSetCurSel(mode_combo, 1);
  ui::SetWindowText(port_entry, "80");
  mask_ctrl.SetAddress(255, 255, 255, 0);
  gateway_ctrl.SetAddress(192, 168, 1, 1);
  target_ip_ctrl.SetAddress(192, 168, 1, 5);
  ui::SetWindowText(target_port_entry, "1001");
  ui::SetWindowText(uri_entry, "/api/ReadIdCard");

  // Every choice changes what the plan column shows.
  for (GtkWidget* check : {port_check, mask_check, gateway_check, mode_check, target_ip_check, target_port_check,
                           sequential_check, uri_check, new_password_check, write_files_check, reboot_check}) {
    ui::ConnectClicked(check, [this] { OnChoicesChanged(); });
    controls_.push_back(check);
  }
  for (GtkWidget* entry : {port_entry, target_port_entry, uri_entry, new_password_entry, confirm_entry, mode_combo}) {
    ui::ConnectChanged(entry, [this] { OnChoicesChanged(); });
    controls_.push_back(entry);
  }
  for (ui::CIpAddressCtrl* ctrl : {&mask_ctrl, &gateway_ctrl, &target_ip_ctrl, &first_ip_ctrl}) {
    for (GtkWidget* octet : ctrl->m_octet) ui::ConnectChanged(octet, [this] { OnChoicesChanged(); });
    controls_.push_back(ctrl->m_box);
  }
  controls_.push_back(password_entry);
  controls_.push_back(parallel_spin);
  gtk_widget_set_sensitive(stop_button_, FALSE);
  gtk_widget_set_sensitive(results_button_, FALSE);
}

void BatchDlg::AppendEntry(const DeviceRecord& record, bool in_table) {
  Entry entry;
  entry.record = record;
  entry.in_table = in_table;
  entries_.push_back(entry);
  const int row = Rows() - 1;
  device_list.InsertItem(row, "");
  ShowEntry(row);
}

void BatchDlg::ShowEntry(int row) {
  const Entry& entry = entries_[static_cast<std::size_t>(row)];
  device_list.SetItemText(row, BATCH_MAC_COLUMN, MacText(entry.record.mac).c_str());
  if (!entry.in_table) return;
  device_list.SetItemText(row, BATCH_ALIAS_COLUMN, entry.record.alias.c_str());
  device_list.SetItemText(row, BATCH_IP_COLUMN, entry.record.ip.c_str());
  device_list.SetItemText(row, BATCH_VERSION_COLUMN, DeviceVersionText(entry.record).c_str());
}

int BatchDlg::RowOfMac(const MacAddress& mac) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].record.mac == mac) return static_cast<int>(i);
  }
  return -1;
}

// A row is redrawn only when its text changes.
void BatchDlg::SetStatus(int row, const std::string& text) {
  if (Cell(row, BATCH_STATUS_COLUMN) != text) device_list.SetItemText(row, BATCH_STATUS_COLUMN, text.c_str());
}

void BatchDlg::SetPlanText(int row, const std::string& text) {
  if (Cell(row, BATCH_PLAN_COLUMN) != text) device_list.SetItemText(row, BATCH_PLAN_COLUMN, text.c_str());
}

// The columns quote aliases and a user's cells: escaped before they become markup.
std::string BatchDlg::TooltipOf(int row) const {
  const std::string plan = Cell(row, BATCH_PLAN_COLUMN);
  const std::string status = Cell(row, BATCH_STATUS_COLUMN);
  std::string markup;
  if (!plan.empty()) markup += "计划：" + MarkupEscaped(plan);
  if (!status.empty()) markup += (markup.empty() ? "" : "\n") + ("状态：" + MarkupEscaped(status));
  return markup;
}

gboolean BatchDlg::OnListTooltip(GtkWidget* tree, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip,
                                 gpointer data) {
  auto* self = static_cast<BatchDlg*>(data);
  GtkTreePath* path = nullptr;
  if (!gtk_tree_view_get_tooltip_context(GTK_TREE_VIEW(tree), &x, &y, keyboard, nullptr, &path, nullptr)) return FALSE;
  const std::string markup = self->TooltipOf(gtk_tree_path_get_indices(path)[0]);
  if (!markup.empty()) {
    gtk_tooltip_set_markup(tooltip, markup.c_str());
    gtk_tree_view_set_tooltip_row(GTK_TREE_VIEW(tree), tooltip, path);
  }
  gtk_tree_path_free(path);
  return markup.empty() ? FALSE : TRUE;
}

std::string BatchDlg::Summary() const {
  return GTK_IS_LABEL(summary_label) ? gtk_label_get_text(GTK_LABEL(summary_label)) : std::string();
}

void BatchDlg::Tick(int row, bool ticked) {
  device_list.SetItemCheck(row, ticked);
  OnChoicesChanged();
}

void BatchDlg::OnRowToggled(int row) {
  // The rows of a batch under way are fixed.
  if (Running()) {
    device_list.SetItemCheck(row, !device_list.GetItemCheck(row));
    return;
  }
  OnChoicesChanged();
}

void BatchDlg::OnSelectAll() {
  for (int row = 0; row < Rows(); ++row) device_list.SetItemCheck(row, true);
  OnChoicesChanged();
}

void BatchDlg::OnSelectNone() {
  for (int row = 0; row < Rows(); ++row) device_list.SetItemCheck(row, false);
  OnChoicesChanged();
}

void BatchDlg::OnChoicesChanged() {
  if (Running() || device_list.m_store == nullptr) return;
  std::vector<PlanRow> rows;
  std::vector<int> list_rows;
  std::string problem;
  const bool usable = MakeRows(false, &rows, &list_rows, &problem);
  std::size_t next = 0;
  for (int row = 0; row < Rows(); ++row) {
    std::string text;
    if (Ticked(row)) {
      if (!usable) {
        text = "（" + problem + "）";
      } else if (next < list_rows.size() && list_rows[next] == row) {
        text = PlannedWords(rows[next++]);
      }
    }
    if (Cell(row, BATCH_PLAN_COLUMN) != text) SetPlanText(row, text);
  }
}

bool BatchDlg::MakeRows(bool reads_only, std::vector<PlanRow>* rows, std::vector<int>* list_rows,
                        std::string* problem) {
  rows->clear();
  list_rows->clear();
  std::vector<FieldChange> fields;
  if (!reads_only) {
    if (ui::ButtonGetCheck(port_check) && !FormField(ConfigField::PORT, EntryText(port_entry), &fields, problem)) {
      return false;
    }
    if (ui::ButtonGetCheck(mask_check)) AddressField(ConfigField::MASK, mask_ctrl, &fields);
    if (ui::ButtonGetCheck(gateway_check)) AddressField(ConfigField::GATEWAY, gateway_ctrl, &fields);
    if (ui::ButtonGetCheck(mode_check)) {
      FieldChange mode;
      mode.field = ConfigField::MODE;
      const int item = ui::ComboGetCurSel(mode_combo);
      if (item < 0) {
        *problem = "请选择工作模式";
        return false;
      }
      mode.number = static_cast<std::uint16_t>(item);
      fields.push_back(mode);
    }
    if (ui::ButtonGetCheck(target_ip_check)) AddressField(ConfigField::TARGET_IP, target_ip_ctrl, &fields);
    if (ui::ButtonGetCheck(target_port_check) &&
        !FormField(ConfigField::TARGET_PORT, EntryText(target_port_entry), &fields, problem)) {
      return false;
    }
  }
  const bool sequential = !reads_only && ui::ButtonGetCheck(sequential_check);
  const std::uint64_t first = Ipv4Value(AddressIn(first_ip_ctrl));
  const bool has_uri = !reads_only && ui::ButtonGetCheck(uri_check);
  const std::string uri = EntryText(uri_entry);
  std::size_t uri_bytes = 0;
  if (has_uri && !UriFits(uri, &uri_bytes)) {
    *problem = "URI 占 " + std::to_string(uri_bytes) + " 字节，最多 " + std::to_string(DEVICE_TEXT_MAX_BYTES) + " 字节";
    return false;
  }
  const bool has_new_password = !reads_only && ui::ButtonGetCheck(new_password_check);
  SecretText new_password;
  if (has_new_password) {
    std::string confirmation = EntryText(confirm_entry);
    new_password.text() = EntryText(new_password_entry);
    const NewPasswordCheck check = CheckNewPassword(new_password.text(), confirmation);
    WipeString(confirmation);
    if (check != NewPasswordCheck::OK) {
      *problem = check == NewPasswordCheck::MISMATCH ? "两次输入的密码不相同！" : "密码长度不能超过15！";
      return false;
    }
  }

  int ticked = 0;
  for (int row = 0; row < Rows(); ++row) ticked += Ticked(row) ? 1 : 0;
  // Made in place: a moved row would leave its passwords' characters behind.
  rows->reserve(static_cast<std::size_t>(ticked));
  std::uint64_t assigned = 0;
  for (int list_row = 0; list_row < Rows(); ++list_row) {
    if (!Ticked(list_row)) continue;
    const MacAddress& mac = entries_[static_cast<std::size_t>(list_row)].record.mac;
    auto planned = std::find_if(imported_.begin(), imported_.end(), [&](const PlanRow& p) { return p.mac == mac; });
    const PlanRow* plan = planned != imported_.end() ? &*planned : nullptr;
    PlanRow& row = rows->emplace_back();
    list_rows->push_back(list_row);
    row.line = list_row + 1;
    row.mac = mac;
    if (plan != nullptr && plan->has_password) {
      row.has_password = true;
      CopySecret(plan->password, &row.password);
    }
    if (reads_only) continue;
    // The form's choices for every ticked device; a plan's cells go over them for its devices.
    row.changes = fields;
    if (plan != nullptr) {
      for (const FieldChange& change : plan->changes) SetChange(row.changes, change);
    }
    // A device the table lacks cannot be written: it takes no address.
    if (sequential && entries_[static_cast<std::size_t>(list_row)].in_table && !ChangesIp(row.changes)) {
      const std::uint64_t value = first + assigned++;
      if (value > 0xFFFFFFFFu) {
        *problem = "IP 依次分配：从 " + Ipv4Text(Ipv4FromValue(static_cast<std::uint32_t>(first))) + " 起的地址不够 " +
                   std::to_string(ticked) + " 台设备";
        rows->clear();
        list_rows->clear();
        return false;
      }
      FieldChange ip;
      ip.field = ConfigField::IP;
      ip.address = Ipv4FromValue(static_cast<std::uint32_t>(value));
      row.changes.push_back(ip);
    }
    row.has_uri = plan != nullptr && plan->has_uri ? true : has_uri;
    row.uri = plan != nullptr && plan->has_uri ? plan->uri : (has_uri ? uri : std::string());
    if (plan != nullptr && plan->has_new_password) {
      row.has_new_password = true;
      CopySecret(plan->new_password, &row.new_password);
    } else if (has_new_password) {
      row.has_new_password = true;
      CopySecret(new_password, &row.new_password);
    }
    row.write_files = ui::ButtonGetCheck(write_files_check) || (plan != nullptr && plan->write_files);
    row.reboot = ui::ButtonGetCheck(reboot_check) || (plan != nullptr && plan->reboot);
  }
  return true;
}

bool BatchDlg::SomeTicked() {
  for (int row = 0; row < Rows(); ++row) {
    if (Ticked(row)) return true;
  }
  MessageBox("请先勾选设备！", nullptr, ui::MB_OK);
  return false;
}

void BatchDlg::OnPreview() { Begin(Goal::PREVIEW); }

void BatchDlg::OnStart() { Begin(Goal::START); }

void BatchDlg::Begin(Goal goal) {
  if (Running()) return;
  if (!SomeTicked()) return;
  std::vector<PlanRow> rows;
  std::vector<int> list_rows;
  std::string problem;
  if (!MakeRows(goal == Goal::EXPORT_PLAN, &rows, &list_rows, &problem)) {
    MessageBox(problem.c_str(), nullptr, ui::MB_OK);
    return;
  }
  rollout_.reset();  // it refers to the rows it replaces
  rows_ = std::move(rows);
  list_rows_ = std::move(list_rows);
  clashes_.assign(rows_.size(), std::string());
  results_.clear();
  goal_ = goal;
  for (int row = 0; row < Rows(); ++row) SetStatus(row, "");
  ShowSummary("");
  OnChoicesChanged();

  // What no single device could object to: the files fit, and no address goes to two devices.
  bool held = false;
  std::shared_ptr<const FlashImage> image;
  const bool writes_files = std::any_of(rows_.begin(), rows_.end(), [](const PlanRow& row) { return row.write_files; });
  if (goal != Goal::EXPORT_PLAN && writes_files) {
    int placed = PAGE_IMAGE_READY;
    image = owner_.BatchImage(&placed);
    if (placed != PAGE_IMAGE_READY) {
      for (std::size_t r = 0; r < rows_.size(); ++r) {
        if (rows_[r].write_files) clashes_[r] = PageImageWords(placed);
      }
      held = true;
    }
  }
  auto row_of_line = [this](int line) {
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      if (rows_[r].line == line) return r;
    }
    return std::size_t{0};
  };
  for (const PlanProblem& clash : PlanAddressClashes(rows_)) {
    const std::size_t a = row_of_line(clash.line);
    const std::size_t b = row_of_line(clash.other_line);
    if (clashes_[a].empty()) clashes_[a] = AddressTwiceWords(clash.ip, rows_[b].mac);
    if (clashes_[b].empty()) clashes_[b] = AddressTwiceWords(clash.ip, rows_[a].mac);
    held = true;
  }

  RolloutSettings settings;
  settings.parallel = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(parallel_spin));
  settings.reboot_timeout_ms = reboot_timeout_ms;
  settings.image = image;
  std::string password = EntryText(password_entry);
  runner_.SetPassword(password);
  rollout_ = std::make_unique<Rollout>(rows_, password, settings);
  WipeString(password);
  std::vector<int> answering(static_cast<std::size_t>(owner_.engine.device_count()));
  std::iota(answering.begin(), answering.end(), 0);
  rollout_->Locate(owner_.engine, answering);
  if (held && goal == Goal::START) {
    // Stopped before anything is sent.
    Finish(BatchStage::REFUSED);
    return;
  }
  runner_.ClearStop();
  const std::vector<DeviceRecord> devices = rollout_->ReadDevices(&job_rows_);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const RolloutRow& state = rollout_->rows()[r];
    SetStatus(list_rows_[r], state.found() ? RunningStatus(FleetStep::NONE, 0, 0)
                                           : EndStatus(EndOfRow(state, BatchStage::PREVIEW, reboot_timeout_ms)));
  }
  StartRun(Run::READ, devices);
}

void BatchDlg::StartRun(Run run, const std::vector<DeviceRecord>& devices) {
  Rollout* rollout = rollout_.get();
  const std::vector<std::size_t> jobs = job_rows_;
  const bool reads = run == Run::READ;
  // Job threads: each job's row, read or written.
  FleetRunner::Work work = [rollout, jobs, reads](DeviceLink& link, std::size_t job) {
    if (reads) {
      rollout->ReadRow(jobs[job], link);
    } else {
      rollout->WriteRow(jobs[job], link);
    }
  };
  if (!runner_.Start(devices, rollout->settings().parallel, std::move(work))) return;
  run_ = run;
  SetControlsSensitive(false);
  ArmPollTimer();
}

void BatchDlg::SetControlsSensitive(bool sensitive) {
  if (m_dialog == nullptr) return;
  for (GtkWidget* control : controls_) gtk_widget_set_sensitive(control, sensitive);
  gtk_widget_set_sensitive(stop_button_, !sensitive);
  gtk_widget_set_sensitive(results_button_, sensitive && !results_.empty());
}

gboolean BatchDlg::OnRunnerReadable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<BatchDlg*>(data);
  if (self->m_dialog != nullptr) self->PollRunner();
  return G_SOURCE_CONTINUE;
}

gboolean BatchDlg::OnPollTimer(gpointer data) {
  auto* self = static_cast<BatchDlg*>(data);
  self->poll_timer_ = 0;
  if (self->m_dialog != nullptr) self->PollRunner();
  return G_SOURCE_REMOVE;
}

void BatchDlg::PollRunner() {
  shown_.clear();
  const bool under_way = runner_.Poll([this](const JobEvent& event) { OnJobEvent(event); });
  // A row's last word in this poll is the one shown.
  for (const auto& [row, text] : shown_) SetStatus(row, text);
  shown_.clear();
  if (run_ == Run::WRITE) ShowSummary(RunningSummaryWords(rows_.size(), rows_done_, rows_failed_));
  if (!under_way && Running()) OnRunEnded();
  ArmPollTimer();
}

// The runner wants a turn without being woken: a search for a device a job waits for, or block counts
// held back so that the window is not redrawn for every block.
void BatchDlg::ArmPollTimer() {
  if (poll_timer_ != 0) {
    g_source_remove(poll_timer_);
    poll_timer_ = 0;
  }
  if (!Running()) return;
  const int ms = runner_.NextPollMs();
  if (ms >= 0) poll_timer_ = g_timeout_add(static_cast<guint>(ms), &BatchDlg::OnPollTimer, this);
}

void BatchDlg::OnJobEvent(const JobEvent& event) {
  if (event.job >= job_rows_.size()) return;
  const std::size_t r = job_rows_[event.job];
  const int row = list_rows_[r];
  switch (event.kind) {
    case JobEventKind::BEGAN:
      break;
    case JobEventKind::STEP:
      shown_[row] = RunningStatus(event.step, 0, 0);
      break;
    case JobEventKind::BLOCKS:
      shown_[row] = RunningStatus(FleetStep::WRITE_FILES, event.done, event.total);
      break;
    case JobEventKind::ENDED: {
      // Its job's thread is done with the row: it is read here from now on.
      const RolloutRow& state = rollout_->rows()[r];
      if (run_ == Run::READ) {
        shown_[row] = AfterReadStatus(state);
        break;
      }
      const RowEnd end = EndOfRow(state, BatchStage::WRITTEN, reboot_timeout_ms);
      shown_[row] = EndStatus(end);
      ++(end.kind == RowEnd::DONE ? rows_done_ : rows_failed_);
      break;
    }
  }
}

void BatchDlg::OnRunEnded() {
  const Run ended = run_;
  run_ = Run::NONE;
  rollout_->Finish(job_rows_, runner_.Started());
  if (ended == Run::READ) {
    OnReadsEnded();
  } else {
    OnWritesEnded();
  }
}

void BatchDlg::OnReadsEnded() {
  if (goal_ == Goal::EXPORT_PLAN) {
    std::vector<PlanDevice> devices;
    std::size_t unread = 0;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const RolloutRow& state = rollout_->rows()[r];
      if (!state.was_read()) {
        ++unread;
        continue;
      }
      devices.push_back(PlanDevice{MacText(state.row->mac), state.before});
      SetStatus(list_rows_[r], "已导出");
    }
    std::vector<std::size_t> aliases_left_out;
    const std::string csv = PlanCsv(devices, &aliases_left_out);
    GError* error = nullptr;
    const bool written = g_file_set_contents(export_path_.c_str(), csv.data(), static_cast<gssize>(csv.size()), &error);
    SetControlsSensitive(true);
    if (!written) {
      const std::string text = FileProblemText("导出失败", export_path_, error, ErrorContext::WRITE_FILE);
      g_clear_error(&error);
      ShowSummary("");
      MessageBox(text.c_str(), nullptr, ui::MB_OK);
    } else {
      ShowSummary(PlanExportSummaryWords(devices.size(), unread, aliases_left_out.size()));
    }
    if (close_after_run_) ui::CDialog::OnCancel();
    return;
  }
  const bool problems = rollout_->Check();
  const bool clashes = std::any_of(clashes_.begin(), clashes_.end(), [](const std::string& c) { return !c.empty(); });
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const RolloutRow& state = rollout_->rows()[r];
    if (state.was_read()) SetPlanText(list_rows_[r], DifferenceWords(state));
  }
  if (goal_ == Goal::PREVIEW) {
    Finish(BatchStage::PREVIEW);
    return;
  }
  if (problems || clashes || runner_.stopped()) {
    Finish(BatchStage::REFUSED);
    return;
  }
  const std::vector<DeviceRecord> devices = rollout_->WriteDevices(&job_rows_);
  for (std::size_t r : job_rows_) SetStatus(list_rows_[r], RunningStatus(FleetStep::NONE, 0, 0));
  // The rows not written have failed already (their reads, or their devices not found).
  rows_done_ = 0;
  rows_failed_ = rows_.size() - job_rows_.size();
  StartRun(Run::WRITE, devices);
}

void BatchDlg::OnWritesEnded() { Finish(BatchStage::WRITTEN); }

void BatchDlg::Finish(BatchStage stage) {
  results_.clear();
  std::size_t done = 0;
  std::size_t ready = 0;
  std::size_t held = 0;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const RolloutRow& state = rollout_->rows()[r];
    RowEnd end;
    if (!clashes_[r].empty()) {
      end.kind = RowEnd::FAILED;
      end.reason = clashes_[r];
    } else {
      end = EndOfRow(state, stage, reboot_timeout_ms);
    }
    if (!clashes_[r].empty() || !state.problems.empty()) ++held;
    done += end.kind == RowEnd::DONE ? 1 : 0;
    ready += end.kind == RowEnd::READY ? 1 : 0;
    SetStatus(list_rows_[r], EndStatus(end));
    BatchResult result;
    result.mac = MacText(state.row->mac);
    result.ip = AddressNow(state);
    result.result = EndWord(end.kind);
    result.done = DoneWords(state.done);
    result.message = end.reason;
    result.seconds = state.seconds;
    results_.push_back(result);
  }
  const std::size_t count = rows_.size();
  std::string summary;
  switch (stage) {
    case BatchStage::PREVIEW:
      summary = PreviewSummaryWords(count, ready, count - ready);
      break;
    case BatchStage::REFUSED:
      summary = RefusedSummaryWords(count, held, runner_.stopped() && held == 0);
      break;
    case BatchStage::WRITTEN:
      summary = SummaryWords(count, done, count - done, runner_.stopped());
      break;
  }
  ShowSummary(summary);
  SetControlsSensitive(true);
  if (close_after_run_) ui::CDialog::OnCancel();
}

void BatchDlg::ShowSummary(const std::string& text) {
  if (m_dialog == nullptr || !GTK_IS_LABEL(summary_label)) return;
  if (text != gtk_label_get_text(GTK_LABEL(summary_label))) gtk_label_set_text(GTK_LABEL(summary_label), text.c_str());
}

void BatchDlg::OnStop() {
  if (!Running()) return;
  // No further device starts; transfers and waits for rebooted devices end now (已中断).
  runner_.Stop(true);
  if (rollout_ != nullptr) rollout_->Stop();
}

void BatchDlg::OnCancel() {
  if (Running()) {
    if (MessageBox("批量操作正在进行。停止并关闭窗口吗？", nullptr, ui::MB_OKCANCEL) != ui::IDOK) return;
    // The box ran a loop of its own: the batch may have ended meanwhile.
    if (Running()) {
      close_after_run_ = true;
      OnStop();
      return;
    }
  }
  StopWatching();
  ui::CDialog::OnCancel();
}

gboolean BatchDlg::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<BatchDlg*>(data);
  if (!self->Running()) return FALSE;
  self->OnCancel();
  return TRUE;
}

void BatchDlg::OnDeviceChanged(const EngineEvent& event) {
  if (event.device < 0 || event.device >= owner_.engine.device_count()) return;
  const DeviceRecord& record = owner_.engine.device(event.device);
  runner_.Answered(record);
  const int row = RowOfMac(record.mac);
  if (row < 0) {
    AppendEntry(record, true);
    return;
  }
  Entry& entry = entries_[static_cast<std::size_t>(row)];
  const bool shown_anew = !entry.in_table || (event.changed & (CELL_IP | CELL_ALIAS | CELL_VERSION)) != 0;
  entry.record = record;
  entry.in_table = true;
  if (shown_anew) ShowEntry(row);
}

std::string BatchDlg::ChooseFile(const char* title, bool save, const char* name) {
  GtkWidget* chooser = gtk_file_chooser_dialog_new(
      title, m_dialog != nullptr ? GTK_WINDOW(m_dialog) : nullptr,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "取消", GTK_RESPONSE_CANCEL,
      save ? "保存" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name);
  } else {
    // The working folder, where the window keeps its page, rather than the recently used files.
    gchar* folder = g_get_current_dir();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder);
    g_free(folder);
  }
  std::string path;
  if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (chosen != nullptr) path = chosen;
    g_free(chosen);
  }
  gtk_widget_destroy(chooser);
  return path;
}

void BatchDlg::OnImportPlan() {
  if (Running()) return;
  const std::string path = ChooseFile("导入计划", false, nullptr);
  if (!path.empty()) ImportPlan(path);
}

bool BatchDlg::ImportPlan(const std::string& path) {
  // The plan may hold passwords: read without a copy left behind, wiped once parsed.
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    const std::string text = FileProblemText("无法读取计划", path, error, ErrorContext::READ_FILE);
    g_clear_error(&error);
    MessageBox(text.c_str(), nullptr, ui::MB_OK);
    return false;
  }
  SecretText text;
  text.Append(contents, length);
  SecureWipe(contents, length);
  g_free(contents);

  std::vector<PlanRow> rows;
  std::vector<PlanProblem> problems;
  if (!ParsePlan(text.text(), &rows, &problems)) {
    std::string message = "计划有问题，未导入：";
    for (std::size_t i = 0; i < problems.size() && i < PROBLEMS_SHOWN; ++i) message += "\n" + PlanProblemWords(problems[i]);
    if (problems.size() > PROBLEMS_SHOWN) {
      message += "\n……还有 " + std::to_string(problems.size() - PROBLEMS_SHOWN) + " 个问题";
    }
    MessageBox(message.c_str(), nullptr, ui::MB_OK);
    return false;
  }
  imported_ = std::move(rows);
  std::size_t not_listed = 0;
  for (int row = 0; row < Rows(); ++row) device_list.SetItemCheck(row, false);
  for (const PlanRow& planned : imported_) {
    int row = RowOfMac(planned.mac);
    if (row < 0) {
      DeviceRecord record;
      record.mac = planned.mac;
      AppendEntry(record, false);
      row = Rows() - 1;
    }
    if (!entries_[static_cast<std::size_t>(row)].in_table) {
      ++not_listed;
      SetStatus(row, "未找到：设备不在列表中");
    }
    device_list.SetItemCheck(row, true);
  }
  OnChoicesChanged();
  ShowSummary(ImportSummaryWords(imported_.size(), not_listed));
  return true;
}

void BatchDlg::OnExportPlan() {
  if (Running()) return;
  if (!SomeTicked()) return;
  const std::string path = ChooseFile("导出计划", true, "plan.csv");
  if (!path.empty()) ExportPlan(path);
}

void BatchDlg::ExportPlan(const std::string& path) {
  export_path_ = path;
  Begin(Goal::EXPORT_PLAN);
}

void BatchDlg::OnExportResults() {
  if (Running() || results_.empty()) return;
  const std::string path = ChooseFile("导出结果", true, "results.csv");
  if (!path.empty()) ExportResults(path);
}

bool BatchDlg::ExportResults(const std::string& path) {
  const std::string csv = ResultsCsv(results_);
  GError* error = nullptr;
  if (g_file_set_contents(path.c_str(), csv.data(), static_cast<gssize>(csv.size()), &error)) return true;
  const std::string text = FileProblemText("导出失败", path, error, ErrorContext::WRITE_FILE);
  g_clear_error(&error);
  MessageBox(text.c_str(), nullptr, ui::MB_OK);
  return false;
}
