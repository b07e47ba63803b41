// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/config_dlg.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "config/form_defaults.h"
#include "config/page_file.h"
#include "config/guard_rails.h"
#include "fleet/page_image.h"
#include "window/question_words.h"

namespace {


// The shared button and combo-box styles ask for more room (padding, minimum heights, the widest
// item) than this form's fixed rectangles give. Only the minimums are relaxed here, for this
// form's own controls: a button's text stays centred in the same rectangle, so it looks the same.
GtkCssProvider* FittingStyle() {
  // Built on the first call and kept for the rest of the process, so all fitted buttons share one
  // provider that is never released.
  static GtkCssProvider* provider = [] {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, "button { min-height: 0; min-width: 0; padding-left: 2px; padding-right: 2px; }", -1, nullptr);
    return css;
  }();
  return provider;
}

// The provider goes into this button's own style context, so buttons elsewhere keep the shared
// style. The priority is one above APPLICATION because a rule added at that level could otherwise
// still win.
void FitButton(GtkWidget* button) {
  gtk_style_context_add_provider(gtk_widget_get_style_context(button), GTK_STYLE_PROVIDER(FittingStyle()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

void AddFittedButton(GtkWidget* surface, const char* label, int x, int y, int width, ui::Handler handler) {
  GtkWidget* button = nullptr;
  ui::AddButton(surface, label, x, y, width, std::move(handler), &button);
  FitButton(button);
}

// A long item is cut with an ellipsis instead of widening the box past its rectangle.
GtkWidget* NewFittedCombo() {
  GtkWidget* combo = gtk_combo_box_text_new();
  // The list is a new one that the caller must free, but the renderers in it belong to the combo
  // box, so only the list itself is freed below.
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(combo));
  for (GList* l = cells; l != nullptr; l = l->next) {
    if (GTK_IS_CELL_RENDERER_TEXT(l->data)) g_object_set(l->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
  }
  g_list_free(cells);
  return combo;
}

void PlaceLabel(GtkWidget* surface, const char* text, int x, int y) {
  ui::PlaceControl(surface, ui::CreateLabel(text), x, y, -1, -1);
}

GtkWidget* PlaceEntry(GtkWidget* surface, bool read_only, int x, int y, int width) {
  GtkWidget* entry = ui::CreateEntry(read_only);
  ui::PlaceControl(surface, entry, x, y, width, 24);
  return entry;
}

GtkWidget* PlacePasswordEntry(GtkWidget* surface, int x, int y, int width) {
  GtkWidget* entry = ui::CreatePasswordEntry();
  ui::PlaceControl(surface, entry, x, y, width, 24);
  return entry;
}

// Create has to run first, because m_box is what gets placed.
void PlaceAddress(GtkWidget* surface, ui::CIpAddressCtrl& ctrl, int x, int y) {
  ctrl.Create();
  ui::PlaceControl(surface, ctrl.m_box, x, y, 156, 26);
}

void ReadAddress(const ui::CIpAddressCtrl& ctrl, uint8_t out[4]) {
  ctrl.GetAddress(&out[0], &out[1], &out[2], &out[3]);
}

void ShowAddress(ui::CIpAddressCtrl& ctrl, const uint8_t octets[4]) {
  ctrl.SetAddress(octets[0], octets[1], octets[2], octets[3]);
}

}  // namespace

ConfigDlg::ConfigDlg() : NET_CONFIG_DLG("torvexa_id_reader", 683, 501, PRODUCT_ID) {}

ConfigDlg::~ConfigDlg() {
  // free accepts null, so a dialog that never got a page needs no test.
  std::free(page_data);
  page_data = nullptr;
}

int ConfigDlg::OnInitDialog() {
  GtkWidget* surface = GTK_WIDGET(m_surface);

  device_list.Create();
  ui::PlaceControl(surface, device_list.m_scrolled, 10, 10, 390, 376);
  ui::ConnectRowActivated(device_list.m_tree, [this] { OnReadConfig(); });

  PlaceLabel(surface, "搜索网卡：", 10, 402);
  interface_combo = NewFittedCombo();
  ui::PlaceControl(surface, interface_combo, 82, 402, 300, 28);

  AddFittedButton(surface, "刷新", 7, 312, 50, [this] { OnRefresh(); });
  // Through the virtual call, so "退出" ends the dialog exactly as Escape does.
  AddFittedButton(surface, "退出", 70, 312, 50, [this] { OnCancel(); });

  PlaceLabel(surface, "密码：", 243, 474);
  password_entry = PlacePasswordEntry(surface, 286, 471, 118);
  PlaceLabel(surface, "操作结果：", 421, 474);
  result_entry = PlaceEntry(surface, true, 492, 469, 156);

  ui::AddGroupBox(surface, 405, 10, 264, 288, "基本配置");
  PlaceLabel(surface, "别名：", 421, 33);
  alias_entry = PlaceEntry(surface, false, 492, 30, 156);
  PlaceLabel(surface, "设备IP：", 421, 60);
  PlaceAddress(surface, device_ip_ctrl, 492, 58);
  PlaceLabel(surface, "服务端口：", 421, 88);
  port_entry = PlaceEntry(surface, false, 492, 88, 96);
  PlaceLabel(surface, "子网掩码：", 421, 117);
  PlaceAddress(surface, netmask_ctrl, 492, 115);
  PlaceLabel(surface, "网关：", 421, 148);
  PlaceAddress(surface, gateway_ctrl, 492, 147);
  PlaceLabel(surface, "工作模式：", 421, 178);
  work_mode_combo = NewFittedCombo();
  ui::PlaceControl(surface, work_mode_combo, 492, 178, 96, 28);
  PlaceLabel(surface, "目标IP：", 421, 207);
  PlaceAddress(surface, target_ip_ctrl, 492, 205);
  PlaceLabel(surface, "目标端口：", 421, 238);
  target_port_entry = PlaceEntry(surface, false, 492, 238, 96);
  AddFittedButton(surface, "写入配置", 281, 178, 42, [this] { OnWriteConfig(); });
  AddFittedButton(surface, "重启设备", 328, 178, 42, [this] { OnReboot(); });
  AddFittedButton(surface, "擦除固件", 375, 178, 42, [this] { OnEraseFirmware(); });

  ui::AddGroupBox(surface, 405, 307, 264, 138, "其他配置");
  uri_entry = PlaceEntry(surface, false, 492, 333, 156);
  AddFittedButton(surface, "写入URI", 281, 221, 42, [this] { OnWriteUri(); });
  AddFittedButton(surface, "写入文件", 281, 240, 42, [this] { OnWriteFile(); });
  page_path_entry = PlaceEntry(surface, true, 492, 360, 156);
  AddFittedButton(surface, "设置密码", 281, 258, 42, [this] { OnSetPassword(); });
  new_password_entry = PlacePasswordEntry(surface, 492, 388, 156);
  confirm_entry = PlacePasswordEntry(surface, 492, 411, 156);
  PlaceLabel(surface, "（再次输入）", 421, 414);

  NET_CONFIG_DLG::OnInitDialog();

  device_list.SetColumnWidth(0, 125);
  device_list.SetColumnWidth(1, 85);
  device_list.SetColumnWidth(2, 120);
  device_list.SetColumnWidth(3, 45);

  // Bound only now, so the engine's choice of the first interface does not run the handler.
  ui::ConnectChanged(interface_combo, [this] { OnInterfaceChanged(); });

  for (const char* item : WORK_MODE_ITEMS) ui::ComboAddString(work_mode_combo, item);
  ShowForm(DefaultFormValues());
  ui::SetWindowText(uri_entry, DEFAULT_URI);
  ui::SetWindowText(page_path_entry, DEFAULT_PAGE_FILE);

  LoadPageFile();
  return 1;
}

// Nothing is validated here; the ports stay text until EncodeConfigBlock gets them.
void ConfigDlg::ReadForm(ConfigFormValues& form) {
  ui::GetWindowText(alias_entry, form.alias);
  ReadAddress(device_ip_ctrl, form.device_ip);
  ui::GetWindowText(port_entry, form.service_port);
  ReadAddress(netmask_ctrl, form.netmask);
  ReadAddress(gateway_ctrl, form.gateway);
  form.work_mode = ui::ComboGetCurSel(work_mode_combo);
  ReadAddress(target_ip_ctrl, form.target_ip);
  ui::GetWindowText(target_port_entry, form.target_port);
}

// Covers the same eight fields as ReadForm. The URI, the page path and the password entries keep
// what they hold.
void ConfigDlg::ShowForm(const ConfigFormValues& form) {
  ShowAddress(device_ip_ctrl, form.device_ip);
  ui::SetWindowText(port_entry, form.service_port.c_str());
  ShowAddress(target_ip_ctrl, form.target_ip);
  ui::SetWindowText(target_port_entry, form.target_port.c_str());
  ShowAddress(gateway_ctrl, form.gateway);
  ShowAddress(netmask_ctrl, form.netmask);
  // A mode the box does not list leaves it without a chosen item.
  ui::ComboSetCurSel(work_mode_combo, form.work_mode);
  ui::SetWindowText(alias_entry, form.alias.c_str());
}

// The block is copied out and back with memcpy, so data needs no particular alignment, only room
// for a whole ConfigBlock. Bytes that EncodeConfigBlock leaves alone keep the caller's zeros.
int ConfigDlg::FillConfigBlock(std::uint8_t* data) {
  ConfigFormValues form;
  ReadForm(form);
  ConfigBlock block;
  std::memcpy(&block, data, sizeof block);
  EncodeConfigBlock(form, block);
  std::memcpy(data, &block, sizeof block);
  return 0;
}

void ConfigDlg::OnConfigReply(EngineEvent& reply) {
  int index = GetSelectedDevice();
  if (index < 0) return;
  // The engine only checked the reply against the command's target; the form shows the selected row.
  if (reply.mac != engine.device(index).mac) return;
  ConfigBlock block;
  std::memcpy(&block, reply.config, sizeof block);
  ConfigFormValues form;
  DecodeConfigBlock(block, form);
  std::memcpy(reply.config, &block, sizeof block);
  ShowForm(form);
  shown_mac_ = reply.mac;
  shown_device_ = engine.device(index);
  shown_block_ = block;
  shows_device_ = true;
  shown_port_ = ParsePortText(form.service_port);
}

bool ConfigDlg::ConfirmConfigWrite(int index, const std::uint8_t* data) {
  const DeviceRecord& target = engine.device(index);
  const bool same_device = shows_device_ && shown_mac_ == target.mac;
  if (shows_device_ && !same_device) {
    // Named as the table names it now, if it still lists it.
    const int shown = engine.FindDevice(shown_mac_);
    const DeviceRecord& named = shown >= 0 ? engine.device(shown) : shown_device_;
    if (MessageBox(OtherDeviceQuestion(named, target).c_str(), nullptr, ui::MB_OKCANCEL) != ui::IDOK) return false;
  }
  ConfigBlock after;
  std::memcpy(&after, data, sizeof after);
  // Against what the device reported when the form shows its own configuration, so that a device
  // already set up oddly can still get a new alias; otherwise its configuration is not known, and
  // every rule holds.
  const ConfigBlock before = same_device ? shown_block_ : ConfigBlock{};
  std::vector<KnownDevice> others;
  for (int i = 0; i < engine.device_count(); ++i) {
    const DeviceRecord& record = engine.device(i);
    KnownDevice device;
    device.mac = record.mac;
    if (record.mac != target.mac && ParseIpv4(record.ip, &device.ip)) others.push_back(device);
  }
  const std::vector<ConfigProblem> problems = CheckConfigChange(before, after, target.mac, others);
  if (problems.empty()) return true;
  const std::string question = FormProblemsQuestion(target, problems, engine.devices(), engine.device_count());
  return MessageBox(question.c_str(), nullptr, ui::MB_OKCANCEL) == ui::IDOK;
}

bool ConfigDlg::PageIsEmpty() {
  LoadPageFile();
  return page_data != nullptr && page_size == 0;
}

bool ConfigDlg::ConfirmFileWrite() {
  // BuildFileImage has just loaded the page.
  if (page_data == nullptr || page_size != 0) return true;
  std::string name;
  ui::GetWindowText(page_path_entry, name);
  return MessageBox(EmptyPageQuestion(name).c_str(), nullptr, ui::MB_OKCANCEL) == ui::IDOK;
}

std::string ConfigDlg::DevicePageUrl(int index) {
  const DeviceRecord& record = engine.device(index);
  const bool shown = shows_device_ && record.mac == shown_mac_;
  return ::DevicePageUrl(record.ip, shown ? shown_port_ : -1);
}

void ConfigDlg::LoadPageFile() {
  std::string path;
  ui::GetWindowText(page_path_entry, path);
  std::free(page_data);
  // Pointer and size are reset before loading, so a failed load cannot leave a freed page or an
  // old size behind.
  page_data = nullptr;
  page_size = 0;
  page_data = LoadPageData(path, page_size);
}

// Loads the page again each time, so a file edited while the window is open is written in its
// current form. The cursor is the caller's and is passed by reference through to PlaceFile.
int ConfigDlg::PlacePageImage(std::uint32_t& cursor) {
  LoadPageFile();
  // Lets PlacePageFiles write into the dialog's image without knowing the dialog. It captures this
  // and is used only during the call below.
  FilePlacer place = [this](int file_index, std::uint32_t& at, const std::uint8_t* bytes,
                            std::uint32_t length, bool add_terminator) {
    return PlaceFile(file_index, at, bytes, length, add_terminator);
  };
  return PlacePageFiles(place, cursor, page_data, page_size, catalogue_buffer, sizeof catalogue_buffer);
}

std::shared_ptr<const FlashImage> ConfigDlg::PageImage(PageImageResult* result) {
  LoadPageFile();
  return BuildPageImage(page_data, page_size, result);
}

// A negative return makes OnWriteFile stop before it starts a transfer.
int ConfigDlg::BuildFileImage(std::uint32_t& cursor) {
  switch (PlacePageImage(cursor)) {
    case PAGE_IMAGE_READY:
      return 0;
    case PAGE_IMAGE_NO_PAGE:
      MessageBox("读取 index.html 失败！", nullptr, ui::MB_OK);
      return -1;
    case PAGE_IMAGE_TOO_LARGE:
      MessageBox("文件超出闪存大小！", nullptr, ui::MB_OK);
      return -1;
  }
  // A result not listed above also counts as a failure, so nothing is written.
  return -1;
}

void ConfigDlg::OnWriteUri() {
  int index = BeginDeviceCommand();
  if (index < 0) return;
  std::string uri;
  ui::GetWindowText(uri_entry, uri);
  SendRecorded(index, DeviceRequest::WriteUri(uri), UriRequest(uri));
}

std::string ConfigDlg::PageText() {
  return page_data != nullptr ? std::string(reinterpret_cast<const char*>(page_data), page_size) : std::string();
}
