// SPDX-License-Identifier: GPL-3.0-or-later
// ConfigDlg: the configuration window. It lays out every control over the device engine, binds the
// buttons to the engine's operations, maps the form to the configuration block and supplies the web
// page and message catalogue that a file write puts into the device's flash.
//
// Threads: everything here runs on the GUI thread.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "config/config_block.h"
#include "window/net_config_dlg.h"
#include "ui/controls.h"

class ConfigDlg : public NET_CONFIG_DLG {
 public:
  ConfigDlg();
  // Frees the loaded page before the engine shuts down.
  ~ConfigDlg() override;

  // Once per DoModal: builds the form, starts the engine, fills the defaults and loads the page.
  // Returns 1.
  int OnInitDialog() override;

  // A configuration block from the command's target; shown only when it comes from the selected row's
  // device. Writes byte 20 of the block.
  void OnConfigReply(EngineEvent& reply) override;
  // Form -> the 256 zero-filled bytes of an outgoing write-configuration. Returns 0.
  int FillConfigBlock(std::uint8_t* data) override;
  // No transfer running. Reloads the page and places it as file 0 and the catalogue as
  // file 1. Returns 0, or -1 after telling the user why nothing will be written.
  int BuildFileImage(std::uint32_t& cursor) override;
  // The same files in a fresh image, without a message box (the batch window tells in its rows).
  std::shared_ptr<const FlashImage> PageImage(PageImageResult* result) override;

  // Reloads the page and places it as file 0 and the catalogue as file 1. A PageImageResult.
  int PlacePageImage(std::uint32_t& cursor);
  // (Re)loads the page named by page_path_entry into page_data / page_size; leaves no
  // page when neither the file nor the built-in page can be had.
  void LoadPageFile();
  // Handler of "写入URI": the URI entry as a text block to the selected device.
  void OnWriteUri();
  // With the port the device reported when the form last showed its configuration.
  std::string DevicePageUrl(int index) override;
  // The form written to a device it was not read from, or with an address another device reports or
  // no device can use (the guard rails): asked first.
  bool ConfirmConfigWrite(int index, const std::uint8_t* data) override;
  // An empty page: asked first.
  bool ConfirmFileWrite() override;
  bool PageIsEmpty() override;
  // The page as BuildFileImage last loaded it.
  std::string PageText() override;

  // The form's values as the configuration block sees them, and back.
  void ReadForm(ConfigFormValues& form);
  void ShowForm(const ConfigFormValues& form);

  GtkWidget* alias_entry = nullptr;
  ui::CIpAddressCtrl device_ip_ctrl;
  GtkWidget* port_entry = nullptr;
  ui::CIpAddressCtrl netmask_ctrl;
  ui::CIpAddressCtrl gateway_ctrl;
  GtkWidget* work_mode_combo = nullptr;
  ui::CIpAddressCtrl target_ip_ctrl;
  GtkWidget* target_port_entry = nullptr;
  GtkWidget* uri_entry = nullptr;
  GtkWidget* page_path_entry = nullptr;
  std::uint32_t page_size = 0;
  std::uint8_t* page_data = nullptr;  // malloc block of page_size + 512 bytes, or null

 private:
  // The device whose configuration the form shows, as the table had it then, the configuration it
  // reported and its service port.
  MacAddress shown_mac_{};
  DeviceRecord shown_device_;
  ConfigBlock shown_block_{};
  bool shows_device_ = false;
  int shown_port_ = -1;
};
