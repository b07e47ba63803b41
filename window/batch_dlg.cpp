// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/batch_dlg.h"

#include <glib-unix.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "base/file_reading.h"
#include "base/secure_wipe.h"
#include "base/string_format.h"
#include "config/form_defaults.h"
#include "config/page_file.h"
#include "device/command_session.h"
#include "fleet/run_report.h"
#include "report/report_csv.h"
#include "report/report_html.h"
#include "report/report_pdf.h"
#include "store/store_time.h"
#include "base/csv_text.h"
#include "window/device_table.h"
#include "window/error_words.h"
#include "window/question_words.h"
#include "window/window_store.h"

namespace {

// The window's least size; it may be made larger, and the list takes the room.
constexpr int BATCH_WIDTH = 1000;
constexpr int BATCH_HEIGHT = 600;
// The choices, right of the list, in a panel of their own: its size, and where the controls start
// right of their check boxes.
constexpr int PANEL_WIDTH = 310;
// The lowest control, the number of parallel jobs, ends at 426 + 28 = 454, so this height just
// holds the panel. Move a control further down and this must grow with it.
constexpr int PANEL_HEIGHT = 462;
constexpr int CHOICE_X = 120;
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

void ShowOctetsIn(ui::CIpAddressCtrl& ctrl, const std::uint8_t octets[4]) {
  ctrl.SetAddress(octets[0], octets[1], octets[2], octets[3]);
}

// A text that does not parse shows the fallback instead; the start address of the form relies on
// this when no device is listed.
void ShowAddressIn(ui::CIpAddressCtrl& ctrl, const std::string& text, const std::uint8_t fallback[4]) {
  Ipv4Address address{};
  if (!ParseIpv4(text, &address)) std::memcpy(address.data(), fallback, 4);
  ShowOctetsIn(ctrl, address.data());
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

}  // namespace

// The hooks carry a batch along: job events go to rollout_, which answers through its listener,
// this dialog; the end of a run lets it go on to the next phase or finish; the end of a turn draws
// what was collected. rollout_ is empty until the first Begin, hence the tests.
BatchDlg::BatchDlg(BatchOwner& owner)
    : ui::CDialog("批量操作", BATCH_WIDTH, BATCH_HEIGHT),
      owner_(owner),
      engine_(owner.Engine()),
      runner_(engine_),
      source_(runner_, RunnerSource::Hooks{[this](const JobEvent& event) {
                                             if (rollout_ != nullptr) rollout_->OnJobEvent(event);
                                           },
                                           [this] {
                                             // The turn's statuses first: the next phase's come after.
                                             ShowTurnStatuses();
                                             if (rollout_ != nullptr) rollout_->OnRunEnded();
                                           },
                                           [this] { OnTurnEnded(); }}) {
  m_resizable = true;
}

// self_ is a shared cell holding this dialog's address. It is emptied first, so a report that
// finishes later finds null and drops its result. Then the events are cut off before rollout_,
// which their hooks use, is destroyed.
BatchDlg::~BatchDlg() {
  *self_ = nullptr;
  StopWatching();
  // A batch still under way is cut short before what it reports to goes.
  rollout_.reset();
}

// Also called before anything is attached, at the start of OnInitDialog, so that a dialog run a
// second time does not hear each event twice.
void BatchDlg::StopWatching() {
  source_.Detach();
  answers_.End();
}

// The order counts: the last run's state goes, the controls are built, the devices are listed, and
// the events are connected after that, so that each of them finds finished rows and labels to work
// on.
int BatchDlg::OnInitDialog() {
  StopWatching();
  controls_.clear();
  entries_.clear();
  rows_by_mac_.clear();
  BuildControls();
  // Row i of the list and entries_[i] describe the same device throughout; AppendEntry keeps them
  // in step.
  for (int i = 0; i < engine_.device_count(); ++i) AppendEntry(engine_.device(i), true);
  MacAddress selected_mac{};
  // Stays -1 when nothing is selected in the main window or the device is not in the list; then no
  // row is ticked here.
  const int selected = owner_.SelectedMac(&selected_mac) ? RowOfMac(selected_mac) : -1;
  if (selected >= 0) device_list.SetItemCheck(selected, true);
  ShowTickedCount();
  // Every device the engine holds is listed; one that answered once it was full is not.
  if (const std::size_t left_out = engine_.devices_left_out(); left_out > 0) {
    ShowSummary("另有 " + std::to_string(left_out) + " 台设备应答但未列出（设备表已满）");
  }
  // The main window's password and first address as starting points.
  std::string password = owner_.PasswordText();
  ui::SetWindowText(password_entry, password.c_str());
  WipeString(password);
  // The selected device's address comes first, else that of the first device listed, else the
  // default of the form.
  ShowAddressIn(first_ip_ctrl, selected >= 0 ? entries_[static_cast<std::size_t>(selected)].record.ip
                                             : (entries_.empty() ? "" : entries_[0].record.ip),
                DefaultFormValues().device_ip);
  OnChoicesChanged();

  source_.Attach();
  answers_ = engine_.Subscribe([this](EngineEvent& event) {
    if (event.kind == EngineEventKind::DEVICE_CHANGED) OnDeviceChanged(event);
  });
  if (m_dialog != nullptr) g_signal_connect(m_dialog, "delete-event", G_CALLBACK(&BatchDlg::OnDeleteEvent), this);
  return 1;
}

// A grid with two columns: the bar and the list one above the other on the left, the panel of
// choices beside both, and below them, across both columns, the buttons, the progress row and the
// summary. BuildList must have run before the list is placed.
void BatchDlg::BuildControls() {
  // The dialog's surface keeps the choices at their places, right of the list; a grid around it gives
  // the list whatever room the window gets.
  GtkWidget* surface = m_surface;
  GtkWidget* content = gtk_widget_get_parent(surface);
  GtkWidget* grid = gtk_grid_new();
  gtk_container_set_border_width(GTK_CONTAINER(grid), 10);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  if (GTK_IS_CONTAINER(content)) {
    // Removing the surface from its container drops the container's reference. This one keeps it
    // alive until the grid has taken its own, and is released under the same condition below.
    g_object_ref(surface);
    gtk_container_remove(GTK_CONTAINER(content), surface);
    gtk_box_pack_start(GTK_BOX(content), grid, TRUE, TRUE, 0);
  }
  gtk_widget_set_hexpand(surface, FALSE);
  gtk_widget_set_vexpand(surface, FALSE);
  gtk_widget_set_valign(surface, GTK_ALIGN_START);
  gtk_widget_set_size_request(surface, PANEL_WIDTH, PANEL_HEIGHT);
  gtk_grid_attach(GTK_GRID(grid), surface, 1, 0, 1, 2);
  if (GTK_IS_CONTAINER(content)) g_object_unref(surface);

  // Above the list: the ticked rows counted, the filter.
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  ticked_label = ui::CreateLabel("");
  gtk_box_pack_start(GTK_BOX(bar), ticked_label, FALSE, FALSE, 0);
  only_ticked_check = ui::CreateCheckBox("只显示已选");
  // Widgets packed at the end fill the bar from the right, so it reads label, entry, check box
  // although they are added the other way round.
  gtk_box_pack_end(GTK_BOX(bar), only_ticked_check, FALSE, FALSE, 0);
  filter_entry = ui::CreateEntry(false);
  gtk_entry_set_placeholder_text(GTK_ENTRY(filter_entry), "别名、IP 或 MAC");
  gtk_entry_set_width_chars(GTK_ENTRY(filter_entry), 22);
  NameForAssistiveTools(filter_entry, "筛选");
  gtk_box_pack_end(GTK_BOX(bar), filter_entry, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(bar), ui::CreateLabel("筛选："), FALSE, FALSE, 0);
  gtk_grid_attach(GTK_GRID(grid), bar, 0, 0, 1, 1);
  ui::ConnectChanged(filter_entry, [this] { OnFilterChanged(); });
  ui::ConnectClicked(only_ticked_check, [this] { OnFilterChanged(); });

  BuildList();
  gtk_widget_set_hexpand(device_list.m_scrolled, TRUE);
  gtk_widget_set_vexpand(device_list.m_scrolled, TRUE);
  gtk_widget_set_size_request(device_list.m_scrolled, 300, 200);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(device_list.m_scrolled), GTK_SHADOW_IN);
  gtk_grid_attach(GTK_GRID(grid), device_list.m_scrolled, 0, 1, 1, 1);

