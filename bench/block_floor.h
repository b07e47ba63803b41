// SPDX-License-Identifier: GPL-3.0-or-later
// For the benchmarks of many devices at once: the floor of what one written block costs the program,
// measured on the program's CPU in the same run. Each part in a tight loop (one seal, one open, one
// 288-byte broadcast sendto, one recvmsg after poll), and the same work with one block in flight to a
// device that answers late, which adds the sleeps and wake-ups that one device alone costs.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "net/endpoint.h"
#include "net/packet.h"
#include "net/seal.h"

namespace benchsupport {

// The emulated devices' password in these benchmarks.
constexpr const char* FLOOR_PASSWORD = "pw";

inline double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// The floor of one block written, each part in a tight loop on the calling thread: microseconds of
// thread CPU time per operation.
struct Floor {
  double seal = 0, open = 0, sendto = 0, recv = 0;
  double total() const { return seal + open + sendto + recv; }
};

template <typename Body>
inline double MicrosecondsEach(double seconds, const Body& body) {
  long count = 0;
  const double cpu = ThreadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    for (int i = 0; i < 64; ++i) body();
    count += 64;
  }
  return (ThreadCpuSeconds() - cpu) * 1e6 / static_cast<double>(count);
}

inline Floor MeasureFloor(const std::string& tool_address) {
  Floor floor;
  PasswordBuffer password;
  password.Store(FLOOR_PASSWORD, std::strlen(FLOOR_PASSWORD));
  std::uint8_t data[NET_PAYLOAD_SIZE];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // A MAC that no emulated device has: the emulator takes the datagram in and answers nothing.
  const std::uint8_t stranger[NET_MAC_SIZE] = {0x02, 0x77, 0xff, 0xff, 0xff, 0xff};
  const std::uint8_t token[NET_TOKEN_SIZE] = {1, 2, 3, 4, 5, 6};
  NetPacket plain;
  BuildWriteBlock(&plain, 40, data);
  SetPacketTarget(&plain, stranger, token);

  NetPacket sealed;
  floor.seal = MicrosecondsEach(0.3, [&] {
    sealed = plain;
    SealPacket(&sealed, &password);
  });
  NetPacket reply = plain;
  SetPacketCmd(&reply, REPLY_WRITE_BLOCK);
  SealPacket(&reply, &password);
  int opened = 0;
  floor.open = MicrosecondsEach(0.3, [&] {
    NetPacket copy = reply;
    opened += OpenPacket(&copy, &password) == 0;
  });
  if (opened == 0) std::printf("  (the floor's open never verified)\n");

  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, tool_address.c_str(), &local.sin_addr);
  local.sin_port = 0;
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  bind(sender, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  sockaddr_in broadcast{};
  broadcast.sin_family = AF_INET;
  broadcast.sin_port = htons(DEVICE_PORT);
  broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  floor.sendto = MicrosecondsEach(0.3, [&] {
    sendto(sender, &sealed, sizeof sealed, 0, reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast);
  });
  close(sender);

  // Datagrams waiting in a socket, taken as the receiver takes them: a poll, then a recvmsg.
  const int in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(in, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback);
  socklen_t length = sizeof loopback;
  getsockname(in, reinterpret_cast<sockaddr*>(&loopback), &length);
  double receive_cpu = 0;
  long received = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < 0.3) {
    for (int i = 0; i < 64; ++i) {
      sendto(out, &sealed, sizeof sealed, 0, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback);
    }
    const double cpu = ThreadCpuSeconds();
    for (int i = 0; i < 64; ++i) {
      pollfd watch{in, POLLIN, 0};
      if (poll(&watch, 1, 100) <= 0) break;
      std::uint8_t buffer[2048];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      iovec part{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      if (recvmsg(in, &message, MSG_DONTWAIT) > 0) ++received;
    }
    receive_cpu += ThreadCpuSeconds() - cpu;
  }
  close(in);
  close(out);
  floor.recv = received > 0 ? receive_cpu * 1e6 / static_cast<double>(received) : 0;
  return floor;
}

// The same work with one block in flight to device 0, which answers 3 ms late: seal, sendto, a poll
// that sleeps until the echo comes, recvmsg, open. What one device alone costs per block at least,
// its sleeps and wake-ups included. Microseconds of thread CPU time per block.
inline double StopAndWait(const std::string& tool_address, double seconds) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, tool_address.c_str(), &local.sin_addr);
  std::int32_t fds[MAX_INTERFACES];
  std::fill(std::begin(fds), std::end(fds), -1);
  fds[0] = OpenHostSocket(&local);
  const int any = OpenAnySocket();
  PasswordBuffer password;
  password.Store(FLOOR_PASSWORD, std::strlen(FLOOR_PASSWORD));
  const std::uint8_t mac[NET_MAC_SIZE] = {0x02, 0x77, 0x00, 0x00, 0x00, 0x01};
  const std::uint8_t token[NET_TOKEN_SIZE] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf0};
  const std::uint8_t product_id[PRODUCT_ID_SIZE] = {};
  std::uint8_t data[NET_PAYLOAD_SIZE];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  long blocks = 0;
  const double cpu = ThreadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::uint8_t buffer[2048];
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    NetPacket packet;
    BuildWriteBlock(&packet, 40, data);
    SetPacketTarget(&packet, mac, token);
    if (SendToDevice(fds, 0, product_id, &password, &packet) < 0) break;
    bool answered = false;
    while (!answered) {
      pollfd watch{any, POLLIN, 0};
      if (poll(&watch, 1, 500) <= 0) break;
      const ssize_t n = recv(any, buffer, sizeof buffer, 0);
      NetPacket* reply = reinterpret_cast<NetPacket*>(buffer);
      answered = n >= static_cast<ssize_t>(NET_PACKET_SIZE) && PacketCmd(*reply) == REPLY_WRITE_BLOCK &&
                 OpenPacket(reply, &password) == 0;
    }
    if (answered) ++blocks;
  }
  const double used = ThreadCpuSeconds() - cpu;
  close(fds[0]);
  close(any);
  return blocks > 0 ? used * 1e6 / static_cast<double>(blocks) : 0;
}

inline void PrintFloor(const char* when, const Floor& f) {
  std::printf("  floor %s: seal %.2f + open %.2f + sendto %.2f + poll/recvmsg %.2f = %.2f us of CPU per block\n", when,
              f.seal, f.open, f.sendto, f.recv, f.total());
}

// Both, measured by the calling thread on `cpu` (the program's CPU; the thread's own CPUs again
// afterwards), and printed with `when`.
struct FloorFigures {
  Floor floor;
  double alone_us = 0;  // StopAndWait
};
inline FloorFigures MeasureFloorOn(const cpu_set_t& cpu, const std::string& tool_address, const char* when) {
  cpu_set_t own;
  sched_getaffinity(0, sizeof own, &own);
  sched_setaffinity(0, sizeof cpu, &cpu);
  FloorFigures figures;
  figures.floor = MeasureFloor(tool_address);
  figures.alone_us = StopAndWait(tool_address, 1.0);
  sched_setaffinity(0, sizeof own, &own);
  PrintFloor(when, figures.floor);
  std::printf("  one block in flight to one device 3 ms late, the same work with its waits: %.2f us of CPU per block\n",
              figures.alone_us);
  return figures;
}

}  // namespace benchsupport
