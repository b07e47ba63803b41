// SPDX-License-Identifier: GPL-3.0-or-later
// Tells its owner when an IPv4 address appears, changes or goes away on the machine (or a link goes
// up or down): a routing
// netlink socket that the kernel writes to on every such change. The owner watches fd() (from a main
// loop or poll) and calls TakeChanges when it becomes readable, then lists the interfaces again.
#pragma once

class InterfaceWatch {
 public:
  InterfaceWatch();
  ~InterfaceWatch();
  InterfaceWatch(const InterfaceWatch&) = delete;
  InterfaceWatch& operator=(const InterfaceWatch&) = delete;

  // -1 when the kernel refused the socket (then nothing is ever reported).
  int fd() const { return fd_; }
  // Reads everything the kernel has written; true when an IPv4 address or a link changed (or
  // messages were lost, which may have hidden one).
  bool TakeChanges();

 private:
  int fd_ = -1;
};