  // The buttons at their places in a row of their own, under the list.
  GtkWidget* buttons_row = gtk_fixed_new();
  gtk_widget_set_size_request(buttons_row, -1, 26);
  gtk_grid_attach(GTK_GRID(grid), buttons_row, 0, 2, 2, 1);

  // The whole batch: a bar and its line, then the summary.
  GtkWidget* progress_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  progress_bar = gtk_progress_bar_new();
  gtk_widget_set_valign(progress_bar, GTK_ALIGN_CENTER);
  NameForAssistiveTools(progress_bar, "进度");
  gtk_box_pack_start(GTK_BOX(progress_row), progress_bar, TRUE, TRUE, 0);
  progress_label = ui::CreateLabel("");
  gtk_label_set_ellipsize(GTK_LABEL(progress_label), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(progress_label), 0);
  // A label that may ellipsize asks for very little width. The 40 characters hold its place, so
  // the bar beside it does not change length with each new text.
  gtk_label_set_width_chars(GTK_LABEL(progress_label), 40);
  gtk_box_pack_start(GTK_BOX(progress_row), progress_label, FALSE, FALSE, 0);
  gtk_grid_attach(GTK_GRID(grid), progress_row, 0, 3, 2, 1);

  ui::AddGroupBox(surface, 0, 8, 308, 222, "设置字段");
  port_check = BatchCheck(surface, "服务端口", 10, 22, 104);
  port_entry = BatchEntry(surface, false, "服务端口", CHOICE_X, 22, 96);
  mask_check = BatchCheck(surface, "子网掩码", 10, 50, 104);
  BatchAddress(surface, mask_ctrl, "子网掩码", CHOICE_X, 49);
  gateway_check = BatchCheck(surface, "网关", 10, 78, 104);
  BatchAddress(surface, gateway_ctrl, "网关", CHOICE_X, 77);
  mode_check = BatchCheck(surface, "工作模式", 10, 106, 104);
  mode_combo = gtk_combo_box_text_new();
  ui::PlaceControl(surface, mode_combo, CHOICE_X, 105, 156, 26);
  NameForAssistiveTools(mode_combo, "工作模式");
  target_ip_check = BatchCheck(surface, "目标IP", 10, 134, 104);
  BatchAddress(surface, target_ip_ctrl, "目标IP", CHOICE_X, 133);
  target_port_check = BatchCheck(surface, "目标端口", 10, 162, 104);
  target_port_entry = BatchEntry(surface, false, "目标端口", CHOICE_X, 162, 96);
  sequential_check = BatchCheck(surface, "IP 依次分配", 10, 194, 110);
  BatchAddress(surface, first_ip_ctrl, "起始IP", CHOICE_X, 193);

  ui::AddGroupBox(surface, 0, 244, 308, 134, "其他操作");
  uri_check = BatchCheck(surface, "URI", 10, 258, 104);
  uri_entry = BatchEntry(surface, false, "URI", CHOICE_X, 258, 180);
  new_password_check = BatchCheck(surface, "新密码", 10, 286, 104);
  new_password_entry = BatchEntry(surface, true, "新密码", CHOICE_X, 286, 180);
  BatchLabel(surface, "（再次输入）", 10, 314);
  confirm_entry = BatchEntry(surface, true, "再次输入新密码", CHOICE_X, 314, 180);
  write_files_check = BatchCheck(surface, "写入文件", 10, 344, 104);
  reboot_check = BatchCheck(surface, "重启设备", CHOICE_X, 344, 104);

  BatchLabel(surface, "密码：", 10, 394);
  password_entry = BatchEntry(surface, true, "密码", CHOICE_X, 394, 180);
  BatchLabel(surface, "同时操作：", 10, 428);
  parallel_spin = gtk_spin_button_new_with_range(1, 256, 1);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(parallel_spin), DEFAULT_JOBS);
  ui::PlaceControl(surface, parallel_spin, CHOICE_X, 426, 110, 28);
  NameForAssistiveTools(parallel_spin, "同时操作");
  BatchLabel(surface, "台", CHOICE_X + 116, 428);

  // `out` sorts the buttons: those pointing at `kept` need no member, and except for "关闭" they go
  // into controls_, to be greyed during a batch. The other three have members because
  // SetControlsSensitive switches each by a rule of its own.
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
      {"导出报告…", 551, &BatchDlg::OnExportReport, &report_button_},
      {"关闭", 619, &BatchDlg::OnCancel, &kept},
  };
  for (const Button& button : buttons) {
    GtkWidget* made = nullptr;
    // Copied so that the lambda holds the method pointer itself; the table is a local and is gone
    // when a button is clicked.
    auto run = button.run;
    // Through the virtual call, so "关闭" asks first as Escape does.
    ui::AddButton(buttons_row, button.label, button.x, 0, 64, [this, run] { (this->*run)(); }, &made);
    *button.out = made;
    // "关闭" stays out of controls_ and so can be clicked during a batch, where OnCancel offers to
    // stop it.
    if (button.out == &kept && std::strcmp(button.label, "关闭") != 0) controls_.push_back(made);
  }

  summary_label = ui::CreateLabel("");
  gtk_label_set_ellipsize(GTK_LABEL(summary_label), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(summary_label), 0);
  gtk_widget_set_hexpand(summary_label, TRUE);
  gtk_grid_attach(GTK_GRID(grid), summary_label, 0, 4, 2, 1);

  // The position of an item is the number that ReadChoices writes as the mode, so moving an item
  // in this list changes what is sent.
  for (const char* item : WORK_MODE_ITEMS) ui::ComboAddString(mode_combo, item);
  const ConfigFormValues defaults = DefaultFormValues();
  ui::ComboSetCurSel(mode_combo, defaults.work_mode);
  ui::SetWindowText(port_entry, defaults.service_port.c_str());
  ShowOctetsIn(mask_ctrl, defaults.netmask);
  ShowOctetsIn(gateway_ctrl, defaults.gateway);
  ShowOctetsIn(target_ip_ctrl, defaults.target_ip);
  ui::SetWindowText(target_port_entry, defaults.target_port.c_str());
  ui::SetWindowText(uri_entry, DEFAULT_URI);

  // Every choice changes what the plan column shows.
  for (GtkWidget* check : {port_check, mask_check, gateway_check, mode_check, target_ip_check, target_port_check,
                           sequential_check, uri_check, new_password_check, write_files_check, reboot_check}) {
    ui::ConnectClicked(check, [this] { OnChoicesChanged(); });
    controls_.push_back(check);
  }
  for (GtkWidget* entry : {port_entry, target_port_entry, uri_entry, new_password_entry, confirm_entry, mode_combo}) {
    // Connected after the defaults were filled in above, so that setting those does not recompute
    // the plan column time and again for a half-built dialog.
    ui::ConnectChanged(entry, [this] { OnChoicesChanged(); });
    controls_.push_back(entry);
  }
  for (ui::CIpAddressCtrl* ctrl : {&mask_ctrl, &gateway_ctrl, &target_ip_ctrl, &first_ip_ctrl}) {
    for (GtkWidget* octet : ctrl->m_octet) ui::ConnectChanged(octet, [this] { OnChoicesChanged(); });
    controls_.push_back(ctrl->m_box);
  }
  // The password and the number of parallel jobs do not alter the plan column, so they are not
  // connected to OnChoicesChanged, but they too are locked while a batch runs.
  controls_.push_back(password_entry);
  controls_.push_back(parallel_spin);
  gtk_widget_set_sensitive(stop_button_, FALSE);
  gtk_widget_set_sensitive(results_button_, FALSE);
  gtk_widget_set_sensitive(report_button_, FALSE);
}

