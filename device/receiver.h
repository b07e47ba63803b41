// SPDX-License-Identifier: GPL-3.0-or-later
// The receiver thread: waits for datagrams on the socket of the interface in use and on the
// any-address socket, drives every session's running transfer, decides once what each datagram is,
// hands search replies to the engine's owner and every other reply to the session of its device, which
// opens it with its own password and judges it against its own command. It never waits longer than
// one 50 ms receive between looks at its stop request.
//
// Threads: Start and Stop on the engine owner's thread; Wake and state from any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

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
  void Handle(NetPacket& packet, std::size_t length, unsigned arrival_ifindex, const SessionTable::List& sessions);

  Parts parts_;
  std::atomic<std::int32_t> state_{WORKER_RUNNING};
  pthread_t thread_{};
  bool started_ = false;  // owner's thread
  int wake_fd_ = -1;
  alignas(8) std::uint8_t buffer_[RECV_BUFFER_SIZE];  // receiver thread only
};
