// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Opens the UDP sockets, broadcasts requests through them and waits for replies. Enumeration fills
// a socket table owned by the caller, one slot per listed address, and reopens the any-address
// socket; SendToDevice then picks its socket from that table by index, while ReceivePacket polls
// one interface socket together with the any-address one. Nothing is remembered here between
// calls. Enumeration closes the old descriptors, so it must not run while another thread is still
// using them.
const char* const BROADCAST_ADDRESS = "255.255.255.255";

// The result is ignored: if the kernel refuses the option, the socket goes on without it.
void SetIntOption(int fd, int option) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, option, &one, sizeof one);
}

sockaddr_in AnyAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(HOST_PORT);
  return address;
}


// The null test has to come first, since getifaddrs may list an interface that has no address and
// the family is read through that pointer.
bool IsUsableEntry(const ifaddrs* entry) {
  return entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
         (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0;
}

}  // namespace

int OpenHostSocket(const sockaddr_in* address) {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return -1;
  // Has to precede bind: the interface sockets and the any-address socket share HOST_PORT, and the
  // overlapping binds need this option on each of them.
  SetIntOption(fd, SO_REUSEADDR);
  sockaddr_in bound = AnyAddress();
  if (address != nullptr) {
    // Only the IP of the caller's address counts; family and port are overwritten.
    bound = *address;
    bound.sin_family = AF_INET;
    bound.sin_port = htons(HOST_PORT);
  }
  // A failed bind still leaves a usable sending socket.
  (void)bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
  // Without this option sendto refuses the limited broadcast address with EACCES.
  SetIntOption(fd, SO_BROADCAST);
  return fd;
}

int OpenAnySocket() {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return -1;
  SetIntOption(fd, SO_REUSEADDR);
  // Replies are broadcasts and all land here: the arrival interface tells where a device is.
  int one = 1;
  // Makes recvmsg attach an in_pktinfo to each datagram, from which ReceivePacket takes the
  // arrival index.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  // Every device answers a search at the same moment: room for a few hundred answers at once (the
  // kernel caps it at its own limit).
  int room = RECEIVE_BUFFER_BYTES;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sockaddr_in address = AnyAddress();
  // Unlike in OpenHostSocket, a failed bind is fatal: this socket only receives, and without the
  // port no reply would reach it.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<InterfaceAddress> ListInterfaceAddresses(const ifaddrs* list) {
  std::vector<InterfaceAddress> items;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (!IsUsableEntry(entry)) continue;
    InterfaceAddress item;
    // Counts accepted entries only, so skipped ones leave no gap: lo, eth0, wlan0 gives eth0 index
    // 0 and wlan0 index 1.
    item.index = static_cast<int>(items.size());
    item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.ip = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &item.ip, dotted, sizeof dotted);
    item.address = dotted;
    if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
      item.netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr;
    }
    item.ifindex = entry->ifa_name != nullptr ? if_nametoindex(entry->ifa_name) : 0;
    items.push_back(item);
  }
  return items;
}

int EnumerateInterfaceList(const ifaddrs* list, int32_t interface_sockets[MAX_INTERFACES],
                           int32_t* any_socket, const InterfaceItemSink& add_item) {
  for (int i = 0; i < MAX_INTERFACES; ++i) {
    // Zero counts as an open descriptor, so a fresh table must be filled with -1, not zeroed.
    if (interface_sockets[i] >= 0) close(interface_sockets[i]);
    interface_sockets[i] = -1;
  }

  int n = 0;
  for (InterfaceAddress item : ListInterfaceAddresses(list)) {
    if (n >= MAX_INTERFACES) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = item.ip;
    int fd = OpenHostSocket(&address);
    interface_sockets[n] = fd;
    if (fd < 0) continue;  // not listed; the next entry takes this slot
    // Replaces the index from the listing, which also counts addresses whose socket failed: if the
    // second of three fails, the third arrives with index 2 but gets slot 1.
    item.index = n;
    if (add_item) add_item(item);
    ++n;
  }

  // Reached with an empty list and also when no listed address got a socket.
  if (n == 0) {
    interface_sockets[0] = OpenHostSocket(nullptr);
    InterfaceAddress none;
    none.any_address = true;
    none.address = "0.0.0.0";
    if (add_item) add_item(none);
    n = 1;
  }

  if (*any_socket >= 0) close(*any_socket);
  *any_socket = OpenAnySocket();
  return n;
}

