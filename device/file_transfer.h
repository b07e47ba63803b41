// The paced file transfer: an image of the device's flash, prepared on the owner's thread while no
// transfer runs, then written one block at a time by the receiver thread, stop-and-wait, with
// resends after 2 s of silence and a give-up at 7 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>

#include "device/block_image.h"
#include "net/packet.h"

// Whole seconds of CLOCK_MONOTONIC, never 0 (0 marks a transfer that has not sent yet). The transfer
// times its resends and its give-up with this rather than the wall clock, so setting the system
// clock cannot end or stall a transfer.
std::time_t MonotonicSeconds();
using TransferClock = std::time_t (*)();
// CLOCK_MONOTONIC milliseconds: the pace of resends.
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
  // Sends one sealed block to the target; called on the receiver thread.
  using BlockSender = std::function<void(NetPacket& packet)>;

  FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // Owner's thread, no transfer running: zeroes the image and marks every block skipped.
  void ClearImage();
  // Owner's thread, no transfer running: places one file (see ::PlaceFile).
  int PlaceFile(int file_index, std::uint32_t& cursor, const std::uint8_t* bytes, std::uint32_t length,
                bool add_terminator);
  // Owner's thread, no transfer running: remembers the target and raises the flag, last and with
  // release, so the receiver never sees a half-prepared image.
  void Start(const std::uint8_t mac[NET_MAC_SIZE], const std::uint8_t token[NET_TOKEN_SIZE]);
  // Any thread.
  bool Running() const { return write_in_progress_.load(std::memory_order_acquire) != 0; }
  // Any thread; counts block states that the receiver may be changing.
  BlockProgress Progress() const { return CountBlockProgress(block_state_); }
  // Owner's thread, after a transfer ended: true for an opened 0x85 reply that echoes a block of the
  // last image from the last transfer's target (a duplicate or late echo, not an answer to anything
  // that is still asked).
  bool IsEchoOfLastImage(const NetPacket& reply) const;
  bool HasRun() const { return has_run_; }

  // Receiver thread, on every pass while Running(): first send, resend, give-up.
  TransferStep Drive(const BlockSender& send);
  // Receiver thread: an opened 0x85 reply while Running(). Acknowledges the block it echoes and sends
  // the next one; anything else is dropped.
  TransferStep OnAcknowledgement(const NetPacket& ack, const BlockSender& send);

  // Seams for tests: the clocks of the timing rules and of the resend pace, set before a transfer
  // starts.
  void SetClock(TransferClock clock) { clock_ = clock; }
  void SetPaceClock(PaceClock clock) { pace_clock_ = clock; }

  // Read-only views, for the owner and for tests. The image holds nothing meaningful before the first
  // ClearImage.
  const BlockImage& image() const { return image_; }
  std::uint8_t BlockState(int block) const { return BlockStateAt(block_state_, block); }
  std::time_t last_ack_time() const { return last_ack_time_.load(); }

 private:
  // Receiver thread: sends the lowest pending block; -1 (and the flag cleared) when none is left.
  int SendNextBlock(const BlockSender& send);

  BlockImage image_;
  BlockStates block_state_;
  std::uint8_t target_mac_[NET_MAC_SIZE] = {};
  std::uint8_t target_token_[NET_TOKEN_SIZE] = {};
  std::atomic<std::uint8_t> write_in_progress_{0};
  std::atomic<std::time_t> last_ack_time_{0};
  TransferClock clock_ = &MonotonicSeconds;
  PaceClock pace_clock_ = &MonotonicMilliseconds;
  bool has_run_ = false;  // owner's thread
  // Receiver thread only: pace-clock milliseconds of the last block sent. Resends wait at least one
  // receive interval after it, so replies that end passes early cannot speed them up.
  std::int64_t last_block_send_ms_ = 0;
};
