// The receiver thread and the GUI side of its packet queue.
#include <netinet/in.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device/net_config_dlg.h"

namespace {

// Receiver thread: 50 ms, resumed after a signal for the time left.
void Sleep50Ms() {
  timespec left{0, 50 * 1000 * 1000};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

bool SameDevice(const NetPacket& packet, const std::uint8_t* mac, const std::uint8_t* token) {
  return std::memcmp(packet.dev_mac, mac, NET_MAC_SIZE) == 0 &&
         std::memcmp(packet.dev_token, token, NET_TOKEN_SIZE) == 0;
}

}  // namespace

void* WorkerThread(void* dialog) {
  static_cast<NET_CONFIG_DLG*>(dialog)->ReceiveLoop();
  return nullptr;
}

// Receiver thread. Never waits longer than 50 ms between looks at worker_state, so StopWorker's
// join is bounded by one pass.
void NET_CONFIG_DLG::ReceiveLoop() {
  std::uint8_t* buffer = nullptr;  // ours until it is placed in packet_queue
  while (worker_state.load() == WORKER_RUNNING) {
    const std::int32_t index = current_interface.load();
    const int socket = (index >= 0 && index < MAX_INTERFACES) ? interface_sockets[index] : -1;
    if (socket == -1) {
      Sleep50Ms();
      continue;
    }
    if (buffer == nullptr) {
      buffer = static_cast<std::uint8_t*>(std::malloc(RECV_BUFFER_SIZE));
      if (buffer == nullptr) {
        Sleep50Ms();
        continue;
      }
    }

    if (write_in_progress.load(std::memory_order_acquire) != 0) DriveTransfer();

    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    const ssize_t received = ReceivePacket(socket, any_socket, buffer, RECV_BUFFER_SIZE,
                                           reinterpret_cast<sockaddr*>(&source), &source_length,
                                           receiver_wake_fd_);
    if (received >= static_cast<ssize_t>(NET_PACKET_SIZE) &&
        HandleDatagram(buffer, static_cast<std::size_t>(received))) {
      buffer = nullptr;
    }
  }
  std::free(buffer);
  worker_state.store(WORKER_STOPPED);
}

// Receiver thread. Returns true when the buffer went into packet_queue.
bool NET_CONFIG_DLG::HandleDatagram(std::uint8_t* buffer, std::size_t length) {
  NetPacket* packet = reinterpret_cast<NetPacket*>(buffer);
  const bool transfer_running = write_in_progress.load(std::memory_order_acquire) != 0;
  switch (ClassifyDatagram(buffer, length, transfer_running)) {
    case DatagramKind::IGNORED:
      return false;
    case DatagramKind::SEALED_REPLY:
    case DatagramKind::BLOCK_ACK:
      if (OpenPacket(packet, &password_buffer) != 0) {
        // Only a failed answer to our own command is worth telling the user about.
        bool from_target;
        {
          std::lock_guard<std::mutex> lock(queue_mutex);
          from_target = has_target && SameDevice(*packet, target_mac, target_token);
        }
        if (from_target) PostMessage(WM_NET_BADREPLY, PacketCmd(*packet), PacketParam(*packet));
        return false;
      }
      if (transfer_running && PacketCmd(*packet) == REPLY_WRITE_BLOCK) {
        // Acknowledgements belong to the transfer, matching or not; none reaches the window.
        OnBlockAck(*packet);
        return false;
      }
      break;
    case DatagramKind::SEARCH_REPLY:
    case DatagramKind::REFUSAL:
      break;
  }

  bool placed = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    for (auto& slot : packet_queue) {
      if (slot == nullptr) {
        slot = buffer;
        placed = true;
        break;
      }
    }
  }
  // Posted outside queue_mutex: PostMessage takes the dialog's own lock. With a full queue the
  // datagram is lost and the buffer stays ours.
  PostMessage(WM_NET_PACKET, 0, 0);
  return placed;
}

// GUI thread: empties every slot, in slot order.
int NET_CONFIG_DLG::OnPacketsQueued(std::uint64_t, std::uint64_t) {
  for (int i = 0; i < PACKET_QUEUE_SLOTS; ++i) {
    std::uint8_t* buffer;
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      buffer = packet_queue[i];
      packet_queue[i] = nullptr;
    }
    if (buffer == nullptr) continue;

    NetPacket& packet = *reinterpret_cast<NetPacket*>(buffer);
    const std::uint16_t cmd = PacketCmd(packet);
    if (cmd == REPLY_SEARCH) {
      MergeSearchReply(packet);
    } else if (has_target && SameDevice(packet, target_mac, target_token)) {
      if (cmd == REPLY_READ_CONFIG) OnConfigReply(packet);
      const bool refused = (cmd & (REPLY_FLAG | ERROR_FLAG)) == (REPLY_FLAG | ERROR_FLAG);
      ui::SetWindowText(result_entry, refused ? "操作失败，可能密码错误" : "操作成功");
    }
    std::free(buffer);
  }
  return 0;
}

// GUI thread.
int NET_CONFIG_DLG::OnBadReply(std::uint64_t wParam, std::uint64_t lParam) {
  // The acknowledgement of a new password is sealed under that password, which we do not hold yet.
  if (wParam == REPLY_WRITE_BLOCK && lParam == BLOCK_PASSWORD) {
    ui::SetWindowText(result_entry, "密码修改成功!");
  } else {
    ui::SetWindowText(result_entry, "接收数据失败!");
  }
  return 0;
}
