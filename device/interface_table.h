// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's usable IPv4 interfaces and the engine's sockets on them: one per interface address,
// bound to it on HOST_PORT, plus one receive-only socket on the any address. The owner's thread
// publishes a new set when the interfaces change; the receiver and senders work on the set they took,
// whose sockets stay open until the last of them lets go, so a change never closes a descriptor that
// another thread is waiting on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "net/endpoint.h"

struct ifaddrs;

// The same item in two sets: the same interface with the same address (or both on the any address).
// Such an item keeps its socket, and the engine keeps it in use, across a refresh.
bool SameInterfaceItem(const InterfaceAddress& a, const InterfaceAddress& b);

// A socket that closes itself.
class HostSocket {
 public:
  explicit HostSocket(int fd) : fd_(fd) {}
  ~HostSocket();
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One published set; never changed after publication.
struct InterfaceSet {
  // At least one item once opened: without a usable interface, one unnamed item on the any address.
  std::vector<InterfaceAddress> items;
  std::int32_t fds[MAX_INTERFACES];  // fds[i] belongs to items[i]; -1 past the last item
  std::int32_t any_fd = -1;
  std::vector<std::shared_ptr<HostSocket>> sockets;  // items' sockets, in order
  std::shared_ptr<HostSocket> any_socket;

  InterfaceSet();
  // Index of the item for a kernel interface index, preferring one whose subnet holds ip (network
  // order, 0 for none); -1 when no item is on that interface.
  int ItemOnInterface(unsigned ifindex, std::uint32_t ip) const;
};

class InterfaceTable {
 public:
  InterfaceTable();
  ~InterfaceTable();
  InterfaceTable(const InterfaceTable&) = delete;
  InterfaceTable& operator=(const InterfaceTable&) = delete;

  // Owner's thread. Lists the machine's interfaces (getifaddrs) and publishes them with their
  // sockets. Items whose name and address did not change keep their socket. Returns true when the
  // items differ from the ones before.
  bool Open();
  // The same over a given list (null counts as empty).
  bool OpenFrom(const ifaddrs* list);
  // Owner's thread: publishes an empty set; the sockets close once nobody holds them any more.
  void Close();

  // Any thread: the set in force.
  std::shared_ptr<const InterfaceSet> Current() const;

  // The item in use (index into the current set's items). Any thread.
  std::int32_t current() const { return current_.load(); }
  void set_current(std::int32_t index) { current_.store(index); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const InterfaceSet> set_;
  std::atomic<std::int32_t> current_{0};
};
