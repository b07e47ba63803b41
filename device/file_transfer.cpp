// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/file_transfer.h"

#include <time.h>

#include <cstring>
#include <utility>

// A resend at most once per receive interval: a pass of the receiver loop normally lasts that long,
// but every arriving datagram ends it early, and a device that echoes a wrong block would otherwise
// be answered at once, over and over.
std::int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::time_t MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 0 would read as "first block not sent yet".
  return now.tv_sec > 0 ? now.tv_sec : 1;
}

FileTransfer::FileTransfer() {
  for (int block = 0; block < BLOCK_COUNT; ++block) SetBlockState(block_state_, block, BLOCK_SKIP);
}

void FileTransfer::Start(std::shared_ptr<const FlashImage> image, const std::uint8_t mac[NET_MAC_SIZE],
                         const std::uint8_t token[NET_TOKEN_SIZE]) {
  image_ = std::move(image);
  for (int block = 0; block < BLOCK_COUNT; ++block) {
    SetBlockState(block_state_, block, image_ != nullptr ? image_->BlockState(block) : std::uint8_t{BLOCK_SKIP});
  }
  std::memcpy(target_mac_, mac, sizeof target_mac_);
  std::memcpy(target_token_, token, sizeof target_token_);
  has_run_.store(true, std::memory_order_release);
  last_ack_time_.store(0);
  // Last, with release: the receiver reads the image, states, target and time only after it has
  // seen the flag set.
  write_in_progress_.store(1, std::memory_order_release);
}

// Receiver thread only.
int FileTransfer::SendNextBlock(const BlockSender& send) {
  const int block = LowestPendingBlock(block_state_);
  if (block < 0) {
    write_in_progress_.store(0, std::memory_order_release);
    return -1;
  }
  NetPacket packet;
  BuildWriteBlock(&packet, static_cast<std::uint16_t>(block), image_->Block(block));
  SetPacketTarget(&packet, target_mac_, target_token_);
  send(packet);
  last_block_send_ms_ = pace_clock_();
  return block;
}

// Receiver thread, on every pass while the flag is set.
TransferStep FileTransfer::Drive(const BlockSender& send) {
  // One reading for the decision and the stamp, taken before the block leaves: a reading after the
  // send could land a second late when this thread is held up between the two, and the resend with it.
  const std::time_t now = clock_();
  switch (NextTransferAction(now, last_ack_time_.load())) {
    case TRANSFER_START:
      // Stamped only when a block left: with nothing placed the flag is already clear, and a late
      // stamp must not land on the next transfer's 0.
      if (SendNextBlock(send) >= 0) last_ack_time_.store(now);
      return TransferStep::NONE;
    case TRANSFER_RESEND:
      if (pace_clock_() - last_block_send_ms_ >= RESEND_INTERVAL_MS) SendNextBlock(send);
      return TransferStep::NONE;
    case TRANSFER_TIMEOUT:
      write_in_progress_.store(0, std::memory_order_release);
      return TransferStep::FAILED;
    case TRANSFER_WAIT:
      break;
  }
  return TransferStep::NONE;
}

// Receiver thread, for an opened 0x85 reply while the flag is set.
TransferStep FileTransfer::OnAcknowledgement(const NetPacket& ack, const BlockSender& send) {
  const std::uint16_t block = PacketParam(ack);
  if (block >= BLOCK_COUNT) return TransferStep::NONE;
  if (std::memcmp(ack.dev_mac, target_mac_, sizeof target_mac_) != 0) return TransferStep::NONE;
  if (std::memcmp(ack.dev_token, target_token_, sizeof target_token_) != 0) return TransferStep::NONE;
  if (!BlockMatches(image_->image(), block, ack.data)) return TransferStep::NONE;
  // A repeated or late echo of a block already done would restart the clock and send the next
  // block a second time; each duplicate would double the traffic from then on.
  if (BlockStateAt(block_state_, block) != BLOCK_PENDING) return TransferStep::NONE;

  last_ack_time_.store(clock_());
  SetBlockState(block_state_, block, BLOCK_DONE);
  return SendNextBlock(send) < 0 ? TransferStep::FINISHED : TransferStep::PROGRESS;
}
