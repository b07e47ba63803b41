// The paced file transfer: the image is prepared on the GUI thread while write_in_progress is clear;
// from the moment the flag is raised only the receiver thread sends blocks, marks them done, and
// ends the transfer.
#include <time.h>

#include <cstring>

#include "device/net_config_dlg.h"

namespace {

// A resend at most once per receive interval: a pass of the receiver loop normally lasts that long,
// but every arriving datagram ends it early, and a device that echoes a wrong block would otherwise
// be answered at once, over and over.
constexpr std::int64_t RESEND_INTERVAL_MS = 50;

std::int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

std::time_t MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 0 would read as "first block not sent yet".
  return now.tv_sec > 0 ? now.tv_sec : 1;
}

// GUI thread.
void NET_CONFIG_DLG::OnWriteFile() {
  if (write_in_progress.load(std::memory_order_acquire) != 0) {
    MessageBox("已经处于写入文件当中，请稍后！", nullptr, ui::MB_OK);
    return;
  }
  LoadPassword();
  const int index = GetSelectedDevice();
  if (index < 0) {
    MessageBox("请先选中需要保存设置的设备！", nullptr, ui::MB_OK);
    return;
  }
  ui::SetWindowText(result_entry, "");

  ClearImage(image, block_state);
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  if (BuildFileImage(cursor) < 0) return;

  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    std::memcpy(target_mac, devices[index].mac, sizeof target_mac);
    std::memcpy(target_token, devices[index].dev_token, sizeof target_token);
    has_target = true;
  }
  last_ack_time.store(0);
  // Last, with release: the receiver thread reads the image, states, target and time only after
  // it has seen the flag set.
  write_in_progress.store(1, std::memory_order_release);
  SignalWakeFd(receiver_wake_fd_);
}

// GUI thread, from BuildFileImage overrides.
int NET_CONFIG_DLG::PlaceFile(int file_index, std::uint32_t& cursor, const std::uint8_t* bytes,
                              std::uint32_t length, bool add_terminator) {
  return ::PlaceFile(image, block_state, file_index, cursor, bytes, length, add_terminator);
}

// Receiver thread only.
int NET_CONFIG_DLG::SendNextBlock() {
  const int block = LowestPendingBlock(block_state);
  if (block < 0) {
    write_in_progress.store(0, std::memory_order_release);
    return -1;
  }
  NetPacket packet;
  BuildWriteBlock(&packet, static_cast<std::uint16_t>(block), image.Block(block));
  SetPacketTarget(&packet, target_mac, target_token);
  Send(packet);
  last_block_send_ms_ = MonotonicMs();
  return block;
}

// Receiver thread, on every pass while write_in_progress is set.
void NET_CONFIG_DLG::DriveTransfer() {
  switch (NextTransferAction(transfer_clock(), last_ack_time.load())) {
    case TRANSFER_START:
      // Stamped only when a block left: with nothing placed the flag is already clear, and a late
      // stamp must not land on the next transfer's 0.
      if (SendNextBlock() >= 0) last_ack_time.store(transfer_clock());
      break;
    case TRANSFER_RESEND:
      if (MonotonicMs() - last_block_send_ms_ >= RESEND_INTERVAL_MS) SendNextBlock();
      break;
    case TRANSFER_TIMEOUT:
      write_in_progress.store(0, std::memory_order_release);
      PostMessage(WM_NET_PROGRESS, 0, static_cast<std::uint64_t>(-1));
      break;
    case TRANSFER_WAIT:
      break;
  }
}

// Receiver thread, for an opened 0x85 reply while write_in_progress is set.
void NET_CONFIG_DLG::OnBlockAck(const NetPacket& ack) {
  const std::uint16_t block = PacketParam(ack);
  if (block >= BLOCK_COUNT) return;
  if (std::memcmp(ack.dev_mac, target_mac, sizeof target_mac) != 0) return;
  if (std::memcmp(ack.dev_token, target_token, sizeof target_token) != 0) return;
  if (!BlockMatches(image, block, ack.data)) return;
  // A repeated or late echo of a block already done would restart the clock and send the next
  // block a second time; each duplicate would double the traffic from then on.
  if (BlockStateAt(block_state, block) != BLOCK_PENDING) return;

  last_ack_time.store(transfer_clock());
  SetBlockState(block_state, block, BLOCK_DONE);
  SendNextBlock();
  PostMessage(WM_NET_PROGRESS, 0, 0);
}

// GUI thread.
int NET_CONFIG_DLG::OnWriteProgress(std::uint64_t, std::uint64_t lParam) {
  if (lParam != 0) {
    ui::SetWindowText(result_entry, "写入失败");
    return 0;
  }
  ui::SetWindowText(result_entry, ProgressText(CountBlockProgress(block_state)).c_str());
  return 0;
}
