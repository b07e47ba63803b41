// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/event_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t CAPACITY = EventQueue::DATAGRAM_SLOTS + EventQueue::SESSION_SLOTS;

// Items that come of one datagram each, which a flood could send without end.
bool Losable(const QueuedItem& item) {
  return item.kind == QueuedKind::SEARCH_REPLY || item.event == EngineEventKind::TRANSFER_REPLY;
}

}  // namespace

EventQueue::EventQueue() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { items_.reserve(CAPACITY); }

EventQueue::~EventQueue() {
  if (wake_fd_ != -1) close(wake_fd_);
}

// Any thread; called without mutex_, so the owner never wakes into a locked queue.
void EventQueue::WakeOwner() {
  if (!wake_pending_.exchange(true)) eventfd_write(wake_fd_, 1);
}

bool EventQueue::PushSearchReply(const NetPacket& packet, unsigned arrival_ifindex) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (datagrams_ >= DATAGRAM_SLOTS) return false;
    QueuedItem& item = items_.emplace_back();
    item.kind = QueuedKind::SEARCH_REPLY;
    item.arrival_ifindex = arrival_ifindex;
    item.session = 0;
    item.packet = packet;
    ++datagrams_;
  }
  WakeOwner();
  return true;
}

bool EventQueue::PushSession(const QueuedItem& item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Losable(item)) {
      if (datagrams_ >= DATAGRAM_SLOTS) return false;
      items_.push_back(item);
      ++datagrams_;
    } else {
      // Progress is counted when it is shown, so a note right behind another of the same session says
      // nothing new.
      const bool merges = item.event == EngineEventKind::TRANSFER_PROGRESS && !items_.empty() &&
                          items_.back().kind == QueuedKind::SESSION &&
                          items_.back().event == EngineEventKind::TRANSFER_PROGRESS &&
                          items_.back().session == item.session;
      if (merges) return true;
      // A command or a transfer ends once and needs the owner to go on, so its slots never run out;
      // should they, the oldest waiting datagram makes room rather than the end being lost.
      if (items_.size() >= CAPACITY) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
          if (Losable(*it)) {
            items_.erase(it);
            --datagrams_;
            break;
          }
        }
      }
      items_.push_back(item);
    }
  }
  WakeOwner();
  return true;
}

std::size_t EventQueue::TakeAll(std::vector<QueuedItem>& out) {
  out.clear();
  out.reserve(CAPACITY);  // once; the swapped vectors keep their room
  // Re-armed before the items are taken: whatever is pushed from here on wakes the owner again.
  eventfd_t ignored;
  eventfd_read(wake_fd_, &ignored);
  wake_pending_.store(false);
  std::lock_guard<std::mutex> lock(mutex_);
  items_.swap(out);
  datagrams_ = 0;
  return out.size();
}

void EventQueue::Clear() {
  std::vector<QueuedItem> dropped;
  TakeAll(dropped);
}

bool EventQueue::Wait(int timeout_ms) const {
  pollfd watch{wake_fd_, POLLIN, 0};
  for (;;) {
    const int ready = poll(&watch, 1, timeout_ms);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

std::size_t EventQueue::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}
