// SPDX-License-Identifier: GPL-3.0-or-later
// The hand-off from the receiver thread to the engine's owner: search replies, and what happens to
// the sessions whose events go through the owner (SessionDelivery::DISPATCH). The receiver decides
// what each item is once, and that decision travels with it. The queue is bounded and allocates
// nothing after construction: when the owner falls behind, further datagrams are lost, but the end of
// a command or a transfer never is (successive progress notes of a session merge into one).
// The owner is woken through one descriptor, and at most one wake-up is pending at any time.
//
// Threads: the receiver pushes; the owner takes, clears and waits. Size may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "device/engine_events.h"
#include "net/packet.h"

enum class QueuedKind : std::uint8_t {
  SEARCH_REPLY,  // packet: a plain search reply
  SESSION,       // a session event: session, event, command, outcome; packet.dev_mac is its device, and
                 // for CONFIG_RECEIVED packet.data the opened block
};

struct QueuedItem {
  QueuedKind kind;
  unsigned arrival_ifindex;  // SEARCH_REPLY: interface the datagram came in on, 0 when unknown
  std::uint32_t session;
  EngineEventKind event;
  DeviceCommand command;
  CommandOutcome outcome;
  NetPacket packet;
};

class EventQueue {
 public:
  static constexpr std::size_t DATAGRAM_SLOTS = 1024;
  // Room kept for session events however many datagrams wait.
  static constexpr std::size_t SESSION_SLOTS = 8;

  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Receiver thread. False when the datagram was lost to a full queue.
  bool PushSearchReply(const NetPacket& packet, unsigned arrival_ifindex);
  // Receiver thread. A TRANSFER_REPLY comes of a datagram and is lost, like one, to a full queue (false);
  // every other session event gets in.
  bool PushSession(const QueuedItem& item);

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
  std::size_t datagrams_ = 0;      // items that a full queue may lose, guarded by mutex_
  std::atomic<bool> wake_pending_{false};
  int wake_fd_ = -1;
};
