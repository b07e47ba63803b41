// SPDX-License-Identifier: GPL-3.0-or-later
// The paced file transfer of one session: a prepared flash image written one block at a time by the
// receiver thread, stop-and-wait, with resends after 2 s of silence and a give-up at 7 s.
//
// Threads: the session's driver starts a transfer while none runs; from then on only the receiver
// thread drives it (Drive, OnAcknowledgement) until it ends. Running, Progress and BlockState may be
// read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include "device/block_image.h"
#include "device/flash_image.h"
#include "net/packet.h"

// Whole seconds of CLOCK_MONOTONIC, never 0 (0 marks a transfer that has not sent yet). The transfer
// times its resends and its give-up in whole seconds of the monotonic clock rather than the wall
// clock, so setting the system clock cannot end or stall a transfer.
std::time_t MonotonicSeconds();
using TransferClock = std::time_t (*)();
// CLOCK_MONOTONIC milliseconds: the pace of resends, and (whole seconds of it) the timing rules.
std::int64_t MonotonicMilliseconds();
using PaceClock = std::int64_t (*)();

// Resends leave at most once per this many milliseconds.
constexpr std::int64_t RESEND_INTERVAL_MS = 50;

// What a pass of the receiver or an acknowledgement did to the transfer.
enum class TransferStep {
  NONE,      // nothing to tell the owner
  PROGRESS,  // a block was acknowledged and others remain
  FINISHED,  // the last block was acknowledged
  FAILED,    // silence for 7 s (or the clock went back): given up
};

class FileTransfer {
 public:
  // Sends one block to the target, sealed with the session's password; called on the receiver thread.
  using BlockSender = std::function<void(NetPacket& packet)>;

  FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // No transfer running: takes the image's placed blocks as the blocks to write, remembers the target
  // and raises the flag, last and with release, so the receiver never sees a half-prepared transfer.
  void Start(std::shared_ptr<const FlashImage> image, const std::uint8_t mac[NET_MAC_SIZE],
             const std::uint8_t token[NET_TOKEN_SIZE]);
  bool Running() const { return write_in_progress_.load(std::memory_order_acquire) != 0; }
  // Blocks acknowledged and blocks in the transfer, counted as the receiver changes them.
  BlockProgress Progress() const { return {done_.load(std::memory_order_relaxed), total_.load(std::memory_order_relaxed)}; }
  bool HasRun() const { return has_run_.load(std::memory_order_acquire); }

  // Receiver thread, on every pass while Running(): first send, resend, give-up.
  TransferStep Drive(const BlockSender& send);
  // Receiver thread: an opened 0x85 reply while Running(). Acknowledges the block it echoes and sends
  // the next one; anything else is dropped.
  TransferStep OnAcknowledgement(const NetPacket& ack, const BlockSender& send);
  // Receiver thread: milliseconds of the pace clock until Drive has something to do (0: now), or -1
  // when the transfer does not run. Exact when the timing rules run on whole seconds of the pace
  // clock (no clock of their own given); with a clock of their own, which nobody can foresee, it is
  // looked at once per resend interval, as often as a pass of the receiver used to.
  std::int64_t NextDriveMs() const;

  // The clocks of the timing rules and of the resend pace; set while no transfer runs. Without a
  // clock of their own, the rules take whole seconds of the pace clock.
  void SetClock(TransferClock clock) { clock_ = clock; }
  void SetPaceClock(PaceClock clock) { pace_clock_ = clock; }

  // The image of the last transfer started (null before the first), for its owner and for tests.
  const FlashImage* image() const { return image_.get(); }
  std::uint8_t BlockState(int block) const { return BlockStateAt(block_state_, block); }
  std::time_t last_ack_time() const { return last_ack_time_.load(); }

 private:
  // Receiver thread: sends the lowest pending block; -1 (and the flag cleared) when none is left.
  int SendNextBlock(const BlockSender& send);
  // Whole seconds of the rules' clock: its own, or the pace clock's.
  std::time_t Seconds() const;

  std::shared_ptr<const FlashImage> image_;  // written only while no transfer runs
  BlockStates block_state_;
  std::uint8_t target_mac_[NET_MAC_SIZE] = {};
  std::uint8_t target_token_[NET_TOKEN_SIZE] = {};
  std::atomic<std::uint8_t> write_in_progress_{0};
  std::atomic<std::time_t> last_ack_time_{0};
  std::atomic<bool> has_run_{false};
  std::atomic<int> done_{0};   // blocks in BLOCK_DONE
  std::atomic<int> total_{0};  // blocks in the transfer (pending or done)
  TransferClock clock_ = nullptr;  // null: whole seconds of pace_clock_
  PaceClock pace_clock_ = &MonotonicMilliseconds;
  // Receiver thread only: pace-clock milliseconds of the last block sent. Resends wait at least one
  // receive interval after it, so replies that end passes early cannot speed them up.
  std::int64_t last_block_send_ms_ = 0;
  // Receiver thread only: no block below it is pending. Blocks only ever leave the pending state
  // while a transfer runs, so the lowest pending block is found from here on.
  int next_pending_ = 0;
};
