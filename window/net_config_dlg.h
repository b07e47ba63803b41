// NET_CONFIG_DLG: the window side of the device engine. It holds the six controls the engine's
// operations read and write (device table, interface box, password, result, new password and its
// confirmation), turns button presses into engine calls, and turns the engine's events into the
// texts, rows and message boxes the user sees. The derived form creates the controls and stores them
// here before it calls NET_CONFIG_DLG::OnInitDialog.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "window/device_table.h"
#include "device/device_engine.h"
#include "device/interface_watch.h"
#include "net/packet.h"
#include "ui/controls.h"
#include "ui/dialog.h"
#include "ui/list_view.h"

// Messages that reach WindowProc; each one drains what the engine has to say.
constexpr std::int32_t WM_NET_PACKET = 1124;
constexpr std::int32_t WM_NET_PROGRESS = 1125;  // (0, 0) a block was acknowledged, (0, -1) the transfer failed
constexpr std::int32_t WM_NET_BADREPLY = 1126;  // (cmd, param) of a sealed reply that failed to open

constexpr std::uint64_t TIMER_SEARCH = 2;  // search broadcast, every 1000 ms

// The interface box's item for an interface address: "n. <name> (IP: <address>)", or "无" for the
// item on the any address when no interface qualifies.
std::string InterfaceItemText(const InterfaceAddress& item);
// The result field after an acknowledgement: "写入完成" when nothing is left (or nothing was placed),
// else "已写入 %2.0f%%" of done / total, computed in single precision.
std::string ProgressText(const BlockProgress& progress);

class NET_CONFIG_DLG : public ui::CDialog {
 public:
  NET_CONFIG_DLG(const char* title, int width, int height, const char* product_id);
  ~NET_CONFIG_DLG() override;

  NET_CONFIG_DLG(const NET_CONFIG_DLG&) = delete;
  NET_CONFIG_DLG& operator=(const NET_CONFIG_DLG&) = delete;

  // GUI thread: fills the interface box, names the columns, starts the engine, watches its events
  // and starts the search timer. Called by the derived OnInitDialog once the six controls exist.
  // Returns 1.
  int OnInitDialog() override;
  void OnCancel() override;
  void OnTimer(std::uint64_t id) override;
  std::int64_t WindowProc(std::int32_t message, std::uint64_t wParam, std::uint64_t lParam) override;

  // Hooks for the form.
  virtual void OnConfigReply(NetPacket& reply);
  virtual int FillConfigBlock(std::uint8_t* data);  // data: 256 zero bytes of the outgoing payload
  virtual int BuildFileImage(std::uint32_t& cursor);

  // GUI thread: everything the engine has to say, each shown as it arrives.
  virtual int OnPacketsQueued(std::uint64_t wParam, std::uint64_t lParam);
  // GUI thread: a sealed reply from the target that failed to open.
  virtual int OnBadReply(std::uint64_t wParam, std::uint64_t lParam);
  // GUI thread: progress, completion (lParam 0) or failure (lParam -1) of the transfer.
  virtual int OnWriteProgress(std::uint64_t wParam, std::uint64_t lParam);
  // GUI thread: one engine event (from OnPacketsQueued).
  virtual void OnEngineEvent(EngineEvent& event);

  // GUI thread only; safe to call any number of times.
  void StopWorker();

  // Device list (GUI thread).
  void OnRefresh();
  void OnInterfaceChanged();
  int GetSelectedDevice();

  // Device commands (GUI thread).
  void LoadPassword();
  int SendCommand(NetPacket& packet, int index);
  void OnReadConfig();
  void OnWriteConfig();
  void OnReboot();
  void OnEraseFirmware();
  void OnSetPassword();

  // Device table additions (GUI thread): the row menu and its actions, presence and clashes.
  void OpenDevicePage(int index);
  void CopyDeviceText(int index, int column);  // column 1: IP, 2: MAC
  void ExportDeviceList();
  // Greys devices that went quiet and marks devices that share an address.
  void UpdateDeviceRows();
  // The address of a device's web page; the form knows the port of the device it shows.
  virtual std::string DevicePageUrl(int index);
  // Lists the interfaces again after the machine's addresses changed; keeps the one in use by name.
  void RefreshInterfaces();

  // File transfer (GUI thread).
  void OnWriteFile();
  int PlaceFile(int file_index, std::uint32_t& cursor, const std::uint8_t* bytes, std::uint32_t length,
                bool add_terminator);

  // Common start of the commands that need a selected device: busy check, password, selection,
  // result field. Returns the device index or -1 (the message has been shown). busy_text: the box
  // shown during a file write, null for the commands' common one.
  int BeginDeviceCommand(const char* busy_text = nullptr);

  DeviceEngine engine;
  std::uint8_t catalogue_buffer[65536] = {};
  GtkWidget* password_entry = nullptr;
  ui::CListView device_list;
  GtkWidget* result_entry = nullptr;
  GtkWidget* new_password_entry = nullptr;
  GtkWidget* confirm_entry = nullptr;
  GtkWidget* interface_combo = nullptr;

 protected:
  // GUI thread: the row of a device whose search reply was merged.
  virtual void ShowDevice(const EngineEvent& event);
  // GUI thread: the row menu at the pointer (event) or below the selected row (null event).
  void ShowDeviceMenu(const GdkEvent* event);

 private:
  static gboolean OnEngineReadable(gint fd, GIOCondition condition, gpointer dialog);
  static gboolean OnInterfacesChanged(gint fd, GIOCondition condition, gpointer dialog);
  static gboolean OnInterfaceSettle(gpointer dialog);
  static gboolean OnTableButton(GtkWidget* tree, GdkEventButton* event, gpointer dialog);
  static gboolean OnTableMenuKey(GtkWidget* tree, gpointer dialog);
  static gboolean OnWindowKey(GtkWidget* window, GdkEventKey* event, gpointer dialog);
  static gboolean OnTableTooltip(GtkWidget* tree, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip,
                                 gpointer dialog);
  static void OnWindowMapped(GtkWidget* window, gpointer dialog);
  void FillInterfaceBox();
  void StopWatching();

  guint engine_watch_ = 0;      // GLib source watching the engine's event descriptor
  InterfaceWatch interface_watch_;
  guint interface_source_ = 0;  // GLib source watching interface_watch_
  guint interface_settle_ = 0;  // short delay that gathers a burst of address changes into one refresh
  bool filling_interfaces_ = false;  // the box is being refilled: its "changed" is not the user's
  std::vector<RowLook> row_looks_;    // what each row was last drawn as
};

// Store column of the device table that holds a row's text colour.
constexpr int DEVICE_COLOR_COLUMN = 6;