namespace {

// Pixels a text takes in the list's font, with room for the cell's padding.
int ColumnWidthFor(GtkWidget* tree, const char* text) {
  PangoLayout* layout = gtk_widget_create_pango_layout(tree, text);
  int width = 0;
  pango_layout_get_pixel_size(layout, &width, nullptr);
  g_object_unref(layout);
  return width + 16;
}

// The order of two cells: addresses by their value (an empty cell last), MACs (of one width, in one
// case) as they are written, other texts as a person orders names ("读卡器-9" before "读卡器-10").
int CellOrderOf(int column, const char* a, const char* b) {
  if (column == BATCH_MAC_COLUMN) return std::strcmp(a, b);
  if (column == BATCH_IP_COLUMN) {
    Ipv4Address ip_a{};
    Ipv4Address ip_b{};
    const bool has_a = ParseIpv4(a, &ip_a);
    const bool has_b = ParseIpv4(b, &ip_b);
    if (has_a != has_b) return has_a ? -1 : 1;
    if (has_a) return Ipv4Value(ip_a) < Ipv4Value(ip_b) ? -1 : Ipv4Value(ip_a) > Ipv4Value(ip_b) ? 1 : 0;
  }
  gchar* key_a = g_utf8_collate_key_for_filename(a, -1);
  gchar* key_b = g_utf8_collate_key_for_filename(b, -1);
  const int order = std::strcmp(key_a, key_b);
  g_free(key_a);
  g_free(key_b);
  return order;
}

// Text as the filter compares it: case folded.
std::string Folded(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  gchar* folded = g_utf8_casefold(valid, -1);
  std::string out = folded;
  g_free(folded);
  g_free(valid);
  return out;
}

// Turns 02:77:00:00:00:0a and 02-77-00-00-00-0a both into 02770000000a, so that either way of
// writing finds the other.
std::string WithoutSeparators(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ':' || c == '-' || c == '.'; }),
             text.end());
  return text;
}

}  // namespace

// Columns are appended in this order, which fixes their positions: box 0, alias 1, IP 2, MAC 3,
// version 4, plan 5, status 6. The two positions expanded below depend on it. EllipsizeCells and
// EnableViewOrder cover the columns that exist, so they come after the last one.
void BatchDlg::BuildList() {
  device_list.Create();
  GtkWidget* tree = device_list.m_tree;
  device_list.InsertCheckColumn("", 28, [this](int row) { OnRowToggled(row); });
  device_list.InsertColumn(BATCH_ALIAS_COLUMN, "别名", 0, 88, -1);
  // Wide enough for any address and any MAC in the list's font.
  device_list.InsertColumn(BATCH_IP_COLUMN, "IP", 0, ColumnWidthFor(tree, "255.255.255.255"), -1);
  device_list.InsertColumn(BATCH_MAC_COLUMN, "MAC", 0, ColumnWidthFor(tree, "DD:DD:DD:DD:DD:DD"), -1);
  device_list.InsertColumn(BATCH_VERSION_COLUMN, "版本", 0, 40, -1);
  device_list.InsertColumn(BATCH_PLAN_COLUMN, "计划", 0, 116, -1);
  device_list.InsertColumn(BATCH_STATUS_COLUMN, "状态", 0, 124, -1);
  // The plan and the status take the room a larger window gives.
  for (int position : {5, 6}) gtk_tree_view_column_set_expand(gtk_tree_view_get_column(GTK_TREE_VIEW(tree), position), TRUE);
  device_list.EllipsizeCells();
  device_list.EnableViewOrder([this](int row) { return PassesFilter(row); }, &CellOrderOf);
  // Every column is of fixed width: rows need not be measured when a status changes.
  gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(tree), TRUE);
  gtk_widget_set_has_tooltip(tree, TRUE);
  g_signal_connect(tree, "query-tooltip", G_CALLBACK(&BatchDlg::OnListTooltip), this);
}

// The filter model asks this for a store row when it refilters or a row changes. A row must
// satisfy both conditions: ticked, if only ticked rows are wanted, and a match in alias, IP or
// MAC, if a text was typed.
bool BatchDlg::PassesFilter(int row) const {
  if (row < 0) return false;
  if (only_ticked_check != nullptr && ui::ButtonGetCheck(only_ticked_check) && !Ticked(row)) return false;
  if (filter_entry == nullptr) return true;
  const std::string wanted = Folded(EntryText(filter_entry));
  if (wanted.empty()) return true;
  const std::string mac = Folded(Cell(row, BATCH_MAC_COLUMN));
  if (Folded(Cell(row, BATCH_ALIAS_COLUMN)).find(wanted) != std::string::npos ||
      Cell(row, BATCH_IP_COLUMN).find(wanted) != std::string::npos || mac.find(wanted) != std::string::npos) {
    return true;
  }
  // A MAC written another way: 02-77-00-00-00-0a, 0277000000, 00:0A.
  const std::string bare = WithoutSeparators(wanted);
  // A filter made up of separators alone, such as "--", leaves nothing, and an empty text would be
  // found in every MAC; hence the test.
  return !bare.empty() && WithoutSeparators(mac).find(bare) != std::string::npos;
}

bool BatchDlg::Shown(int row) const {
  GtkTreePath* path = device_list.ViewPathOfRow(row);
  if (path == nullptr) return false;
  gtk_tree_path_free(path);
  return true;
}

// A finished copy, so the callers can tick and untick rows, which may change what is shown, while
// they go through it.
std::vector<int> BatchDlg::ShownRows() const {
  std::vector<int> rows;
  for (int row : device_list.RowsInViewOrder()) {
    if (Shown(row)) rows.push_back(row);
  }
  return rows;
}

// Counts hidden rows too: a batch takes each ticked row, whether the filter shows it or not.
int BatchDlg::TickedCount() const {
  int ticked = 0;
  for (int row = 0; row < Rows(); ++row) ticked += Ticked(row) ? 1 : 0;
  return ticked;
}

void BatchDlg::ShowTickedCount() {
  if (!GTK_IS_LABEL(ticked_label)) return;
  const std::string text = "已选 " + std::to_string(TickedCount()) + " 台（共 " + std::to_string(Rows()) + " 台）";
  if (text != gtk_label_get_text(GTK_LABEL(ticked_label))) gtk_label_set_text(GTK_LABEL(ticked_label), text.c_str());
}

void BatchDlg::OnFilterChanged() {
  device_list.Refilter();
  ShowTickedCount();
}

