// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/device_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>

// receiver_ is handed parts declared before it in the class, so they are constructed earlier and
// destroyed later than it.
DeviceEngine::DeviceEngine(const char* product_id, int table_capacity)
    : receiver_(Receiver::Parts{interfaces_, sessions_, queue_}), devices_(table_capacity) {
  // A null identifier leaves the field all zeros. PRODUCT_ID's 17 characters are followed by 5
  // zeros; a longer text is cut at 22 bytes.
  if (product_id != nullptr) {
    // The identifier, then zeros to the end of the 22-byte field (no terminator when it fills it).
    std::memcpy(product_id_, product_id, strnlen(product_id, sizeof product_id_));
  }
}

DeviceEngine::~DeviceEngine() { Stop(); }

bool DeviceEngine::Start() {
  // A second start after a stop: the first thread is gone by now.
  receiver_.Stop();
  // The sockets are opened and old state is dropped before the thread runs, so nothing it queues
  // gets cleared. searches_sent_ is not reset and counts on across restarts.
  interfaces_.Open();
  interfaces_.set_current(0);
  devices_.Clear();
  queue_.Clear();
  waiting_.clear();
  return receiver_.Start();
}

void DeviceEngine::Stop() {
  receiver_.Stop();
  // Only now: the thread may have been waiting on these sockets.
  interfaces_.Close();
  queue_.Clear();
  // Events WaitEvent already took out of the hand-off belong to this run too: their record indexes
  // mean nothing once the table starts again.
  waiting_.clear();
}

bool DeviceEngine::SelectInterface(int index) {
  const auto set = interfaces_.Current();
  if (index < 0 || index >= MAX_INTERFACES || set->fds[index] == -1) return false;
  interfaces_.set_current(index);
  return true;
}

bool DeviceEngine::RefreshInterfaces(bool* in_use_changed) {
  if (in_use_changed != nullptr) *in_use_changed = false;
  const auto before = interfaces_.Current();
  const int in_use = interfaces_.current();
  InterfaceAddress used;
  if (in_use >= 0 && static_cast<size_t>(in_use) < before->items.size()) used = before->items[in_use];
  if (!interfaces_.Open()) return false;

  const auto after = interfaces_.Current();
  int keep = -1;
  for (const InterfaceAddress& item : after->items) {
    if (SameInterfaceItem(item, used)) {
      keep = item.index;
      break;
    }
  }
  // No exact match: the adapter may only have a new address. If eth1 was item 2 and is now item 1
  // with another address, keep becomes 1 and *in_use_changed true.
  for (size_t i = 0; keep < 0 && i < after->items.size(); ++i) {
    if (!used.any_address && after->items[i].name == used.name) keep = after->items[i].index;
  }
  interfaces_.set_current(keep >= 0 ? keep : 0);
  if (in_use_changed != nullptr) {
    *in_use_changed = !SameInterfaceItem(after->items[static_cast<size_t>(interfaces_.current())], used);
  }
  receiver_.Wake();
  return true;
}

void DeviceEngine::ClearDevices() {
  devices_.Clear();
  DropDeviceEvents();
}

void DeviceEngine::ForgetDevices(const std::vector<MacAddress>& macs) {
  devices_.Forget(macs);
  DropDeviceEvents();
}

void DeviceEngine::DropDeviceEvents() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    it = it->kind == EngineEventKind::DEVICE_CHANGED ? waiting_.erase(it) : it + 1;
  }
}

long DeviceEngine::SendOn(int interface, NetPacket& packet, const PasswordBuffer* password) {
  // Holding the snapshot keeps the fds array in existence until the send returns, even if the
  // owner refreshes the interfaces meanwhile.
  const auto set = interfaces_.Current();
  return static_cast<long>(SendToDevice(set->fds, interface, product_id_, password, &packet));
}

long DeviceEngine::Search() { return Search(interfaces_.current()); }

long DeviceEngine::Search(int interface) {
  NetPacket search;
  BuildSearchRequest(&search, product_id_);
  // Counted before sending, so an answer delivered at once is already credited to this search.
  // Counted afterwards, a device that had changed its address since the last search could look
  // like two devices sharing a MAC.
  ++searches_sent_;
  return SendOn(interface, search, nullptr);
}

std::shared_ptr<CommandSession> DeviceEngine::OpenSession(SessionDelivery delivery) {
  SessionLinks links;
  links.send = [this](NetPacket& packet, const PasswordBuffer& password, int interface) {
    // Resolved at each send, so a session on INTERFACE_IN_USE follows a later SelectInterface
    // without being reopened.
    return SendOn(interface == INTERFACE_IN_USE ? interfaces_.current() : interface, packet, &password);
  };
  links.wake_receiver = [this] { receiver_.Wake(); };
  links.queue = &queue_;
  return sessions_.Open(delivery, std::move(links));
}

void DeviceEngine::CloseSession(const CommandSession& session) { sessions_.Close(session.id()); }

EngineSubscription::EngineSubscription(EngineSubscription&& other) noexcept
    : engine_(other.engine_), id_(other.id_) {
  other.engine_ = nullptr;
}

