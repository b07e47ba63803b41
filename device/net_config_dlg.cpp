// NET_CONFIG_DLG lifecycle: construction, start-up of the sockets, the receiver thread and the search
// timer, and the stop that joins the thread before anything it uses goes away.
#include "device/net_config_dlg.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

NET_CONFIG_DLG::NET_CONFIG_DLG(const char* title, int width, int height) : ui::CDialog(title, width, height) {
  for (auto& socket : interface_sockets) socket = -1;
  std::memset(block_state, BLOCK_SKIP, sizeof block_state);
  for (auto& record : devices) {
    std::memset(record.uid, 0, sizeof record.uid);
    std::memset(record.mac, 0, sizeof record.mac);
    std::memset(record.dev_token, 0, sizeof record.dev_token);
    record.version[0] = record.version[1] = 0xFF;
  }
  receiver_wake_fd_ = OpenWakeFd();
}

NET_CONFIG_DLG::~NET_CONFIG_DLG() {
  // The thread must be gone before any member it reads is destroyed.
  StopWorker();
  if (receiver_wake_fd_ != -1) close(receiver_wake_fd_);
}

// GUI thread.
int NET_CONFIG_DLG::OnInitDialog() {
  // A second run after the window was closed without OnCancel: the first thread is still running.
  if (thread_started == 1) StopWorker();

  GtkWidget* combo = interface_combo;
  EnumerateInterfaces(interface_sockets, &any_socket,
                      [combo](const char* text) { ui::ComboAddString(combo, text); });
  ui::ComboSetCurSel(interface_combo, 0);

  device_list.InsertColumn(0, "别名", 0, 160, -1);
  device_list.InsertColumn(1, "IP", 0, 100, -1);
  device_list.InsertColumn(2, "MAC", 0, 120, -1);
  device_list.InsertColumn(3, "版本", 0, 50, -1);

  device_count = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    for (auto& slot : packet_queue) slot = nullptr;
  }

  worker_state.store(WORKER_RUNNING);
  if (pthread_create(&worker_thread, nullptr, &WorkerThread, this) == 0) {
    thread_started = 1;
  } else {
    thread_started = 0;
    worker_state.store(WORKER_STOPPED);
  }

  SetTimer(TIMER_SEARCH, 1000);
  return 1;
}

// GUI thread: the search broadcast, also while a transfer runs.
void NET_CONFIG_DLG::OnTimer(std::uint64_t id) {
  if (id != TIMER_SEARCH) return;
  NetPacket search;
  std::memset(&search, 0, sizeof search);
  SetPacketCmd(&search, CMD_SEARCH);
  Send(search);
}

void NET_CONFIG_DLG::OnCancel() {
  StopWorker();
  ui::CDialog::OnCancel();
}

// GUI thread only.
void NET_CONFIG_DLG::StopWorker() {
  if (thread_started == 1) {
    worker_state.store(WORKER_STOP_REQUESTED);
    SignalWakeFd(receiver_wake_fd_);
    pthread_join(worker_thread, nullptr);
    worker_thread = pthread_t{};
    thread_started = 0;
  }
  worker_state.store(WORKER_STOPPED);

  // Only now: the thread may have been waiting on these descriptors.
  for (auto& socket : interface_sockets) {
    if (socket != -1) {
      close(socket);
      socket = -1;
    }
  }
  if (any_socket != -1) {
    close(any_socket);
    any_socket = -1;
  }

  std::lock_guard<std::mutex> lock(queue_mutex);
  for (auto& slot : packet_queue) {
    std::free(slot);
    slot = nullptr;
  }
}

std::int64_t NET_CONFIG_DLG::WindowProc(std::int32_t message, std::uint64_t wParam, std::uint64_t lParam) {
  switch (message) {
    case WM_NET_PROGRESS:
      return OnWriteProgress(wParam, lParam);
    case WM_NET_BADREPLY:
      return OnBadReply(wParam, lParam);
    case WM_NET_PACKET:
      return OnPacketsQueued(wParam, lParam);
    default:
      return 0;
  }
}

void NET_CONFIG_DLG::OnConfigReply(NetPacket&) {}

int NET_CONFIG_DLG::FillConfigBlock(std::uint8_t*) { return -1; }

int NET_CONFIG_DLG::BuildFileImage(std::uint32_t&) { return 0; }

// Both threads: searches and commands from the GUI thread, image blocks from the receiver thread.
ssize_t NET_CONFIG_DLG::Send(NetPacket& packet) {
  return SendToDevice(interface_sockets, current_interface.load(), product_id, &password_buffer, &packet);
}