// The entry is stored before the list gets its row, because filling the row reads the entry by
// that number. A MAC already known keeps its first row: emplace does not replace.
void BatchDlg::AppendEntry(const DeviceRecord& record, bool in_table) {
  Entry entry;
  entry.record = record;
  entry.in_table = in_table;
  entries_.push_back(entry);
  const int row = Rows() - 1;
  rows_by_mac_.emplace(record.mac, row);
  device_list.InsertItem(row, "");
  ShowEntry(row);
}

void BatchDlg::ShowEntry(int row) {
  const Entry& entry = entries_[static_cast<std::size_t>(row)];
  device_list.SetItemText(row, BATCH_MAC_COLUMN, MacText(entry.record.mac).c_str());
  // An entry that comes from a plan alone has no more than its MAC; the other cells stay empty
  // until the device answers.
  if (!entry.in_table) return;
  device_list.SetItemText(row, BATCH_ALIAS_COLUMN, entry.record.alias.c_str());
  device_list.SetItemText(row, BATCH_IP_COLUMN, entry.record.ip.c_str());
  device_list.SetItemText(row, BATCH_VERSION_COLUMN, DeviceVersionText(entry.record).c_str());
}

int BatchDlg::RowOfMac(const MacAddress& mac) const {
  const auto found = rows_by_mac_.find(mac);
  return found == rows_by_mac_.end() ? -1 : found->second;
}

// A row is redrawn only when its text changes.
void BatchDlg::SetStatus(int row, const std::string& text) {
  if (Cell(row, BATCH_STATUS_COLUMN) != text) device_list.SetItemText(row, BATCH_STATUS_COLUMN, text.c_str());
}

void BatchDlg::SetPlanText(int row, const std::string& text) {
  if (Cell(row, BATCH_PLAN_COLUMN) != text) device_list.SetItemText(row, BATCH_PLAN_COLUMN, text.c_str());
}

// The columns quote aliases and a user's cells: escaped before they become markup. Every cell in
// whole, since a narrow column ends its text with an ellipsis.
std::string BatchDlg::TooltipOf(int row) const {
  const std::pair<int, const char*> columns[] = {{BATCH_ALIAS_COLUMN, "别名"}, {BATCH_IP_COLUMN, "IP"},
                                                 {BATCH_MAC_COLUMN, "MAC"},     {BATCH_VERSION_COLUMN, "版本"},
                                                 {BATCH_PLAN_COLUMN, "计划"},   {BATCH_STATUS_COLUMN, "状态"}};
  std::string markup;
  for (const auto& [column, name] : columns) {
    const std::string text = Cell(row, column);
    if (!text.empty()) markup += (markup.empty() ? "" : "\n") + (std::string(name) + "：" + MarkupEscaped(text));
  }
  return markup;
}

