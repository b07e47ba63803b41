// SPDX-License-Identifier: GPL-3.0-or-later
// The receiver thread: waits for datagrams on the socket of the interface in use and on the
// any-address socket, decides once what each datagram is, hands search replies to the engine's owner
// and every other reply to the session of its device (found by MAC), which opens it with its own
// password and judges it against its own command, and drives each running transfer when something is
// due for it: an acknowledgement came (the session sends the next block at once), or its resend or
// give-up is due (a deadline queue), so its work grows with what happens, not with the sessions open.
// It never waits longer than one 50 ms receive between looks at its stop request.
//
// Threads: Start and Stop on the engine owner's thread; Wake and state from any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/deadline_queue.h"
#include "device/event_queue.h"
#include "device/interface_table.h"
#include "device/session_table.h"

constexpr std::int32_t WORKER_RUNNING = 0;
constexpr std::int32_t WORKER_STOP_REQUESTED = 1;
constexpr std::int32_t WORKER_STOPPED = 2;

constexpr std::size_t RECV_BUFFER_SIZE = 2048;

class Receiver {
 public:
  // What the thread works with; all of it outlives the thread.
  struct Parts {
    InterfaceTable& interfaces;
    SessionTable& sessions;
    EventQueue& queue;
  };

  explicit Receiver(Parts parts);
  // Stops and joins the thread.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Owner's thread. Starts the thread; false (state WORKER_STOPPED) when it could not be created.
  bool Start();
  // Owner's thread. Asks the thread to stop and joins it; any number of times.
  void Stop();
  // Any thread: ends the current wait at once (a transfer starts, or a stop is asked).
  void Wake();
  std::int32_t state() const { return state_.load(); }
  bool started() const { return started_; }

 private:
  static void* Main(void* receiver);
  void Loop();
  // Decides what one datagram of at least 288 bytes is and where it goes.
  void Handle(NetPacket& packet, std::size_t length, unsigned arrival_ifindex);
  // The table's routes, taken again when they changed.
  void FollowRoutes();
  // Drives the transfers that started and those due; returns how long the next receive may wait.
  int DriveDue();

  Parts parts_;
  // Receiver thread only.
  std::shared_ptr<const SessionTable::Routes> routes_;
  std::uint64_t routes_version_ = 0;
  DeadlineQueue deadlines_;  // running transfers by session id
  std::vector<std::uint32_t> started_transfers_;
  std::atomic<std::int32_t> state_{WORKER_RUNNING};
  pthread_t thread_{};
  bool started_ = false;  // owner's thread
  int wake_fd_ = -1;
  alignas(8) std::uint8_t buffer_[RECV_BUFFER_SIZE];  // receiver thread only
};
