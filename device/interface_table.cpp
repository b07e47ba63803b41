// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/interface_table.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <unistd.h>

// Builds a set of interface addresses with their sockets and publishes it by replacing one shared
// pointer under a mutex. Open reads the system's list; OpenFrom turns it into a new set, taking
// over the old socket of an item that matches in name, address and any_address. A thread that took
// a set through Current keeps its sockets open for as long as it holds it.
bool SameInterfaceItem(const InterfaceAddress& a, const InterfaceAddress& b) {
  return a.any_address == b.any_address && a.name == b.name && a.ip.s_addr == b.ip.s_addr;
}

HostSocket::~HostSocket() {
  if (fd_ >= 0) close(fd_);
}

InterfaceSet::InterfaceSet() {
  for (auto& fd : fds) fd = -1;
}

int InterfaceSet::ItemOnInterface(unsigned ifindex, std::uint32_t ip) const {
  int first = -1;
  for (const InterfaceAddress& item : items) {
    if (ifindex == 0 || item.ifindex != ifindex) continue;
    if (first < 0) first = item.index;
    const std::uint32_t mask = item.netmask.s_addr;
    // A zero mask would match every ip, so it is passed over and such an item can only be the
    // fallback in first.
    if (ip != 0 && mask != 0 && (ip & mask) == (item.ip.s_addr & mask)) return item.index;
  }
  return first;
}

InterfaceTable::InterfaceTable() : set_(std::make_shared<InterfaceSet>()) {}

InterfaceTable::~InterfaceTable() = default;

bool InterfaceTable::Open() {
  ifaddrs* list = nullptr;
  // A failed call leaves list unspecified; null makes OpenFrom fall back to the any address.
  if (getifaddrs(&list) != 0) list = nullptr;
  const bool changed = OpenFrom(list);
  if (list != nullptr) freeifaddrs(list);
  return changed;
}

namespace {

bool SameItems(const std::vector<InterfaceAddress>& a, const std::vector<InterfaceAddress>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameInterfaceItem(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool InterfaceTable::OpenFrom(const ifaddrs* list) {
  const std::shared_ptr<const InterfaceSet> old = Current();
  auto next = std::make_shared<InterfaceSet>();

  for (InterfaceAddress item : ListInterfaceAddresses(list)) {
    if (next->items.size() >= static_cast<size_t>(MAX_INTERFACES)) break;
    std::shared_ptr<HostSocket> socket;
    for (size_t i = 0; i < old->items.size(); ++i) {
      if (SameInterfaceItem(old->items[i], item)) {
        socket = old->sockets[i];
        break;
      }
    }
    if (!socket) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr = item.ip;
      const int fd = OpenHostSocket(&address);
      if (fd < 0) continue;  // not listed; the next address takes this slot
      socket = std::make_shared<HostSocket>(fd);
    }
    // Counted from the items kept, not the list position: if the second of three addresses fails
    // to open, the third gets index 1, and items, fds and sockets stay parallel.
    item.index = static_cast<int>(next->items.size());
    next->fds[item.index] = socket->fd();
    next->items.push_back(item);
    next->sockets.push_back(std::move(socket));
  }
  if (next->items.empty()) {
    // Without an interface the search still goes out, through a socket on the any address.
    std::shared_ptr<HostSocket> socket;
    if (old->items.size() == 1 && old->items[0].any_address && !old->sockets.empty()) {
      socket = old->sockets[0];
    } else {
      socket = std::make_shared<HostSocket>(OpenHostSocket(nullptr));
    }
    InterfaceAddress none;
    none.any_address = true;
    none.address = "0.0.0.0";
    next->fds[0] = socket->fd();
    next->items.push_back(none);
    next->sockets.push_back(std::move(socket));
  }
  // Kept across refreshes; one with a negative descriptor is opened again.
  next->any_socket = old->any_socket && old->any_socket->fd() >= 0 ? old->any_socket
                                                                 : std::make_shared<HostSocket>(OpenAnySocket());
  next->any_fd = next->any_socket->fd();

  const bool changed = !SameItems(old->items, next->items);
  // Sockets were opened before locking, so readers wait only for the swap. The local old outlives
  // the lock, so dropped sockets close after it is released.
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = std::move(next);
  return changed;
}

void InterfaceTable::Close() {
  // Empty rather than null, because OpenFrom and ItemOnInterface read a set without checking the
  // pointer.
  auto empty = std::make_shared<InterfaceSet>();
  std::shared_ptr<const InterfaceSet> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(set_);
    set_ = std::move(empty);
  }
  // old goes out of scope here, outside the lock: its sockets close unless someone still holds them.
}

std::shared_ptr<const InterfaceSet> InterfaceTable::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}
