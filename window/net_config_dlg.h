// SPDX-License-Identifier: GPL-3.0-or-later
// NET_CONFIG_DLG: the window side of the device engine. It holds the six controls the engine's
// operations read and write (device table, interface box, password, result, new password and its
// confirmation), turns button presses into engine calls, and turns the engine's events into the
// texts, rows and message boxes the user sees. The derived form creates the controls and stores them
// here before it calls NET_CONFIG_DLG::OnInitDialog.
//
// One device at a time: the window talks through one command session, which each command or file
// write points at the selected device. Its events arrive with the search replies through the engine's
// one descriptor, drained on the GUI thread. Its sources are split by role: net_config_dlg.cpp (start,
// stop, timer, interfaces), net_config_table.cpp (the device table, its menu, tooltips and clipboard),
// net_config_pump.cpp (the engine's events) and net_config_commands.cpp (the commands on the selected
// device, the file write, the batch window).
//
// Threads: everything here runs on the GUI thread.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/device_engine.h"
#include "config/page_file.h"
#include "device/interface_watch.h"
#include "ui/controls.h"
#include "ui/dialog.h"
#include "ui/list_view.h"
#include "window/batch_owner.h"
#include "window/device_table.h"
#include "window/window_store.h"

constexpr std::uint64_t TIMER_SEARCH = 2;  // search broadcast, every 1000 ms
// Rows of the device table: a device that answers once they are all taken is not listed there (the
// title says how many are not), but the engine still holds it for the batch window and the export.
constexpr int DEVICE_ROWS = 256;
// Devices the window's engine holds: every device that answers, as the command line holds them.
constexpr int DEVICE_TABLE_CAPACITY = 4096;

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

  // Fills the interface box, names the columns, starts the engine, watches its events and starts the
  // search timer. Called by the derived OnInitDialog once the six controls exist. Returns 1.
  int OnInitDialog() override;
  void OnCancel() override;
  void OnTimer(std::uint64_t id) override;

  // Hooks for the form.
  // A configuration block from the device the last read went to (reply.mac, reply.config).
  virtual void OnConfigReply(EngineEvent& reply);
  virtual int FillConfigBlock(std::uint8_t* data);  // data: CONFIG_BLOCK_SIZE zero bytes of the outgoing block
  virtual int BuildFileImage(std::uint32_t& cursor);
  // Before a write of the form (`data`, as FillConfigBlock made it) to device index: what the user
  // must be asked first, asked. False when declined: nothing is sent. Here: nothing to ask.
  virtual bool ConfirmConfigWrite(int index, const std::uint8_t* data);
  // Before a file write whose image BuildFileImage has just made. False when declined.
  virtual bool ConfirmFileWrite();
  // The page a file write would send is there but empty (read afresh). Here: no page of its own.
  virtual bool PageIsEmpty();

  // The engine's events, each to its handler below.
  virtual void OnEngineEvent(EngineEvent& event);
  // What came of the last command (or of a block during a file write): its text in the result field.
  virtual void OnCommandOutcome(CommandOutcome outcome);
  // Progress, completion or failure of the file write (event.kind, event.done, event.total).
  virtual void OnWriteProgress(const EngineEvent& event);

  // Safe to call any number of times.
  void StopWorker();

  // The store the window keeps the fleet's memory in, opened by OnInitDialog (empty: none, as
  // --no-store). Before DoModal.
  void UseStore(const std::string& path) { store_path_ = path; }
  // Null without one.
  WindowStore* store() { return store_.get(); }

  // Device list.
  void OnRefresh();
  void OnInterfaceChanged();
  int GetSelectedDevice();

  // Device commands.
  void LoadPassword();
  void OnReadConfig();
  void OnWriteConfig();
  void OnReboot();
  void OnEraseFirmware();
  void OnSetPassword();

  // Device table additions: the row menu and its actions, presence and clashes.
  void OpenDevicePage(int index);
  void CopyDeviceText(int index, int column);  // column 1: IP, 2: MAC
  void ExportDeviceList();
  // "设备历史…": the device's journal and snapshots, one of which may be written back.
  void OnDeviceHistory(int index);
  // "替换设备…": the device given the configuration of one the store knows that does not answer now.
  void OnReplaceDevice(int index);
  // Greys devices that went quiet and marks devices that share an address.
  void UpdateDeviceRows();
  // Whether a listed row reports this address.
  bool ListedRowAt(const std::string& ip) const;
  // Rows the table shows: the first DEVICE_ROWS devices of the engine's table.
  int ListedRows() const;
  // Devices that answered but have no row (beyond DEVICE_ROWS, or beyond the engine's capacity).
  std::size_t DevicesNotListed() const;
  // The window's title, with how many devices are not listed when any are not.
  void ShowListedNotice();
  // The address of a device's web page; the form knows the port of the device it shows.
  virtual std::string DevicePageUrl(int index);
  // Lists the interfaces again after the machine's addresses changed; keeps the one in use by name.
  void RefreshInterfaces();

  // The batch window over the table's devices, from the row menu and Ctrl+B; nothing while the table
  // is empty, a message box while a file write runs. Returns when the batch window is closed.
  void OnBatch();
  // The image a batch writes: the files a file write would place, in a fresh image, without a message
  // box (the batch shows why in its rows). Null with *result saying why. Here: what BuildFileImage
  // places.
  virtual std::shared_ptr<const FlashImage> PageImage(PageImageResult* result);

  // File transfer. OnWriteFile starts with a fresh image, which BuildFileImage fills through PlaceFile.
  void OnWriteFile();
  FlashImage& NewFileImage();
  int PlaceFile(int file_index, std::uint32_t& cursor, const std::uint8_t* bytes, std::uint32_t length,
                bool add_terminator);

  // Common start of the commands that need a selected device: busy check, password, selection,
  // result field. Returns the device index or -1 (the message has been shown). busy_text: the box
  // shown during a file write, null for the commands' common one.
  int BeginDeviceCommand(const char* busy_text = nullptr);
  // Sends request to device index through the window's session; false when nothing left.
  bool SendToDevice(int index, const DeviceRequest& request);
  // A request that changes the device: sent once the journal holds `change` (at once without a
  // store), the outcome written when it comes; a message box instead when it cannot be recorded.
  void SendRecorded(int index, const DeviceRequest& request, const JournalRequest& change);
  // The page a file write sends, as last loaded (its size and SHA-256 go into the journal).
  virtual std::string PageText();

  // The window's one session: its device is the target of the last command or file write.
  CommandSession& session() { return *session_; }
  const CommandSession& session() const { return *session_; }
  bool TransferRunning() const { return session_->TransferRunning(); }

  DeviceEngine engine;
  std::uint8_t catalogue_buffer[65536] = {};
  GtkWidget* password_entry = nullptr;
  ui::CListView device_list;
  GtkWidget* result_entry = nullptr;
  GtkWidget* new_password_entry = nullptr;
  GtkWidget* confirm_entry = nullptr;
  GtkWidget* interface_combo = nullptr;

 protected:
  // The row of a device whose search reply was merged.
  virtual void ShowDevice(const EngineEvent& event);
  // The row menu at the pointer (event) or below the selected row (null event).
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
  // Everything the engine has to say, each event to its handler as it comes.
  void DispatchEngineEvents();

  guint engine_watch_ = 0;      // GLib source watching the engine's event descriptor
  InterfaceWatch interface_watch_;
  guint interface_source_ = 0;  // GLib source watching interface_watch_
  guint interface_settle_ = 0;  // short delay that gathers a burst of address changes into one refresh
  bool filling_interfaces_ = false;  // the box is being refilled: its "changed" is not the user's
  std::vector<Presence> row_presence_;    // what each row was last drawn as
  std::size_t not_listed_shown_ = 0;      // what the title says is not listed
  bool rows_to_draw_ = false;             // a pass's events changed how rows are drawn: once, after it
  std::shared_ptr<CommandSession> session_;  // declared after the engine: goes first
  std::shared_ptr<FlashImage> file_image_;
  bool batch_open_ = false;

  // The journal's side of the window's commands.
  // Once the journal holds `change`: runs `send`, else says why nothing is sent.
  void WhenRecorded(int index, const JournalRequest& change, DeviceCommand command, std::function<void(int index)> send);
  // The outcome of the change in flight, when `event` ends it.
  void CompleteChange(const EngineEvent& event);
  // A configuration read: kept as the device's "before" and as a snapshot.
  void KeepConfigRead(const EngineEvent& event);
  struct PendingChange {
    EntryId entry = 0;
    MacAddress mac{};
    DeviceCommand command = DeviceCommand::READ_CONFIG;
  };
  PendingChange pending_;                          // the last change sent, until its end is heard
  std::map<MacAddress, ConfigBlock> read_blocks_;  // each device's configuration as last read, this session
  std::string store_path_;
  std::unique_ptr<WindowStore> store_;  // after the engine: goes before it
};

// The window as the batch window it opens sees it.
class WindowBatchOwner final : public BatchOwner {
 public:
  explicit WindowBatchOwner(NET_CONFIG_DLG& window) : window_(window) {}
  DeviceEngine& Engine() override { return window_.engine; }
  bool SelectedMac(MacAddress* mac) override;
  std::string PasswordText() override;
  std::shared_ptr<const FlashImage> PageImage(PageImageResult* result) override { return window_.PageImage(result); }
  bool PageIsEmpty() override { return window_.PageIsEmpty(); }
  std::string PageText() override { return window_.PageText(); }
  StoreWorker* Store() override { return window_.store() != nullptr ? &window_.store()->worker() : nullptr; }
  std::string StoreTrouble() override { return window_.store() != nullptr ? window_.store()->Trouble() : std::string(); }

 private:
  NET_CONFIG_DLG& window_;
};

// Store column of the device table that holds a row's text colour.
constexpr int DEVICE_COLOR_COLUMN = 6;