gboolean BatchDlg::OnListTooltip(GtkWidget* tree, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip,
                                 gpointer data) {
  auto* self = static_cast<BatchDlg*>(data);
  GtkTreePath* path = nullptr;
  if (!gtk_tree_view_get_tooltip_context(GTK_TREE_VIEW(tree), &x, &y, keyboard, nullptr, &path, nullptr)) return FALSE;
  const std::string markup = self->TooltipOf(self->device_list.RowOfViewPath(path));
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

void BatchDlg::OnRowToggled(int row) {
  // The rows of a batch under way are fixed.
  if (Running()) {
    // The click has already flipped the box, so it is flipped back. SetItemCheck does not call
    // this method, so there is no loop.
    device_list.SetItemCheck(row, !device_list.GetItemCheck(row));
    return;
  }
  OnChoicesChanged();
  // A row unticked while only the ticked are shown goes.
  OnFilterChanged();
}

void BatchDlg::OnSelectAll() {
  // Only rows in sight are ticked; hidden ones keep their state. With a filter showing 3 of 10
  // devices and 2 hidden ones ticked, 5 end up ticked.
  for (int row : ShownRows()) device_list.SetItemCheck(row, true);
  OnChoicesChanged();
  OnFilterChanged();
}

void BatchDlg::OnSelectNone() {
  for (int row : ShownRows()) device_list.SetItemCheck(row, false);
  OnChoicesChanged();
  OnFilterChanged();
}

// Builds the same plan rows that Begin would and shows them in words, so the plan column tells
// beforehand what a start would ask for. A problem in the choices appears in each ticked row
// instead. Nothing is touched during a batch or before the list exists.
void BatchDlg::OnChoicesChanged() {
  if (Running() || device_list.m_store == nullptr) return;
  std::vector<PlanRow> rows;
  std::vector<int> list_rows;
  std::string problem;
  const bool usable = MakeRows(false, &rows, &list_rows, &problem);
  // Walks through list_rows while the loop below walks through all rows. Both follow the same
  // order, so the next planned row is either the current one or further down.
  std::size_t next = 0;
  // The rows were made in the list's order.
  for (int row : device_list.RowsInViewOrder()) {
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

// Reads the ticked boxes one after another and stops at the first problem, with its words in
// *problem. Unticked fields add no change.
bool BatchDlg::ReadChoices(PlanChoices* choices, std::string* problem) const {
  if (ui::ButtonGetCheck(port_check) &&
      !FormField(ConfigField::PORT, EntryText(port_entry), &choices->changes, problem)) {
    return false;
  }
  if (ui::ButtonGetCheck(mask_check)) AddressField(ConfigField::MASK, mask_ctrl, &choices->changes);
  if (ui::ButtonGetCheck(gateway_check)) AddressField(ConfigField::GATEWAY, gateway_ctrl, &choices->changes);
  if (ui::ButtonGetCheck(mode_check)) {
    FieldChange mode;
    mode.field = ConfigField::MODE;
    const int item = ui::ComboGetCurSel(mode_combo);
    if (item < 0) {
      *problem = "请选择工作模式";
      return false;
    }
    // The item's position is the mode's number. The -1 of an empty choice was refused above, since
    // it would wrap to 65535 here.
    mode.number = static_cast<std::uint16_t>(item);
    choices->changes.push_back(mode);
  }
  if (ui::ButtonGetCheck(target_ip_check)) AddressField(ConfigField::TARGET_IP, target_ip_ctrl, &choices->changes);
  if (ui::ButtonGetCheck(target_port_check) &&
      !FormField(ConfigField::TARGET_PORT, EntryText(target_port_entry), &choices->changes, problem)) {
    return false;
  }
  choices->sequential = ui::ButtonGetCheck(sequential_check);
  choices->first_ip = AddressIn(first_ip_ctrl);
  choices->has_uri = ui::ButtonGetCheck(uri_check);
  choices->uri = EntryText(uri_entry);
  std::size_t uri_bytes = 0;
  // The limit is in bytes, not characters, so the message names the bytes. An overlong text in the
  // entry does not matter while the box is unticked.
  if (choices->has_uri && !UriFits(choices->uri, &uri_bytes)) {
    *problem = "URI 占 " + std::to_string(uri_bytes) + " 字节，最多 " + std::to_string(DEVICE_TEXT_MAX_BYTES) + " 字节";
    return false;
  }
  choices->has_new_password = ui::ButtonGetCheck(new_password_check);
  if (choices->has_new_password) {
    std::string confirmation = EntryText(confirm_entry);
    choices->new_password.text() = EntryText(new_password_entry);
    const NewPasswordCheck check = CheckNewPassword(choices->new_password.text(), confirmation);
    // Wiped before the result is looked at, so this copy is gone on both ways out. The password
    // itself went straight into the choices.
    WipeString(confirmation);
    if (check != NewPasswordCheck::OK) {
      *problem = NewPasswordWords(check);
      return false;
    }
  }
  choices->write_files = ui::ButtonGetCheck(write_files_check);
  choices->reboot = ui::ButtonGetCheck(reboot_check);
  return true;
}

// rows[i] is the plan for the list row list_rows[i]; the callers depend on this pairing. After a
// false return neither is to be used.
bool BatchDlg::MakeRows(bool reads_only, std::vector<PlanRow>* rows, std::vector<int>* list_rows,
                        std::string* problem) {
  rows->clear();
  list_rows->clear();
  PlanChoices choices;
  // A read for an export ignores the form, so a mistake in it does not stand in the way.
  if (!reads_only && !ReadChoices(&choices, problem)) return false;
  std::vector<ChosenDevice> devices;
  // In the order the list shows: addresses one after another go down the list as it is sorted.
  for (int list_row : device_list.RowsInViewOrder()) {
    if (!Ticked(list_row)) continue;
    const Entry& entry = entries_[static_cast<std::size_t>(list_row)];
    devices.push_back(ChosenDevice{entry.record.mac, list_row + 1, entry.in_table});
    list_rows->push_back(list_row);
  }
  // Fails when the addresses handed out one after another run out before the last device.
  // list_rows is then emptied, so that it does not stand without its plan.
  if (!MergePlanChoices(choices, imported_, devices, reads_only, rows)) {
    *problem = "IP 依次分配：从 " + Ipv4Text(choices.first_ip) + " 起的地址不够 " + std::to_string(devices.size()) +
               " 台设备";
    list_rows->clear();
    return false;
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

// Preview, start and export all begin here. Whatever can still refuse, such as a bad choice, a
// store that cannot record or a question answered with cancel, comes before anything of the last
// batch is dropped, so a refused start leaves its results as they were.
void BatchDlg::Begin(Goal goal) {
  if (Running()) return;
  if (!SomeTicked()) return;
  RolloutRequest request;
  std::vector<int> list_rows;
  std::string problem;
  if (!MakeRows(goal == Goal::EXPORT_PLAN, &request.rows, &list_rows, &problem)) {
    MessageBox(problem.c_str(), nullptr, ui::MB_OK);
    return;
  }
  // What cannot be recorded is not written.
  if (const std::string trouble = owner_.StoreTrouble(); goal == Goal::START && !trouble.empty()) {
    std::string text;
    StringFormat(text, "无法记录到设备历史：%s。未写入任何设备。", trouble.c_str());
    MessageBox(text.c_str(), nullptr, ui::MB_OK);
    return;
  }
  if (goal == Goal::START && !ConfirmRisks(request.rows)) return;
  // A plan's export only reads: the last batch's statuses, plan column and results stay.
  const bool exporting = goal == Goal::EXPORT_PLAN;
  // rollout_ uses rollout_journal_, which refers to journal_, so they go in that order and are
  // made in the opposite one below.
  rollout_.reset();
  rollout_journal_.reset();
  journal_.reset();
  // From here on an index r means the same row in list_rows_, runs_, ends_, ended_at_ and the
  // rollout's rows. The list may be sorted otherwise during the batch; list_rows_[r] still names
  // the right row.
  list_rows_ = std::move(list_rows);
  goal_ = goal;
  if (!exporting) {
    results_.clear();
    for (int row = 0; row < Rows(); ++row) SetStatus(row, "");
    // The last batch replaced planned words by differences in Checked; this brings the planned
    // ones back. It works because rollout_ is already gone: during a batch OnChoicesChanged
    // returns at once.
    OnChoicesChanged();
  }
  ShowSummary("");
  runs_.assign(list_rows_.size(), RowRun::WAITING);
  ends_.assign(list_rows_.size(), VerdictWords::NOT_STARTED);
  ended_at_.assign(list_rows_.size(), 0);
  progress_.reset();
  began_ = std::chrono::steady_clock::now();
  // Negative means that the batch is still going and the time is to be taken from began_.
  seconds_ = -1;
  follow_row_ = -1;

  RolloutSettings& settings = request.settings;
  settings.goal = goal == Goal::START ? RolloutGoal::WRITE : goal == Goal::PREVIEW ? RolloutGoal::DRY_RUN
                                                                                   : RolloutGoal::READ;
  settings.parallel = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(parallel_spin));
  settings.reboot_timeout_ms = reboot_timeout_ms;
  const bool writes_files =
      std::any_of(request.rows.begin(), request.rows.end(), [](const PlanRow& row) { return row.write_files; });
  if (goal != Goal::EXPORT_PLAN && writes_files) settings.image = owner_.PageImage(&settings.image_result);
  request.password.text() = EntryText(password_entry);
  runner_.ClearStop();
  // Twice a second, so that the elapsed time moves on while no job reports anything. Ended stops
  // it.
  SetTimer(TIMER_BATCH_PROGRESS, 500);
  // A batch that writes is a run of the journal; a preview or an export only keeps what it reads.
  StoreWorker* store = owner_.Store();
  if (goal == Goal::START) {
    RunStart start;
    start.origin = ThisProcessOrigin(FrontEnd::BATCH_WINDOW);
    start.command = "batch";
    start.batch = true;
    journal_ = std::make_unique<RunJournal>(store, start);
  } else {
    journal_ = std::make_unique<RunJournal>(store);
  }
  rollout_journal_ = std::make_unique<RolloutJournal>(*journal_, request.rows.size(), reboot_timeout_ms);
  if (writes_files && store != nullptr) rollout_journal_->SetPage(owner_.PageText());
  rollout_ = std::make_unique<Rollout>(runner_, std::move(request), static_cast<Rollout::Listener*>(this),
                                       rollout_journal_.get());
  std::vector<int> answering(static_cast<std::size_t>(engine_.device_count()));
  std::iota(answering.begin(), answering.end(), 0);
  // Called once rollout_ is set, because the listener methods, such as RunBegan, reach the rollout
  // through that member.
  rollout_->Start(engine_, answering);
  ShowProgress();
}

// Up to two questions, one after the other; cancelling either ends the start. The page is asked
// about only if some row writes files, and the devices given an empty password are counted for the
// question.
bool BatchDlg::ConfirmRisks(const std::vector<PlanRow>& rows) {
  const std::size_t empty_passwords = static_cast<std::size_t>(std::count_if(
      rows.begin(), rows.end(), [](const PlanRow& row) { return row.has_new_password && row.new_password.text().empty(); }));
  if (empty_passwords > 0 &&
      MessageBox(EmptyPasswordQuestion(empty_passwords).c_str(), nullptr, ui::MB_OKCANCEL) != ui::IDOK) {
    return false;
  }
  const bool writes_files = std::any_of(rows.begin(), rows.end(), [](const PlanRow& row) { return row.write_files; });
  if (writes_files && owner_.PageIsEmpty() &&
      MessageBox(EmptyPageQuestion(DEFAULT_PAGE_FILE).c_str(), nullptr, ui::MB_OKCANCEL) != ui::IDOK) {
    return false;
  }
  return true;
}

// "停止" goes the opposite way to the rest. The two export buttons come back only if there is
// something to export: results for one, a recorded run for the other.
void BatchDlg::SetControlsSensitive(bool sensitive) {
  if (m_dialog == nullptr) return;
  for (GtkWidget* control : controls_) gtk_widget_set_sensitive(control, sensitive);
  gtk_widget_set_sensitive(stop_button_, !sensitive);
  gtk_widget_set_sensitive(results_button_, sensitive && !results_.empty());
  gtk_widget_set_sensitive(report_button_, sensitive && report_run_ != nullptr);
}

// Called at the start of a phase, the reads or the writes, with the indexes of the rows that take
// part. Those go back to waiting; each other row is taken as ended with the verdict it has.
void BatchDlg::RunBegan(RolloutPhase phase, const std::vector<std::size_t>& rows) {
  SetControlsSensitive(false);
  source_.Arm();
  const bool exporting = goal_ == Goal::EXPORT_PLAN;
  progress_ = std::make_unique<FleetProgress>(rows.size(), 0, FleetProgress::Clock::now());
  // The rows outside the run have ended already: not found, or (for the writes) not read or held back.
  std::vector<bool> in_run(list_rows_.size(), false);
  for (std::size_t r : rows) in_run[r] = true;
  const BatchStage stage = phase == RolloutPhase::READ ? BatchStage::PREVIEW : BatchStage::WRITTEN;
  for (std::size_t r = 0; r < list_rows_.size(); ++r) {
    if (in_run[r]) {
      runs_[r] = RowRun::WAITING;
      if (!exporting) SetStatus(list_rows_[r], RunningStatus(FleetStep::NONE, 0, 0));
      continue;
    }
    runs_[r] = RowRun::ENDED;
    const VerdictWords words = WordsOf(rollout_->Verdict(r), rollout_->rows()[r], stage, reboot_timeout_ms);
    ends_[r] = words.kind;
    // A row that ended in the reading phase keeps its time when the writes begin.
    if (ended_at_[r] == 0) ended_at_[r] = std::time(nullptr);
    if (phase == RolloutPhase::READ && !exporting) SetStatus(list_rows_[r], EndStatus(words));
  }
  writes_counted_ = false;
  ShowProgress();
}

// Statuses are only collected here, in shown_; ShowTurnStatuses draws them. A row that goes
// through several steps in one turn is thus drawn once.
void BatchDlg::RowEvent(RolloutPhase phase, const JobEvent& event, std::size_t r) {
  const int list_row = list_rows_[r];
  if (progress_ != nullptr) progress_->OnEvent(event);
  const bool exporting = goal_ == Goal::EXPORT_PLAN;
  switch (event.kind) {
    case JobEventKind::BEGAN:
      runs_[r] = RowRun::RUNNING;
      follow_row_ = list_row;
      break;
    case JobEventKind::STEP:
      if (!exporting) shown_[list_row] = RunningStatus(event.step, 0, 0);
      break;
    case JobEventKind::BLOCKS:
      if (!exporting) shown_[list_row] = RunningStatus(FleetStep::WRITE_FILES, event.done, event.total);
      break;
    case JobEventKind::ENDED: {
      runs_[r] = RowRun::ENDED;
      ended_at_[r] = std::time(nullptr);
      // Its job's thread is done with the row: it is read here from now on.
      const RolloutRow& row = rollout_->rows()[r];
      // A finished read is not the row's outcome, so ends_ is left alone: RunBegan sets it for
      // rows that will not be written, and Finish for all.
      if (phase == RolloutPhase::READ) {
        if (!exporting) shown_[list_row] = AfterReadStatus(row);
        break;
      }
      const VerdictWords words = WordsOf(rollout_->Verdict(r), row, BatchStage::WRITTEN, reboot_timeout_ms);
      ends_[r] = words.kind;
      shown_[list_row] = EndStatus(words);
      break;
    }
  }
}

// Runs before rollout_ hears of a run's end and again at the end of the turn; the second time
// there may be nothing left to draw. The scroll comes after the statuses, since a new status can
// move the row in a list sorted by it.
void BatchDlg::ShowTurnStatuses() {
  // A row's last word in this turn is the one shown.
  for (const auto& [row, text] : shown_) SetStatus(row, text);
  shown_.clear();
  // The rows that run stay in sight: the one that began last.
  if (follow_row_ >= 0) device_list.ScrollToRow(follow_row_);
  follow_row_ = -1;
}

void BatchDlg::OnTurnEnded() {
  ShowTurnStatuses();
  // While the writes run, from the turn after the one they began in.
  if (Running() && rollout_->phase() == RolloutPhase::WRITE) {
    if (writes_counted_) ShowSummary(SummaryWords(list_rows_.size(), CountRows()));
    writes_counted_ = true;
  }
  ShowProgress();
}

// ends_ is looked at for ended rows only; for a row still under way it holds just its starting
// value.
BatchCounts BatchDlg::CountRows() const {
  BatchCounts counts;
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    switch (runs_[r]) {
      case RowRun::WAITING: ++counts.waiting; break;
      case RowRun::RUNNING: ++counts.running; break;
      case RowRun::ENDED: counts.Add(ends_[r]); break;
    }
  }
  return counts;
}

void BatchDlg::ShowProgress() {
  if (m_dialog == nullptr || !GTK_IS_LABEL(progress_label)) return;
  const std::string text = ProgressLine();
  if (text != gtk_label_get_text(GTK_LABEL(progress_label))) gtk_label_set_text(GTK_LABEL(progress_label), text.c_str());
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_bar), ProgressFraction());
}

namespace {

// With 10 rows stopped after 4, Finish marks all 10 as ended and 6 of them as not started, so done
// is 10 - 6 = 4. A remaining time is worked out while the writes run and at no other time.
BatchProgress ProgressOf(const Rollout& rollout, std::size_t total, std::size_t ended, std::size_t not_started,
                         double elapsed_s, const FleetProgress* run) {
  BatchProgress progress;
  progress.total = total;
  progress.ended = rollout.ended();
  progress.stopped = rollout.stopped();
  progress.reading = rollout.phase() == RolloutPhase::READ;
  // Once stopped, the rows that never began do not count as done.
  progress.done = progress.ended && progress.stopped ? total - not_started : ended;
  progress.elapsed_s = elapsed_s;
  if (!progress.ended && !progress.reading && run != nullptr) {
    progress.left_s = run->Totals(FleetProgress::Clock::now()).seconds_left;
  }
  return progress;
}

}  // namespace

std::string BatchDlg::ProgressLine() const {
  if (rollout_ == nullptr) return std::string();
  const std::size_t ended = static_cast<std::size_t>(std::count(runs_.begin(), runs_.end(), RowRun::ENDED));
  // Once Ended has set seconds_ the time stands still, however long the window stays open.
  const double elapsed = seconds_ >= 0 ? seconds_
                                       : std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
  return ProgressWords(
      ProgressOf(*rollout_, list_rows_.size(), ended, CountRows().not_started, elapsed, progress_.get()));
}

// The bar fills twice: once over the reads and, after RunBegan has put the rows back to waiting,
// again over the writes. With 3 of 12 rows ended it stands at 0.25. The time and the run are not
// needed for a fraction, hence 0 and null.
double BatchDlg::ProgressFraction() const {
  if (rollout_ == nullptr || list_rows_.empty()) return 0;
  const std::size_t ended = static_cast<std::size_t>(std::count(runs_.begin(), runs_.end(), RowRun::ENDED));
  const BatchProgress progress = ProgressOf(*rollout_, list_rows_.size(), ended, CountRows().not_started, 0, nullptr);
  return static_cast<double>(progress.done) / static_cast<double>(progress.total);
}

void BatchDlg::OnTimer(std::uint64_t id) {
  if (id == TIMER_BATCH_PROGRESS) ShowProgress();
}

// After the reads the planned words give way to the differences between device and plan. Rows that
// were not read keep the planned words.
void BatchDlg::Checked() {
  // The plan column of a batch that only reads for a plan's export stays as the choices left it.
  if (goal_ == Goal::EXPORT_PLAN) return;
  for (std::size_t r = 0; r < list_rows_.size(); ++r) {
    const RolloutRow& row = rollout_->rows()[r];
    if (row.was_read()) SetPlanText(list_rows_[r], DifferenceWords(row));
  }
}

void BatchDlg::Ended() {
  // Fixed first, since Finish and ExportReadPlan show the progress line with this time.
  seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
  KillTimer(TIMER_BATCH_PROGRESS);
  // The rows that sent nothing go into the journal too, and the run ends there with the batch.
  rollout_journal_->Ended(*rollout_);
  journal_->End();
  // Kept as a call that yields the run's number later, since ExportReport asks for it inside the
  // store's work. A preview or an export does not touch it, so the report still covers the last
  // batch that wrote.
  if (goal_ == Goal::START && owner_.Store() != nullptr) report_run_ = journal_->IdLater();
  // An export ends here without Finish, so results_ and the status column keep the last batch's
  // contents.
  if (rollout_->end() == RolloutEnd::READ) {
    ExportReadPlan();
    return;
  }
  Finish(StageOf(rollout_->end()));
}

void BatchDlg::ExportReadPlan() {
  std::vector<PlanDevice> devices;
  std::size_t unread = 0;
  for (std::size_t r = 0; r < list_rows_.size(); ++r) {
    const RolloutRow& row = rollout_->rows()[r];
    runs_[r] = RowRun::ENDED;
    if (!row.was_read()) {
      ++unread;
      continue;
    }
    devices.push_back(PlanDevice{MacText(row.plan->mac), row.before});
  }
  std::vector<std::size_t> aliases_left_out;
  // A spreadsheet reads the plan as UTF-8 by its byte-order mark; the plan reader skips it.
  const std::string csv = std::string(UTF8_BYTE_ORDER_MARK) + PlanCsv(devices, &aliases_left_out);
  GError* error = nullptr;
  const bool written = g_file_set_contents(export_path_.c_str(), csv.data(), static_cast<gssize>(csv.size()), &error);
  SetControlsSensitive(true);
  ShowProgress();
  if (!written) {
    const std::string text = FileProblemText("导出失败", export_path_, error, ErrorContext::WRITE_FILE);
    g_clear_error(&error);
    ShowSummary("");
    MessageBox(text.c_str(), nullptr, ui::MB_OK);
  } else {
    ShowSummary(PlanExportSummaryWords(devices.size(), unread, aliases_left_out.size()));
  }
  // The user has already agreed to stop and close, so the base's OnCancel closes the dialog with
  // no further question.
  if (close_after_run_) ui::CDialog::OnCancel();
}

namespace {

// The alias a device has now as far as the batch knows: the one written, else the one it reported.
std::string AliasNow(const RolloutRow& row) {
  // CONFIG among the finished steps is taken to mean that the new configuration was written, so
  // the alias comes from `after`.
  const bool written = std::find(row.done.begin(), row.done.end(), FleetStep::CONFIG) != row.done.end();
  return written ? FieldText(row.after, ConfigField::ALIAS) : row.device.alias;
}

}  // namespace

// Goes over all rows once more and takes each outcome from the rollout's final verdict, so
// statuses, counts and results agree even for rows that had no event of their own.
void BatchDlg::Finish(BatchStage stage) {
  results_.clear();
  std::size_t ready = 0;
  std::size_t held = 0;
  BatchCounts counts;
  const std::time_t now = std::time(nullptr);
  for (std::size_t r = 0; r < list_rows_.size(); ++r) {
    const RolloutRow& row = rollout_->rows()[r];
    const RowVerdict verdict = rollout_->Verdict(r);
    const VerdictWords words = WordsOf(verdict, row, stage, reboot_timeout_ms);
    if (verdict.kind == RowVerdict::Kind::REFUSED) ++held;
    ready += words.kind == VerdictWords::READY ? 1 : 0;
    counts.Add(words.kind);
    runs_[r] = RowRun::ENDED;
    ends_[r] = words.kind;
    SetStatus(list_rows_[r], EndStatus(words));
    BatchResult result;
    result.mac = MacText(row.plan->mac);
    result.alias = AliasNow(row);
    result.ip = row.address_now();
    result.result = EndWord(words.kind);
    result.done = DoneWords(row.done);
    result.message = words.reason;
    result.seconds = row.seconds;
    // A row without an end time of its own gets the time of this summing up, the same for each
    // such row.
    result.ended = ended_at_[r] != 0 ? ended_at_[r] : now;
    results_.push_back(result);
  }
  const std::size_t count = list_rows_.size();
  std::string summary;
  switch (stage) {
    case BatchStage::PREVIEW:
      summary = PreviewSummaryWords(count, ready, count - ready);
      break;
    case BatchStage::REFUSED:
      // Stopped with no row held: it was the stop, not a refusal, that kept the writes from
      // starting.
      summary = RefusedSummaryWords(count, held, rollout_->stopped() && held == 0);
      break;
    case BatchStage::WRITTEN:
      summary = SummaryWords(count, counts, rollout_->stopped());
      break;
  }
  ShowSummary(summary);
  // After results_ is filled: whether "导出结果…" becomes usable depends on it.
  SetControlsSensitive(true);
  ShowProgress();
  if (close_after_run_) ui::CDialog::OnCancel();
}

void BatchDlg::ShowSummary(const std::string& text) {
  if (m_dialog == nullptr || !GTK_IS_LABEL(summary_label)) return;
  if (text != gtk_label_get_text(GTK_LABEL(summary_label))) gtk_label_set_text(GTK_LABEL(summary_label), text.c_str());
}

// Only asks for the stop and returns. The batch is over when the rollout calls Ended, so Running()
// can stay true for a while.
void BatchDlg::OnStop() {
  if (!Running()) return;
  // No further device starts; transfers and waits for rebooted devices end now (已中断).
  rollout_->Stop(true);
}

// Three ways: idle, the window closes at once; running and the user declines, nothing changes;
// running and agreed, the stop is asked for and the window stays until the batch has ended.
void BatchDlg::OnCancel() {
  if (Running()) {
    if (MessageBox("批量操作正在进行。停止并关闭窗口吗？", nullptr, ui::MB_OKCANCEL) != ui::IDOK) return;
    // The box ran a loop of its own: the batch may have ended meanwhile.
    if (Running()) {
      // Finish or ExportReadPlan sees this flag and closes the window. It is set before OnStop, in
      // case the batch ends within that call.
      close_after_run_ = true;
      OnStop();
      return;
    }
  }
  StopWatching();
  ui::CDialog::OnCancel();
}

// During a batch TRUE keeps GTK from destroying the window, and OnCancel decides whether and when
// it closes. Otherwise the event takes its normal course.
gboolean BatchDlg::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<BatchDlg*>(data);
  if (!self->Running()) return FALSE;
  self->OnCancel();
  return TRUE;
}

