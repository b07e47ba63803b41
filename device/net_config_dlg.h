// NET_CONFIG_DLG: the device engine under the configuration form. It owns the sockets, the receiver
// thread and its packet queue, the device table, the target of the last command and the flash image
// with its transfer state. The derived form creates the controls and stores six of them here before it
// calls NET_CONFIG_DLG::OnInitDialog.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/types.h>

#include "device/block_image.h"
#include "device/device_record.h"
#include "net/endpoint.h"
#include "net/packet.h"
#include "net/seal.h"
#include "ui/controls.h"
#include "ui/dialog.h"
#include "ui/list_view.h"

// Messages the receiver thread posts to the window.
constexpr std::int32_t WM_NET_PACKET = 1124;    // (0, 0): datagrams wait in packet_queue
constexpr std::int32_t WM_NET_PROGRESS = 1125;  // (0, 0) a block was acknowledged, (0, -1) transfer failed
constexpr std::int32_t WM_NET_BADREPLY = 1126;  // (cmd, param) of a sealed reply that failed to open

constexpr std::uint64_t TIMER_SEARCH = 2;  // search broadcast, every 1000 ms

constexpr std::int32_t WORKER_RUNNING = 0;
constexpr std::int32_t WORKER_STOP_REQUESTED = 1;
constexpr std::int32_t WORKER_STOPPED = 2;

constexpr int PACKET_QUEUE_SLOTS = 1024;
constexpr std::size_t RECV_BUFFER_SIZE = 2048;

// Whole seconds of CLOCK_MONOTONIC, never 0 (0 marks a transfer that has not sent yet). The transfer
// times its resends and its give-up with this rather than the wall clock, so setting the system
// clock cannot end or stall a transfer.
std::time_t MonotonicSeconds();
using TransferClock = std::time_t (*)();

class NET_CONFIG_DLG : public ui::CDialog {
 public:
  NET_CONFIG_DLG(const char* title, int width, int height);
  ~NET_CONFIG_DLG() override;

  NET_CONFIG_DLG(const NET_CONFIG_DLG&) = delete;
  NET_CONFIG_DLG& operator=(const NET_CONFIG_DLG&) = delete;

  // GUI thread: lists interfaces, opens sockets, names the columns, starts the receiver thread and
  // the search timer. Called by the derived OnInitDialog once the six controls exist. Returns 1.
  int OnInitDialog() override;
  void OnCancel() override;
  void OnTimer(std::uint64_t id) override;
  std::int64_t WindowProc(std::int32_t message, std::uint64_t wParam, std::uint64_t lParam) override;

  // Hooks for the form.
  virtual void OnConfigReply(NetPacket& reply);
  virtual int FillConfigBlock(std::uint8_t* data);  // data: 256 zero bytes of the outgoing payload
  virtual int BuildFileImage(std::uint32_t& cursor);

  // Handlers of the posted messages (GUI thread).
  virtual int OnPacketsQueued(std::uint64_t wParam, std::uint64_t lParam);
  virtual int OnBadReply(std::uint64_t wParam, std::uint64_t lParam);
  virtual int OnWriteProgress(std::uint64_t wParam, std::uint64_t lParam);

  // GUI thread only; safe to call any number of times.
  void StopWorker();

  // Device list (GUI thread).
  int MergeSearchReply(NetPacket& reply);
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

  // File transfer. OnWriteFile and PlaceFile: GUI thread; SendNextBlock: receiver thread only.
  void OnWriteFile();
  int PlaceFile(int file_index, std::uint32_t& cursor, const std::uint8_t* bytes, std::uint32_t length,
                bool add_terminator);
  int SendNextBlock();

  // Common start of the commands that need a selected device: busy check, password, selection,
  // result field. Returns the device index or -1 (the message has been shown).
  int BeginDeviceCommand();

  std::atomic<std::int32_t> worker_state{WORKER_RUNNING};
  std::uint8_t product_id[22] = {};
  std::uint8_t catalogue_buffer[65536] = {};
  GtkWidget* password_entry = nullptr;
  ui::CListView device_list;
  GtkWidget* result_entry = nullptr;
  GtkWidget* new_password_entry = nullptr;
  GtkWidget* confirm_entry = nullptr;
  GtkWidget* interface_combo = nullptr;
  std::uint8_t* packet_queue[PACKET_QUEUE_SLOTS] = {};
  std::int32_t interface_sockets[MAX_INTERFACES];
  std::int32_t any_socket = -1;
  pthread_t worker_thread{};
  std::uint32_t thread_started = 0;
  std::mutex queue_mutex;
  std::atomic<std::uint8_t> write_in_progress{0};
  BlockImage image;
  BlockStates block_state;
  // The device of the last command or transfer. Written on the GUI thread under queue_mutex (the
  // receiver reads it under that lock to tell whose replies failed to open); has_target is false
  // until the first command, so no reply matches the all-zero target before then.
  std::uint8_t target_mac[6] = {};
  std::uint8_t target_token[6] = {};
  bool has_target = false;
  std::atomic<std::time_t> last_ack_time{0};
  DeviceRecord devices[MAX_DEVICES];
  std::int32_t device_count = 0;
  std::atomic<std::int32_t> current_interface{0};

  // The key source of every sealed command and reply: the password entry in GB18030. Rewritten by
  // LoadPassword on the GUI thread, read by the receiver thread; the buffer carries its own lock.
  PasswordBuffer password_buffer;

  // Clock of the transfer timing, read on the receiver thread; tests put a controllable clock here
  // before the transfer starts.
  TransferClock transfer_clock = &MonotonicSeconds;

 private:
  friend void* WorkerThread(void* dialog);
  // Receiver thread: applies the transfer timing rules once.
  void DriveTransfer();
  // Receiver thread: classifies one datagram of at least 288 bytes. Returns true when the buffer
  // was handed to the GUI thread (it is no longer ours).
  bool HandleDatagram(std::uint8_t* buffer, std::size_t length);
  // Receiver thread: a block acknowledgement during a transfer.
  void OnBlockAck(const NetPacket& ack);
  // Receiver thread: the loop of WorkerThread.
  void ReceiveLoop();
  // Both threads: sends on the socket of the interface in use.
  ssize_t Send(NetPacket& packet);

  // Receiver thread only: CLOCK_MONOTONIC milliseconds of the last block sent. Resends wait at least
  // one receive interval after it, so replies that end passes early cannot speed them up.
  std::int64_t last_block_send_ms_ = 0;
  // Ends the receiver's wait at once when a transfer starts or the thread must stop, rather than at
  // the end of its current 50 ms.
  int receiver_wake_fd_ = -1;
};

// Receiver thread entry; the argument is the NET_CONFIG_DLG.
void* WorkerThread(void* dialog);

// Checks a new password and its confirmation (UTF-8) before they are sent: null when they may be
// sent, else the message to show. Equality is tested before the length; two empty texts pass.
const char* NewPasswordProblem(const std::string& password, const std::string& confirmation);
