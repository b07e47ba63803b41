#include "device/receiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

    if (parts_.transfer.Running()) Report(parts_.transfer.Drive(parts_.send_block));

    unsigned arrival = 0;
    const ssize_t received =
        ReceivePacket(socket, set->any_fd, buffer_, sizeof buffer_, nullptr, nullptr, wake_fd_, &arrival);
    if (received >= static_cast<ssize_t>(NET_PACKET_SIZE)) {
      Handle(*reinterpret_cast<NetPacket*>(buffer_), static_cast<std::size_t>(received), arrival);
    }
  }
  state_.store(WORKER_STOPPED);
}

// Receiver thread.
void Receiver::Report(TransferStep step) {
  switch (step) {
    case TransferStep::NONE:
      break;
    case TransferStep::PROGRESS:
      parts_.queue.PushTransfer(QueuedKind::TRANSFER_PROGRESS);
      break;
    case TransferStep::FINISHED:
      parts_.queue.PushTransfer(QueuedKind::TRANSFER_FINISHED);
      break;
    case TransferStep::FAILED:
      parts_.queue.PushTransfer(QueuedKind::TRANSFER_FAILED);
      break;
  }
}

// Receiver thread.
void Receiver::Handle(NetPacket& packet, std::size_t length, unsigned arrival_ifindex) {
  const bool transfer_running = parts_.transfer.Running();
  switch (ClassifyDatagram(reinterpret_cast<const std::uint8_t*>(&packet), length, transfer_running)) {
    case DatagramKind::IGNORED:
      return;
    case DatagramKind::SEARCH_REPLY:
      parts_.queue.PushDatagram(QueuedKind::SEARCH_REPLY, packet, arrival_ifindex);
      return;
    case DatagramKind::REFUSAL:
      parts_.queue.PushDatagram(QueuedKind::REFUSAL, packet, arrival_ifindex);
      return;
    case DatagramKind::SEALED_REPLY:
    case DatagramKind::BLOCK_ACK:
      break;
  }
  if (OpenPacket(&packet, &parts_.password) != 0) {
    // Only a failed answer to our own command is worth telling the owner about.
    if (parts_.target.Matches(packet)) parts_.queue.PushBadReply(PacketCmd(packet), PacketParam(packet));
    return;
  }
  if (transfer_running && PacketCmd(packet) == REPLY_WRITE_BLOCK) {
    // Acknowledgements belong to the transfer, matching or not; none reaches the owner.
    Report(parts_.transfer.OnAcknowledgement(packet, parts_.send_block));
    return;
  }
  parts_.queue.PushDatagram(QueuedKind::REPLY, packet, arrival_ifindex);
}