void BatchDlg::OnDeviceChanged(const EngineEvent& event) {
  if (event.device < 0 || event.device >= engine_.device_count()) return;
  const DeviceRecord& record = engine_.device(event.device);
  // Looked up by MAC, since the row need not equal the engine's index: devices that came from an
  // imported plan can have rows in between.
  const int row = RowOfMac(record.mac);
  if (row < 0) {
    // A device that answers during a batch goes to the end of the list and leaves the rows in
    // list_rows_ as they are.
    AppendEntry(record, true);
    ShowTickedCount();
    return;
  }
  Entry& entry = entries_[static_cast<std::size_t>(row)];
  // A row that came from a plan is drawn when its device first answers, whatever changed; a listed
  // one only when its IP, alias or version did. The record itself is replaced either way.
  const bool shown_anew = !entry.in_table || (event.changed & (CELL_IP | CELL_ALIAS | CELL_VERSION)) != 0;
  entry.record = record;
  entry.in_table = true;
  if (shown_anew) ShowEntry(row);
}

// Returns an empty path on cancel, which the callers take as do nothing. Saving asks before
// overwriting and suggests `name`; opening ignores `name`, so it may be null there.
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
    // Read before the chooser is destroyed. The name is a copy to be freed, and null when the
    // choice has no local path.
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