int EnumerateInterfaces(int32_t interface_sockets[MAX_INTERFACES], int32_t* any_socket,
                        const InterfaceItemSink& add_item) {
  ifaddrs* list = nullptr;
  // After a failure the pointer is not to be relied on; null makes the list count as empty and
  // skips freeifaddrs.
  if (getifaddrs(&list) != 0) list = nullptr;
  int n = EnumerateInterfaceList(list, interface_sockets, any_socket, add_item);
  if (list != nullptr) freeifaddrs(list);
  return n;
}

ssize_t SendToDevice(const int32_t interface_sockets[MAX_INTERFACES], int32_t current_interface,
                     const uint8_t product_id[PRODUCT_ID_SIZE], const PasswordBuffer* password,
                     NetPacket* packet) {
  if (current_interface < 0 || current_interface >= MAX_INTERFACES) return -1;
  int fd = interface_sockets[current_interface];
  if (fd < 0) return -1;

  // Both branches change the caller's packet. Sealing encrypts data in place, so passing the same
  // packet again would encrypt the ciphertext once more; a command needs building anew for each
  // send.
  if (PacketCmd(*packet) == CMD_SEARCH) {
    FillSearchId(packet, product_id);
  } else {
    SealPacket(packet, password);
  }

  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(DEVICE_PORT);
  inet_pton(AF_INET, BROADCAST_ADDRESS, &destination.sin_addr);
  return sendto(fd, packet, sizeof *packet, 0, reinterpret_cast<const sockaddr*>(&destination),
                sizeof destination);
}

ssize_t ReceivePacket(int interface_socket, int any_socket, void* buffer, size_t capacity,
                      sockaddr* source, socklen_t* source_length, int wake_fd,
                      unsigned* arrival_ifindex, int wait_ms) {
  if (arrival_ifindex != nullptr) *arrival_ifindex = 0;
  pollfd fds[3];
  nfds_t count = 0;
  int any_index = -1;
  int interface_index = -1;
  int wake_index = -1;
  if (any_socket >= 0) {
    any_index = static_cast<int>(count);
    fds[count++] = pollfd{any_socket, POLLIN, 0};
  }
  if (interface_socket >= 0) {
    interface_index = static_cast<int>(count);
    fds[count++] = pollfd{interface_socket, POLLIN, 0};
  }
  if (count == 0) return 0;
  if (wake_fd >= 0) {
    wake_index = static_cast<int>(count);
    fds[count++] = pollfd{wake_fd, POLLIN, 0};
  }

  // An interrupted or failed wait counts as a time-out; the caller simply waits again.
  if (poll(fds, count, std::clamp(wait_ms, 0, RECEIVE_WAIT_MS)) <= 0) return 0;
  if (wake_index >= 0 && (fds[wake_index].revents & POLLIN) != 0) {
    eventfd_t ignored;
    eventfd_read(wake_fd, &ignored);
  }

  const short ready_events = POLLIN | POLLERR;
  int fd = -1;
  if (any_index >= 0 && (fds[any_index].revents & ready_events) != 0) {
    fd = any_socket;
  } else if (interface_index >= 0 && (fds[interface_index].revents & ready_events) != 0) {
    fd = interface_socket;
  } else {
    return 0;
  }

  // Non-blocking, so a datagram that vanished between the wait and the read (dropped for a
  // bad checksum) cannot hold the receiver thread past its stop request.
  for (;;) {
    iovec part{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = source;
    message.msg_namelen = source_length != nullptr ? *source_length : 0;
    if (source == nullptr) message.msg_namelen = 0;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = recvmsg(fd, &message, MSG_DONTWAIT);
    if (received >= 0) {
      if (source_length != nullptr) *source_length = message.msg_namelen;
      if (arrival_ifindex != nullptr) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            *arrival_ifindex = static_cast<unsigned>(info.ipi_ifindex);
          }
        }
      }
      return received;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

int OpenWakeFd() {
  return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void SignalWakeFd(int wake_fd) {
  // The eventfd keeps its count, so a signal sent before poll starts is not lost.
  if (wake_fd >= 0) eventfd_write(wake_fd, 1);
}
