// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/file_transfer.h"

#include <time.h>

#include <algorithm>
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

namespace {

// Whole seconds of a millisecond clock, never 0, as MonotonicSeconds is of CLOCK_MONOTONIC.
std::time_t WholeSeconds(std::int64_t ms) {
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return seconds != 0 ? static_cast<std::time_t>(seconds) : 1;
}

// Silences at which the timing rules act: a resend from the third second, the give-up at the seventh.
constexpr std::time_t RESEND_SILENCE_S = 3;
constexpr std::time_t GIVE_UP_SILENCE_S = 7;

}  // namespace

std::time_t FileTransfer::Seconds() const { return clock_ != nullptr ? clock_() : WholeSeconds(pace_clock_()); }

FileTransfer::FileTransfer() {
  for (int block = 0; block < BLOCK_COUNT; ++block) SetBlockState(block_state_, block, BLOCK_SKIP);
}

void FileTransfer::Start(std::shared_ptr<const FlashImage> image, const std::uint8_t mac[NET_MAC_SIZE],
                         const std::uint8_t token[NET_TOKEN_SIZE]) {
  image_ = std::move(image);
  int total = 0;
  for (int block = 0; block < BLOCK_COUNT; ++block) {
    const std::uint8_t state = image_ != nullptr ? image_->BlockState(block) : std::uint8_t{BLOCK_SKIP};
    SetBlockState(block_state_, block, state);
    total += state == BLOCK_PENDING;
  }
  done_.store(0, std::memory_order_relaxed);
  total_.store(total, std::memory_order_relaxed);
  next_pending_ = 0;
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
  while (next_pending_ < BLOCK_COUNT && BlockStateAt(block_state_, next_pending_) != BLOCK_PENDING) ++next_pending_;
  const int block = next_pending_ < BLOCK_COUNT ? next_pending_ : -1;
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
  const std::time_t now = Seconds();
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

  last_ack_time_.store(Seconds());
  SetBlockState(block_state_, block, BLOCK_DONE);
  done_.fetch_add(1, std::memory_order_relaxed);
  return SendNextBlock(send) < 0 ? TransferStep::FINISHED : TransferStep::PROGRESS;
}

// Receiver thread.
std::int64_t FileTransfer::NextDriveMs() const {
  if (!Running()) return -1;
  const std::time_t last_ack = last_ack_time_.load();
  if (last_ack == 0) return 0;
  const std::int64_t now_ms = pace_clock_();
  const std::int64_t pace_due = last_block_send_ms_ + RESEND_INTERVAL_MS;
  if (clock_ != nullptr) {
    // A clock of the rules' own moves as it likes: it is looked at once per resend interval, and
    // while it says resend, when the pace allows the next.
    const bool resending = NextTransferAction(clock_(), last_ack) == TRANSFER_RESEND;
    return resending ? std::clamp<std::int64_t>(pace_due - now_ms, 0, RESEND_INTERVAL_MS) : RESEND_INTERVAL_MS;
  }
  const std::time_t now = WholeSeconds(now_ms);
  // Drive ends the transfer of a clock that went back.
  if (now < last_ack) return 0;
  const std::int64_t silence = static_cast<std::int64_t>(now - last_ack);
  // The first millisecond of the whole second at which the silence reaches s.
  const auto second_of = [last_ack](std::time_t s) { return static_cast<std::int64_t>(last_ack + s) * 1000; };
  std::int64_t due;
  if (silence < RESEND_SILENCE_S) {
    due = second_of(RESEND_SILENCE_S);
  } else if (silence < GIVE_UP_SILENCE_S) {
    due = std::min(second_of(GIVE_UP_SILENCE_S), pace_due);
  } else {
    due = now_ms;
  }
  return std::max<std::int64_t>(0, due - now_ms);
}
