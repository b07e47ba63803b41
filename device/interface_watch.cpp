// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/interface_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

InterfaceWatch::InterfaceWatch() {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Addresses, and links: a link that goes down keeps its address but leaves the list.
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

InterfaceWatch::~InterfaceWatch() {
  if (fd_ >= 0) close(fd_);
}

bool InterfaceWatch::TakeChanges() {
  if (fd_ < 0) return false;
  bool changed = false;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t length = recv(fd_, buffer, sizeof buffer, 0);
    if (length < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: the kernel dropped messages; whatever they said, the list must be read again.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      break;  // EAGAIN: nothing more
    }
    if (length == 0) break;
    // Walked by hand rather than with NLMSG_OK, whose signed length comparisons compilers warn about.
    const size_t size = static_cast<size_t>(length);
    for (size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
      nlmsghdr header;
      std::memcpy(&header, buffer + offset, sizeof header);
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) break;
      switch (header.nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWLINK:
        case RTM_DELLINK:
          changed = true;
          break;
        default:
          break;
      }
      offset += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
  return changed;
}