EngineSubscription& EngineSubscription::operator=(EngineSubscription&& other) noexcept {
  if (this != &other) {
    End();
    engine_ = other.engine_;
    id_ = other.id_;
    other.engine_ = nullptr;
  }
  return *this;
}

void EngineSubscription::End() {
  if (engine_ != nullptr) engine_->Unsubscribe(id_);
  engine_ = nullptr;
}

EngineSubscription DeviceEngine::Subscribe(EngineListener listener) {
  subscribers_.emplace_back(++last_subscription_, std::move(listener));
  return EngineSubscription(this, last_subscription_);
}

void DeviceEngine::Unsubscribe(std::uint64_t id) {
  for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
    if (it->first != id) continue;
    // While events are delivered the list keeps its places; the entry goes once none is.
    if (telling_ > 0) {
      it->second = nullptr;
    } else {
      subscribers_.erase(it);
    }
    return;
  }
}

void DeviceEngine::Tell(EngineEvent& event, const EngineListener& listener) {
  if (listener) listener(event);
  ++telling_;
  // By place and size each time: a listener may end a subscription or begin one.
  for (std::size_t i = 0; i < subscribers_.size(); ++i) {
    if (subscribers_[i].second) {
      // A copy: the listener may end its own subscription while it runs.
      const EngineListener subscriber = subscribers_[i].second;
      subscriber(event);
    }
  }
  if (--telling_ == 0) {
    subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(),
                                      [](const auto& entry) { return !entry.second; }),
                       subscribers_.end());
  }
}

std::size_t DeviceEngine::Dispatch(const EngineListener& listener) {
  // A local list, so that a listener running a nested main loop may dispatch again meanwhile.
  std::vector<QueuedItem> items;
  items.swap(draining_);
  queue_.TakeAll(items);
  for (QueuedItem& item : items) Deliver(item, listener);
  const std::size_t delivered = items.size();
  items.clear();
  // Keeps the larger buffer for the next call: a nested dispatch found draining_ empty and may
  // have left its own here.
  if (draining_.capacity() < items.capacity()) draining_.swap(items);
  return delivered;
}

// Owner's thread.
void DeviceEngine::Deliver(QueuedItem& item, const EngineListener& listener) {
  EngineEvent event;
  if (item.kind == QueuedKind::SEARCH_REPLY) {
    const DeviceMerge merge = devices_.Merge(item.packet, searches_sent_.load());
    if (merge.index < 0) return;
    DeviceRecord& record = devices_[merge.index];
    record.arrival_ifindex = item.arrival_ifindex;
    std::uint32_t ip;  // octets in transmission order, as in_addr keeps them
    std::memcpy(&ip, item.packet.data + (SEARCH_IP_OFFSET - NET_HEADER_SIZE), sizeof ip);
    const int on = Interfaces()->ItemOnInterface(item.arrival_ifindex, ip);
    record.interface = on >= 0 ? on : interfaces_.current();
    record.last_answer_search = searches_sent_.load();
    record.last_answer_us = MonotonicMicroseconds();
    event.kind = EngineEventKind::DEVICE_CHANGED;
    event.device = merge.index;
    event.added = merge.added;
    event.changed = merge.changed;
    event.mac = record.mac;
    Tell(event, listener);
    return;
  }
  // A closed session's events go with it.
  const std::shared_ptr<CommandSession> session = sessions_.Find(item.session);
  if (session == nullptr) return;
  event.kind = item.event;
  event.session = item.session;
  std::memcpy(event.mac.data(), item.packet.dev_mac, event.mac.size());
  event.command = item.command;
  event.outcome = item.outcome;
  if (item.event == EngineEventKind::COMMAND_DONE && item.outcome == CommandOutcome::CONFIG_RECEIVED) {
    std::memcpy(event.config, item.packet.data, sizeof event.config);
  }
  const BlockProgress progress = session->Progress();
  event.done = progress.done;
  event.total = progress.total;
  Tell(event, listener);
}

bool DeviceEngine::WaitEvent(EngineEvent& event, int timeout_ms) {
  const std::int64_t deadline = MonotonicMicroseconds() + static_cast<std::int64_t>(timeout_ms) * 1000;
  const EngineListener collector = [this](EngineEvent& delivered) { waiting_.push_back(delivered); };
  // Loops because a dispatch may yield no event, as when the table was full or the session closed.
  while (waiting_.empty()) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const std::int64_t left = deadline - MonotonicMicroseconds();
      if (left <= 0) {
        // A last look without waiting, so a timeout of 0 polls the queue once.
        Dispatch(collector);
        if (waiting_.empty()) return false;
        break;
      }
      // Rounded up: 1 to 999 microseconds left still wait 1 ms, where rounding down would give 0
      // and spin until the deadline.
      wait_ms = static_cast<int>((left + 999) / 1000);
    }
    if (queue_.Wait(wait_ms)) Dispatch(collector);
  }
  event = waiting_.front();
  waiting_.pop_front();
  return true;
}
