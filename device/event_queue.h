// The hand-off from the receiver thread to the owner's thread. The receiver decides what each
// datagram is once, and that decision travels with it. The queue is bounded and allocates nothing
// after construction: when the owner falls behind, further datagrams are lost, but transfer events
// never are (they have slots of their own, and successive progress notes merge into one).
// The owner is woken through one descriptor, and at most one wake-up is pending at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "net/packet.h"

enum class QueuedKind : std::uint8_t {
  SEARCH_REPLY,       // packet: a plain search reply
  REPLY,              // packet: a sealed reply that opened
  REFUSAL,            // packet: a reply with both flags, not opened
  BAD_REPLY,          // cmd/param of a reply from the target that failed to open
  TRANSFER_PROGRESS,  // a block was acknowledged
  TRANSFER_FINISHED,  // the last block was acknowledged
  TRANSFER_FAILED,    // the transfer gave up
};

struct QueuedItem {
  QueuedKind kind;
  std::uint16_t cmd;
  std::uint16_t param;
  unsigned arrival_ifindex;  // interface the datagram came in on, 0 when unknown
  NetPacket packet;          // datagram kinds only
};

class EventQueue {
 public:
  static constexpr std::size_t DATAGRAM_SLOTS = 1024;
  // Room kept for transfer events however many datagrams wait.
  static constexpr std::size_t TRANSFER_SLOTS = 8;

  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Receiver thread. False when the datagram was lost to a full queue.
  bool PushDatagram(QueuedKind kind, const NetPacket& packet, unsigned arrival_ifindex);
  // Receiver thread. False when lost to a full queue.
  bool PushBadReply(std::uint16_t cmd, std::uint16_t param);
  // Receiver thread. Never lost.
  void PushTransfer(QueuedKind kind);

  // Owner's thread: swaps everything waiting into out (cleared first) and re-arms the wake-up.
  // Returns the number of items taken.
  std::size_t TakeAll(std::vector<QueuedItem>& out);
  // Owner's thread: drops everything waiting.
  void Clear();
  // Readable while items wait (or just after they were taken). Poll it, or watch it from a main loop.
  int fd() const { return wake_fd_; }
  // Owner's thread: waits at most timeout_ms (-1: no limit) for the descriptor. True when readable.
  bool Wait(int timeout_ms) const;
  // Items waiting now; for tests and benchmarks.
  std::size_t Size();

 private:
  void WakeOwner();

  std::mutex mutex_;
  std::vector<QueuedItem> items_;  // capacity reserved once, guarded by mutex_
  std::size_t datagrams_ = 0;      // datagram items among items_, guarded by mutex_
  std::atomic<bool> wake_pending_{false};
  int wake_fd_ = -1;
};
