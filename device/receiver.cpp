// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/receiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

Receiver::Receiver(Parts parts) : parts_(std::move(parts)), wake_fd_(OpenWakeFd()) {}

Receiver::~Receiver() {
  Stop();
  if (wake_fd_ != -1) close(wake_fd_);
}

bool Receiver::Start() {
  if (started_) return true;
  state_.store(WORKER_RUNNING);
  if (pthread_create(&thread_, nullptr, &Receiver::Main, this) != 0) {
    state_.store(WORKER_STOPPED);
    return false;
  }
  started_ = true;
  return true;
}

void Receiver::Stop() {
  if (started_) {
    state_.store(WORKER_STOP_REQUESTED);
    Wake();
    pthread_join(thread_, nullptr);
    thread_ = pthread_t{};
    started_ = false;
  }
  state_.store(WORKER_STOPPED);
}

void Receiver::Wake() { SignalWakeFd(wake_fd_); }

void* Receiver::Main(void* receiver) {
  static_cast<Receiver*>(receiver)->Loop();
  return nullptr;
}

namespace {

// Receiver thread: 50 ms without a socket to wait on, cut short by a wake-up.
void IdleWait(int wake_fd) {
  pollfd watch{wake_fd, POLLIN, 0};
  if (poll(&watch, wake_fd >= 0 ? 1 : 0, RECEIVE_WAIT_MS) > 0) {
    eventfd_t ignored;
    eventfd_read(wake_fd, &ignored);
  }
}

}  // namespace

// Receiver thread.
void Receiver::Loop() {
  while (state_.load() == WORKER_RUNNING) {
    // Taken afresh on every pass: a change of interface takes effect at the next receive, and the
    // sockets of this set stay open until the pass lets go of it.
    const std::shared_ptr<const InterfaceSet> set = parts_.interfaces.Current();
    const std::int32_t index = parts_.interfaces.current();
    const int socket = (index >= 0 && index < MAX_INTERFACES) ? set->fds[index] : -1;
    if (socket == -1) {
      IdleWait(wake_fd_);
      continue;
    }

    FollowRoutes();
    const int wait_ms = DriveDue();

    unsigned arrival = 0;
    const ssize_t received =
        ReceivePacket(socket, set->any_fd, buffer_, sizeof buffer_, nullptr, nullptr, wake_fd_, &arrival, wait_ms);
    if (received >= static_cast<ssize_t>(NET_PACKET_SIZE)) {
      // The sessions as they are now, not as they were when the wait began: a session opened and sent
      // its command before this reply came, and the reply is its own.
      FollowRoutes();
      Handle(*reinterpret_cast<NetPacket*>(buffer_), static_cast<std::size_t>(received), arrival);
    }
  }
  state_.store(WORKER_STOPPED);
}

// Receiver thread.
void Receiver::FollowRoutes() {
  const std::uint64_t version = parts_.sessions.version();
  if (routes_ != nullptr && version == routes_version_) return;
  // The version read first: routes published after it are taken at the next look.
  routes_version_ = version;
  routes_ = parts_.sessions.CurrentRoutes();
}

// Receiver thread. Each transfer keeps its own time; the queue only says when to ask it.
int Receiver::DriveDue() {
  const std::int64_t now = MonotonicMilliseconds();
  parts_.sessions.TakeStartedTransfers(&started_transfers_);
  if (!started_transfers_.empty()) {
    // Each was opened before its transfer started: the routes as they are now hold it.
    FollowRoutes();
    for (const std::uint32_t id : started_transfers_) deadlines_.Schedule(id, now);
  }
  deadlines_.RunDue(now, [this](DeadlineQueue::Key id) -> std::int64_t {
    // A closed session's transfer is no longer driven.
    CommandSession* session = routes_->Find(id);
    return session != nullptr ? session->DriveTransfer() : -1;
  });
  const std::int64_t next = deadlines_.NextDue();
  if (next == DeadlineQueue::NONE) return RECEIVE_WAIT_MS;
  // Past the due time by the time the wait starts: no wait at all.
  return static_cast<int>(std::clamp<std::int64_t>(next - MonotonicMilliseconds(), 0, RECEIVE_WAIT_MS));
}

// Receiver thread.
void Receiver::Handle(NetPacket& packet, std::size_t length, unsigned arrival_ifindex) {
  bool refusal = false;
  switch (ClassifyDatagram(reinterpret_cast<const std::uint8_t*>(&packet), length)) {
    case DatagramKind::IGNORED:
      return;
    case DatagramKind::SEARCH_REPLY:
      parts_.queue.PushSearchReply(packet, arrival_ifindex);
      return;
    case DatagramKind::REFUSAL:
      refusal = true;
      break;
    case DatagramKind::SEALED_REPLY:
      break;
  }
  // Only the session of the device (MAC and token) judges a reply: it is opened with that session's
  // password alone, so another device's reply can never pass for its answer. An acknowledgement that
  // moves its transfer on moves its due time later, which the queue finds out when the old time comes.
  if (CommandSession* session = routes_->Owner(packet)) session->OnReply(packet, refusal);
}