// All or nothing: the file is read and parsed in full before imported_, the ticks or the list
// change, so after a failure the previous plan stays in force.
bool BatchDlg::ImportPlan(const std::string& path) {
  // The plan may hold passwords: read without a copy left behind, wiped once parsed, never past its limit.
  SecretText text;
  int error_number = 0;
  unsigned mode = 0;
  switch (ReadSecretFileAtMost(path, PLAN_SIZE_LIMIT, &text, &error_number, &mode)) {
    case FileRead::READ:
      break;
    case FileRead::CANNOT_READ: {
      const std::string message = FileProblemText("无法读取计划", path, error_number, ErrorContext::READ_FILE);
      MessageBox(message.c_str(), nullptr, ui::MB_OK);
      return false;
    }
    case FileRead::TOO_LARGE: {
      gchar* shown = g_filename_display_name(path.c_str());
      const std::string message = "计划文件超过 " + ByteCountText(PLAN_SIZE_LIMIT) + "，未导入（" + shown + "）";
      g_free(shown);
      MessageBox(message.c_str(), nullptr, ui::MB_OK);
      return false;
    }
  }

  std::vector<PlanRow> rows;
  std::vector<PlanProblem> problems;
  if (!ParsePlan(text.text(), &rows, &problems)) {
    std::string message = "计划有问题，未导入：";
    // With 15 problems the first 12 are listed and the line below counts the other 3.
    for (std::size_t i = 0; i < problems.size() && i < PROBLEMS_SHOWN; ++i) message += "\n" + PlanProblemWords(problems[i]);
    if (problems.size() > PROBLEMS_SHOWN) {
      message += "\n……还有 " + std::to_string(problems.size() - PROBLEMS_SHOWN) + " 个问题";
    }
    MessageBox(message.c_str(), nullptr, ui::MB_OK);
    return false;
  }
  // Passwords in a plan are as secret as in a password file: imported all the same, as the command
  // line applies it, but not without a word.
  if (PlanHoldsPasswords(rows) && ReadableByOthers(mode)) {
    gchar* shown = g_filename_display_name(path.c_str());
    const std::string message = ReadablePlanWords(shown, mode);
    g_free(shown);
    MessageBox(message.c_str(), nullptr, ui::MB_OK);
  }
  imported_ = std::move(rows);
  std::size_t not_listed = 0;
  // The ticks become those of the plan alone; what the user ticked before is dropped.
  for (int row = 0; row < Rows(); ++row) device_list.SetItemCheck(row, false);
  for (const PlanRow& planned : imported_) {
    int row = RowOfMac(planned.mac);
    if (row < 0) {
      // A device not in the list gets a row with just its MAC. If it answers later,
      // OnDeviceChanged fills in the rest.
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
  // Ticks set by code do not run OnRowToggled, so the plan column, the filter and the count are
  // brought up to date by hand.
  OnChoicesChanged();
  OnFilterChanged();
  ShowSummary(ImportSummaryWords(imported_.size(), not_listed));
  return true;
}

void BatchDlg::OnExportPlan() {
  if (Running()) return;
  if (!SomeTicked()) return;
  const std::string path = ChooseFile("导出计划", true, "plan.csv");
  if (!path.empty()) ExportPlan(path);
}

// The file is not written yet. The path waits in export_path_ while the ticked devices are read,
// and ExportReadPlan uses it at the end.
void BatchDlg::ExportPlan(const std::string& path) {
  export_path_ = path;
  Begin(Goal::EXPORT_PLAN);
}

void BatchDlg::OnExportResults() {
  if (Running() || results_.empty()) return;
  const std::string path = ChooseFile("导出结果", true, "results.csv");
  if (!path.empty()) ExportResults(path);
}

void BatchDlg::OnExportReport() {
  if (Running() || report_run_ == nullptr) return;
  const std::string path = ChooseFile("导出报告（.pdf、.html 或 .csv）", true, "report.pdf");
  if (!path.empty()) ExportReport(path);
}

// The first function posted to the store gathers the report; the second gets the status, turns the
// report into bytes and writes the file. The dialog may be gone by then, so the second reaches it
// through self_ alone.
void BatchDlg::ExportReport(const std::string& path) {
  StoreWorker* store = owner_.Store();
  if (store == nullptr || report_run_ == nullptr) return;
  // From the last dot on, in lower case: "Report.PDF" gives ".pdf". A name without a dot gives an
  // empty ending and is refused below.
  std::string ending = path.substr(path.rfind('.') == std::string::npos ? path.size() : path.rfind('.'));
  for (char& c : ending) c = static_cast<char>(g_ascii_tolower(c));
  const bool pdf = ending == ".pdf";
  const bool html = ending == ".html" || ending == ".htm";
  if (!pdf && !html && ending != ".csv") {
    MessageBox("报告的文件名请以 .pdf、.html 或 .csv 结尾", nullptr, ui::MB_OK);
    return;
  }
  auto report = std::make_shared<Report>();
  std::weak_ptr<BatchDlg*> self = self_;
  store->Post(
      [report, run = report_run_](FleetStore& s) {
        ReportSelection selection;
        // The run's number is asked for here rather than before posting. 0 stands for a batch that
        // was not recorded.
        selection.run = run();
        if (selection.run == 0) {
          StoreStatus none;
          none.error = StoreError::INVALID;
          none.detail = "no such run";
          return none;
        }
        return ReportFromStore(s, selection, RealtimeMicroseconds(), report.get());
      },
      [self, report, path, pdf, html](const StoreStatus& status) {
        // Two cases to catch: the cell itself is gone, or it is still there and the destructor has
        // set it to null.
        const std::shared_ptr<BatchDlg*> alive = self.lock();
        if (alive == nullptr || *alive == nullptr) return;
        BatchDlg& dialog = **alive;
        if (!status.ok()) {
          const std::string text = status.error == StoreError::INVALID
                                       ? std::string("这批操作未记入设备历史，无法导出报告")
                                       : StoreTroubleWords(status, dialog.owner_.Store()->path());
          dialog.MessageBox(text.c_str(), nullptr, ui::MB_OK);
          return;
        }
        report->generated = RealtimeMicroseconds() / 1000000;
        report->utc_offset_minutes = LocalUtcOffsetMinutes(report->generated);
        report->tool_version = TORVEXA_VERSION;
        const ReportWords& words = ReportWordsFor(ReportLanguage::CHINESE);
        std::string bytes;
        PdfProblem problem;
        if (pdf && !RenderReportPdf(*report, words, &bytes, &problem)) {
          dialog.MessageBox(PdfProblemWords(problem, words).c_str(), nullptr, ui::MB_OK);
          return;
        }
        if (!pdf) bytes = html ? ReportHtml(*report, words) : ReportCsv(*report, words);
        GError* error = nullptr;
        if (g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &error)) return;
        const std::string text = FileProblemText("导出失败", path, error, ErrorContext::WRITE_FILE);
        g_clear_error(&error);
        dialog.MessageBox(text.c_str(), nullptr, ui::MB_OK);
      });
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
