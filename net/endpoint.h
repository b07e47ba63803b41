// SPDX-License-Identifier: GPL-3.0-or-later
// The tool's UDP endpoints: one socket per usable IPv4 interface and one receive-only socket on
// the any address, all on HOST_PORT; every request leaves as a limited broadcast to DEVICE_PORT
// from the socket of the interface in use.
//
// No GTK here: the engine passes in the members these functions work on (its socket table, the
// any-address socket, the index in use, the product identifier, the password buffer) and is
// told about each listed interface through a callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

#include "net/packet.h"
#include "net/seal.h"

struct ifaddrs;

// Slots of the socket table; at most this many interfaces are listed.
constexpr int MAX_INTERFACES = 16;
// One wait for a datagram lasts at most this long.
constexpr int RECEIVE_WAIT_MS = 50;
// Receive buffer asked for on the any-address socket, where all replies land.
constexpr int RECEIVE_BUFFER_BYTES = 1 << 20;
// One listed interface address. When no interface qualifies, the single item is any_address: its
// socket is bound to 0.0.0.0.
struct InterfaceAddress {
  bool any_address = false;
  int index = 0;          // position in the list and in the socket table
  std::string name;       // "eth0"; empty for the any-address item (and for an entry without one)
  std::string address;    // dotted quad, "192.168.1.20"
  in_addr ip{};           // the same, network byte order
  in_addr netmask{};      // network byte order; 0 when unknown
  unsigned ifindex = 0;   // kernel interface index; 0 for the any-address item
};

// Receives each listed item, in order.
using InterfaceItemSink = std::function<void(const InterfaceAddress& item)>;

// UDP socket bound to address with its port replaced by HOST_PORT (null: 0.0.0.0:HOST_PORT),
// SO_REUSEADDR and SO_BROADCAST set. A failed bind is not reported: the socket is returned
// anyway. Returns -1 only when no socket could be created.
int OpenHostSocket(const sockaddr_in* address);

// The usable IPv4 interface addresses of list (up, not loopback), in the list's order, with index
// counting from 0. Opens nothing.
std::vector<InterfaceAddress> ListInterfaceAddresses(const ifaddrs* list);

// Receive-only UDP socket on 0.0.0.0:HOST_PORT, SO_REUSEADDR, with the arrival interface of each
// datagram (IP_PKTINFO); -1 when it cannot be created or bound.
int OpenAnySocket();

// Before the receiver thread starts. Lists the usable IPv4 interfaces (up, not loopback; one
// item per address, at most MAX_INTERFACES) from getifaddrs: item n gets a socket in
// interface_sockets[n]. With no such interface: one item without a name whose slot 0 socket is
// bound to the any address (it may be -1 if even that socket failed). Every slot must hold -1 or a socket of ours: open ones are closed
// first (the table ends up with -1 in every slot past the last item), and any_socket
// is closed and reopened (bound to 0.0.0.0:HOST_PORT, receive only; -1 if that fails).
// Returns the number of items (at least 1).
int EnumerateInterfaces(int32_t interface_sockets[MAX_INTERFACES], int32_t* any_socket,
                        const InterfaceItemSink& add_item);

// Same, over a given interface list instead of the system's (a null list counts as empty).
// EnumerateInterfaces calls it with the list of getifaddrs.
int EnumerateInterfaceList(const ifaddrs* list, int32_t interface_sockets[MAX_INTERFACES],
                           int32_t* any_socket, const InterfaceItemSink& add_item);

// Any thread. Sends one packet as a broadcast to
// 255.255.255.255:DEVICE_PORT from interface_sockets[current_interface]. A search (cmd
// CMD_SEARCH) gets product_id in bytes 0..21 and leaves plain; every other packet is sealed in
// place with password. current_interface is the caller's single atomic read of its index.
// Returns what sendto returned (288 when sent, -1 on error), or -1 without sending when the
// index is out of range or its slot holds no socket.
ssize_t SendToDevice(const int32_t interface_sockets[MAX_INTERFACES], int32_t current_interface,
                     const uint8_t product_id[PRODUCT_ID_SIZE], const PasswordBuffer* password,
                     NetPacket* packet);

// Receiver thread. Waits at most wait_ms (0..RECEIVE_WAIT_MS) for a datagram on either socket (-1
// leaves a socket out) and receives at most one into buffer. When both hold one, the any-address
// socket is read first and the other datagram waits for the next call. source/source_length
// are filled as by recvfrom (both may be null); *arrival_ifindex, when given, gets the kernel
// index of the interface the datagram came in on (0 when unknown). Returns the number of bytes
// received, 0 when
// nothing arrived in time (or the wait failed, or both sockets are -1), -1 when the receive
// itself failed.
// wake_fd, when not -1, is an eventfd that another thread signals to end the wait early; a
// signalled wake_fd is reset and the call returns 0 unless a socket holds a datagram too.
ssize_t ReceivePacket(int interface_socket, int any_socket, void* buffer, size_t capacity,
                      sockaddr* source, socklen_t* source_length, int wake_fd = -1,
                      unsigned* arrival_ifindex = nullptr, int wait_ms = RECEIVE_WAIT_MS);

// An eventfd for ReceivePacket's wake_fd (non-blocking, close-on-exec), or -1.
int OpenWakeFd();
// Ends a ReceivePacket wait on wake_fd, now or at the next call. Any thread.
void SignalWakeFd(int wake_fd);
