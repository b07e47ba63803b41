// SPDX-License-Identifier: GPL-3.0-or-later
// Run (only this way: the datagrams go over a private test network that in-netns makes, the window to
// an Xvfb of its own):
//
//   tests/harness/in-netns tests/harness/with-xvfb build-xfer-rel/bench/transfer_link/bench_transfer_link
//
// Writing files to an emulated device with the real engine under a real window, over the veth pair of
// the test network.
//
// (a) A prompt device. The program's own image (the page as file 0 and the message catalogue as
//     file 1: 41 blocks) and a full image (1377 blocks) are written, several times each. Blocks per
//     second are set against the bound of stop-and-wait: the round trips per second of a ping-pong of
//     288-byte datagrams over the same link, one in flight, with a second emulator in the devices'
//     namespace echoing a sealed block write (the same work per block as the device written to). The
//     machine is shared and its load changes from second to second, so each transfer sits between two
//     short ping-pongs and is measured against their mean; a bare UDP echo gives the link alone.
//     Two rates: from the click (OnWriteFile) to the last echo, and from the first block written.
//     Kernel receive stamps of every write and echo split each block's cycle into link-and-device time
//     and engine time; the same split of the ping-pong shows what a tool that does nothing else takes.
//     The runs are repeated with a dialog that draws no progress, to show what the drawing costs.
// (b) The 41-block image to a device that answers 100 ms late and loses 10 % of the datagrams, with a
//     fixed seed: the total time, the block writes the device saw per block written (its log counts
//     every write that reached it, lost or not), and those per block for the first and the second
//     half of the blocks, which stay alike when resends do not pile up from block to block; and for
//     each block sent more than once, how long the silence before its first resend lasted.
//     Once with lost echoes (--reply-loss), once with lost writes (--loss). The emulator draws its
//     losses for searches as well, so the seed fixes the pattern only as far as the searches fall alike.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/message_catalogue.h"
#include "config/page_file.h"
#include "tests/window/engine_dialog.h"
#include "tests/support/engine_harness.h"
#include "tests/support/test_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using window_test::EngineDialog;
using window_test::WaitFor;

constexpr const char* kPassword = "pw";
constexpr std::uint16_t kEchoPort = 50001;
constexpr double kPingPongSeconds = 2.0;
constexpr int kSmallRuns = 7;
constexpr int kFullRuns = 3;
const std::uint8_t kMac0[6] = {0x02, 0x77, 0x00, 0x00, 0x00, 0x01};
const std::uint8_t kToken0[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf0};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An IPv4 socket address; an empty text is the any-address.
sockaddr_in Address(const std::string& dotted, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (dotted.empty()) {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    inet_pton(AF_INET, dotted.c_str(), &address.sin_addr);
  }
  return address;
}

// ---------------------------------------------------------------------------------------------
// Ping-pong bounds.

// A bare UDP echo on the devices' end of the link. Its thread joins the devices' namespace, so the
// socket lives there; nothing else of the process moves.
class EchoResponder {
 public:
  EchoResponder(const std::string& netns, const std::string& address) {
    thread_ = std::thread([this, netns, address] { Serve(netns, address); });
    while (state_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EchoResponder() {
    stop_.store(true);
    thread_.join();
  }
  bool ok() const { return state_.load() == 1; }

 private:
  void Serve(const std::string& netns, const std::string& address) {
    const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      if (ns >= 0) close(ns);
      state_.store(-1);
      return;
    }
    close(ns);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = Address(address, kEchoPort);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      if (fd >= 0) close(fd);
      state_.store(-1);
      return;
    }
    state_.store(1);
    std::uint8_t buffer[2048];
    while (!stop_.load()) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t peer_length = sizeof peer;
      const ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer),
                                 &peer_length);
      if (n > 0) sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
    }
    close(fd);
  }

  std::thread thread_;
  std::atomic<int> state_{0};
  std::atomic<bool> stop_{false};
};

struct Spread {
  double median = 0, p90 = 0, p99 = 0, max = 0, sum = 0;
  size_t n = 0;
  double mean() const { return n > 0 ? sum / static_cast<double>(n) : 0; }
};

// Each block's cycle split into device-and-link time (write to its echo) and tool time (echo to
// the next write), in microseconds.
struct CycleSplit {
  Spread device;
  Spread engine;
};

struct PingPong {
  bool traced = false;
  CycleSplit split;  // when traced
  long round_trips = 0;
  long lost = 0;
  double seconds = 0;
  double per_second() const { return seconds > 0 ? round_trips / seconds : 0; }
};

// 288-byte datagrams to the bare echo, one in flight, for `seconds`.
PingPong BareEchoPingPong(testsupport::TestNetwork& network) {
  PingPong result;
  EchoResponder echo(network.options().device_namespace, network.DeviceAddress());
  if (!echo.ok()) return result;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Address(network.ToolAddress(), 0);
  sockaddr_in remote = Address(network.DeviceAddress(), kEchoPort);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    if (fd >= 0) close(fd);
    return result;
  }
  std::uint8_t out[NET_PACKET_SIZE] = {};
  std::uint8_t in[2048];
  const Clock::time_point start = Clock::now();
  std::uint32_t sequence = 0;
  while (SecondsSince(start) < kPingPongSeconds) {
    ++sequence;
    std::memcpy(out, &sequence, sizeof sequence);
    if (send(fd, out, sizeof out, 0) != static_cast<ssize_t>(sizeof out)) break;
    bool answered = false;
    while (!answered) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0) break;
      const ssize_t n = recv(fd, in, sizeof in, MSG_DONTWAIT);
      std::uint32_t echoed = 0;
      if (n >= static_cast<ssize_t>(sizeof echoed)) std::memcpy(&echoed, in, sizeof echoed);
      answered = n == static_cast<ssize_t>(sizeof out) && echoed == sequence;
    }
    if (answered) {
      ++result.round_trips;
    } else {
      ++result.lost;
    }
  }
  result.seconds = SecondsSince(start);
  close(fd);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Where the time goes: the kernel's arrival stamps of the tool's block writes (a broadcast is also
// delivered to listeners of the sending host) and of the device's echoes. A write's stamp to its
// echo's stamp is the link and the device; an echo's stamp to the next write's stamp is the tool.
// Nothing reads the socket while a transfer runs, so recording wakes no thread: the kernel queues
// the datagrams with their stamps, and Stop() reads them afterwards.
class PortRecorder {
 public:
  explicit PortRecorder(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    // Room for a full image's datagrams (the namespace belongs to root: the limit may be passed).
    int buffer = 16 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    sockaddr_in local = Address("", port);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~PortRecorder() { Stop(); }
  PortRecorder(const PortRecorder&) = delete;
  PortRecorder& operator=(const PortRecorder&) = delete;

  // Reads what the kernel queued and closes the socket.
  void Stop() {
    if (fd_ < 0) return;
    std::uint8_t buffer[2048];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t))];
    for (;;) {
      iovec iov{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
      if (n < 0) break;
      if (n < static_cast<ssize_t>(NET_PACKET_SIZE)) continue;
      timespec stamp{};
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) std::memcpy(&dropped_, CMSG_DATA(c), sizeof dropped_);
      }
      const auto* packet = reinterpret_cast<const NetPacket*>(buffer);
      arrivals_.push_back({PacketCmd(*packet), PacketParam(*packet),
                           static_cast<long long>(stamp.tv_sec) * 1000000000LL + stamp.tv_nsec});
    }
    close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  std::uint32_t dropped() const { return dropped_; }

  // Every arrival (CLOCK_REALTIME ns) of block writes or echoes, by block number, in order.
  std::map<long, std::vector<long long>> AllArrivals(std::uint16_t cmd) const {
    std::map<long, std::vector<long long>> all;
    for (const Arrival& a : arrivals_) {
      if (a.cmd == cmd) all[a.param].push_back(a.ns);
    }
    return all;
  }
  // First arrival of each block write or echo, by block number.
  std::map<long, long long> FirstArrivals(std::uint16_t cmd) const {
    std::map<long, long long> first;
    for (const Arrival& a : arrivals_) {
      if (a.cmd == cmd && first.count(a.param) == 0) first[a.param] = a.ns;
    }
    return first;
  }

 private:
  struct Arrival {
    std::uint16_t cmd;
    long param;
    long long ns;
  };
  int fd_ = -1;
  bool ok_ = false;
  std::uint32_t dropped_ = 0;
  std::vector<Arrival> arrivals_;
};

long long RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.n = v.size();
  s.median = v[v.size() / 2];
  s.p90 = v[v.size() * 9 / 10];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.max = v.back();
  for (double x : v) s.sum += x;
  return s;
}

CycleSplit SplitCycles(const PortRecorder& writes, const PortRecorder& echoes) {
  const std::map<long, long long> sent = writes.FirstArrivals(CMD_WRITE_BLOCK);
  const std::map<long, long long> acked = echoes.FirstArrivals(REPLY_WRITE_BLOCK);
  std::vector<double> device;
  std::vector<double> engine;
  long previous = -1;
  for (const auto& entry : sent) {
    const auto echo = acked.find(entry.first);
    if (echo != acked.end()) device.push_back((echo->second - entry.second) / 1e3);
    if (previous >= 0) {
      const auto previous_echo = acked.find(previous);
      if (previous_echo != acked.end()) engine.push_back((entry.second - previous_echo->second) / 1e3);
    }
    previous = entry.first;
  }
  // A negative gap means stamps out of order: the split is not shown then.
  for (double x : engine) {
    if (x < 0) return {};
  }
  for (double x : device) {
    if (x < 0) return {};
  }
  return {SpreadOf(device), SpreadOf(engine)};
}

// A second emulator in the devices' namespace as the echo: the same program and work per block as
// the device the engine writes to (open and check the write, store the block, log it, seal the
// echo, broadcast it), on ports of its own so that neither it nor the engine sees the other's
// datagrams. Each round does the tool's part of a block as the engine does it: seal the write,
// broadcast it from the interface's address, open the echo and compare it.
class EmulatorEcho {
 public:
  static constexpr std::uint16_t kRequestPort = 50002;
  static constexpr std::uint16_t kReplyPort = 60001;

  bool Start(testsupport::TestNetwork& network) {
    if (!emulator_.Start({"--password", kPassword, "--port", std::to_string(kRequestPort), "--reply-port",
                          std::to_string(kReplyPort)},
                         network.options().device_namespace)) {
      return false;
    }
    password_.Store(kPassword, std::strlen(kPassword));
    send_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    receive_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(send_fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(receive_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in from = Address(network.ToolAddress(), 0);
    sockaddr_in any = Address("", kReplyPort);
    return bind(send_fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
           bind(receive_fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  }
  ~EmulatorEcho() {
    if (send_fd_ >= 0) close(send_fd_);
    if (receive_fd_ >= 0) close(receive_fd_);
  }

  // With `trace`, the first 1000 rounds are stamped as a transfer is: result.split.
  PingPong Run(double seconds, bool trace = false) {
    PingPong result;
    std::unique_ptr<PortRecorder> writes;
    std::unique_ptr<PortRecorder> echoes;
    if (trace) {
      writes = std::make_unique<PortRecorder>(kRequestPort);
      echoes = std::make_unique<PortRecorder>(kReplyPort);
    }
    std::uint8_t data[NET_PAYLOAD_SIZE];
    for (size_t i = 0; i < NET_PAYLOAD_SIZE; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    sockaddr_in destination = Address("255.255.255.255", kRequestPort);
    long rounds = 0;
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < seconds) {
      if (writes && rounds == 1000) {
        // Blocks 32 .. 1031 went out in this order, which is how the stamps are paired.
        writes->Stop();
        echoes->Stop();
        result.traced = writes->ok() && echoes->ok();
        if (result.traced) result.split = SplitCycles(*writes, *echoes);
        writes.reset();
        echoes.reset();
      }
      // Another block each round: a late copy of an earlier echo is never taken for the answer.
      const std::uint16_t block = static_cast<std::uint16_t>(FIRST_FILE_OFFSET / BLOCK_SIZE + rounds++ % 1000);
      NetPacket packet;
      BuildWriteBlock(&packet, block, data);
      SetPacketTarget(&packet, kMac0, kToken0);
      SealPacket(&packet, &password_);
      if (sendto(send_fd_, &packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&destination),
                 sizeof destination) != static_cast<ssize_t>(sizeof packet)) {
        break;
      }
      bool answered = false;
      while (!answered) {
        pollfd pfd{receive_fd_, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) break;
        NetPacket reply;
        const ssize_t n = recv(receive_fd_, &reply, sizeof reply, MSG_DONTWAIT);
        answered = n == static_cast<ssize_t>(sizeof reply) && PacketCmd(reply) == REPLY_WRITE_BLOCK &&
                   PacketParam(reply) == block && OpenPacket(&reply, &password_) == 0 &&
                   std::memcmp(reply.data, data, sizeof data) == 0;
      }
      if (answered) {
        ++result.round_trips;
      } else {
        ++result.lost;
      }
    }
    result.seconds = SecondsSince(start);
    return result;
  }

 private:
  testsupport::EmulatorProcess emulator_;
  PasswordBuffer password_;
  int send_fd_ = -1;
  int receive_fd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Transfers through the engine.

int PlaceProgramImage(EngineDialog& d, std::uint32_t& cursor) {
  static std::uint32_t page_size = 0;
  static std::uint8_t* page = LoadPageData(TORVEXA_PAGE_PATH, page_size);
  FilePlacer place = [&d](int file_index, std::uint32_t& at, const std::uint8_t* bytes, std::uint32_t length,
                          bool add_terminator) { return d.PlaceFile(file_index, at, bytes, length, add_terminator); };
  return PlacePageFiles(place, cursor, page, page_size, d.catalogue_buffer, sizeof d.catalogue_buffer) ==
                 PAGE_IMAGE_READY
             ? 0
             : -1;
}

// One file that fills the file area up to the last block.
const std::vector<std::uint8_t>& FullFile() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::mt19937 random(11);
    std::vector<std::uint8_t> b(PLACE_LIMIT - FIRST_FILE_OFFSET - 1);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
  }();
  return bytes;
}

int PlaceFullImage(EngineDialog& d, std::uint32_t& cursor) {
  return d.PlaceFile(0, cursor, FullFile().data(), static_cast<std::uint32_t>(FullFile().size()), true) < 0 ? -1 : 0;
}

int PendingBlocks(const EngineDialog& d) {
  int n = 0;
  for (int b = 0; b < BLOCK_COUNT; ++b) n += d.session().transfer().BlockState(b) == BLOCK_PENDING;
  return n;
}

struct TransferRun {
  bool completed = false;
  int blocks = 0;
  double click_to_end_s = 0;   // OnWriteFile .. flag cleared
  double first_to_end_s = 0;   // first block sent .. flag cleared
  double click_to_first_s = 0;
  double on_write_file_s = 0;  // the click's own work on the GUI thread
  bool traced = false;  // stamps recorded, none dropped
  CycleSplit split;
  double gui_cpu_s = 0;      // CPU time of the GUI thread during the transfer
  double process_cpu_s = 0;  // of the whole process (GUI and receiver thread)
};

// Starts a transfer of what `build` places and times it by the kernel's stamps: from the click to
// the echo of the last block (the engine clears its flag right after it), and from the first write
// to that echo. Meanwhile the GUI thread handles the progress messages, as it does for a user.
TransferRun TimedTransfer(EngineDialog& d, const std::function<int(EngineDialog&, std::uint32_t&)>& build,
                          int timeout_ms) {
  TransferRun run;
  PortRecorder writes(DEVICE_PORT);
  PortRecorder echoes(HOST_PORT);
  d.build_image = build;
  const double gui_cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double process_cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const long long click = RealtimeNs();
  d.OnWriteFile();
  run.on_write_file_s = (RealtimeNs() - click) / 1e9;
  run.blocks = PendingBlocks(d);
  const bool ended = WaitFor([&] { return !d.TransferRunning(); }, timeout_ms);
  run.gui_cpu_s = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - gui_cpu;
  run.process_cpu_s = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu;
  run.completed = ended && run.blocks > 0 && PendingBlocks(d) == 0;
  window_test::Drain(20);  // the copies of the last echo
  writes.Stop();
  echoes.Stop();
  run.traced = writes.ok() && echoes.ok() && writes.dropped() == 0 && echoes.dropped() == 0;
  const auto sent = writes.FirstArrivals(CMD_WRITE_BLOCK);
  const auto acked = echoes.FirstArrivals(REPLY_WRITE_BLOCK);
  if (!run.traced || sent.empty() || acked.empty()) {
    run.traced = false;
    return run;
  }
  long long first = sent.begin()->second;
  long long last = 0;
  for (const auto& e : sent) first = std::min(first, e.second);
  for (const auto& e : acked) last = std::max(last, e.second);
  run.split = SplitCycles(writes, echoes);
  run.click_to_end_s = (last - click) / 1e9;
  run.first_to_end_s = (last - first) / 1e9;
  run.click_to_first_s = (first - click) / 1e9;
  return run;
}

// Handles each progress message without touching a widget.
class QuietDialog : public EngineDialog {
 public:
  void OnWriteProgress(const EngineEvent&) override { ++messages; }
  int messages = 0;
};

bool SelectDevice(EngineDialog& d) {
  if (!WaitFor([&] { return d.Rows() == 1; }, 5000)) return false;
  d.SetText(d.password_entry, kPassword);
  d.SelectRow(0);
  return true;
}

// The device's flash holds every block of the full image that the transfer wrote.
bool FlashMatches(const testsupport::EmulatorProcess& emulator, const EngineDialog& d) {
  const testsupport::EmulatedDeviceState state = emulator.ReadState(0);
  auto image = std::make_unique<FlashImage>();
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  if (image->PlaceFile(0, cursor, FullFile().data(), static_cast<std::uint32_t>(FullFile().size()), true) < 0) {
    return false;
  }
  for (int b = 0; b < BLOCK_COUNT; ++b) {
    if (d.session().transfer().BlockState(b) != BLOCK_DONE) continue;
    if (state.FlashBlock(b) != std::vector<std::uint8_t>(image->Block(b), image->Block(b) + BLOCK_SIZE)) return false;
  }
  return true;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void PrintPingPong(const char* what, const PingPong& p) {
  std::printf("  %-48s %7.0f round trips/s  (%ld in %.2f s, %ld unanswered)\n", what, p.per_second(),
              p.round_trips, p.seconds, p.lost);
}

// A transfer between two ping-pongs over the same link, so that its bound is measured under the
// same load of the machine as the transfer itself.
struct BoundedRun {
  TransferRun run;
  PingPong before;
  PingPong after;
  double bound() const { return (before.per_second() + after.per_second()) / 2; }
  double rate_from_click() const { return run.click_to_end_s > 0 ? run.blocks / run.click_to_end_s : 0; }
  double rate_from_first() const { return run.first_to_end_s > 0 ? run.blocks / run.first_to_end_s : 0; }
};

BoundedRun Bounded(EngineDialog& d, EmulatorEcho& echo, const std::function<int(EngineDialog&, std::uint32_t&)>& build,
                   double pingpong_seconds) {
  BoundedRun r;
  r.before = echo.Run(pingpong_seconds, true);
  // Timers that fell due while the ping-pong held the GUI thread run first, and the search they send
  // is answered. The click comes at a random time after that, as a user's does, wherever the
  // receiver is in its 50 ms wait.
  static std::mt19937 random(5);
  window_test::Drain(60 + static_cast<int>(random() % 50));
  r.run = TimedTransfer(d, build, 120000);
  r.after = echo.Run(pingpong_seconds);
  return r;
}

void PrintHeader() {
  std::printf("  %-22s %6s %4s %9s %9s %8s %8s %6s %8s %6s | %11s %11s | %11s %11s | %5s %5s\n", "image", "blocks",
              "done", "click..end", "first..end", "bound/s", "click/s", "ratio", "first/s", "ratio", "dev med/mean",
              "tool med/mn", "pp dev", "pp tool", "gui", "proc");
}

std::string MedianMean(const Spread& s) {
  if (s.n == 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f/%.0f", s.median, s.mean());
  return text;
}

void PrintRow(const std::string& name, const BoundedRun& r) {
  const TransferRun& t = r.run;
  const char* done = !t.completed ? "NO" : t.traced ? "yes" : "yes*";
  std::printf("  %-22s %6d %4s %7.1fms %7.1fms %8.0f %8.0f %5.0f%% %8.0f %5.0f%% | %11s %11s | %11s %11s | %5.0f %5.0f\n",
              name.c_str(), t.blocks, done, t.click_to_end_s * 1e3, t.first_to_end_s * 1e3,
              r.bound(), r.rate_from_click(), 100 * r.rate_from_click() / r.bound(), r.rate_from_first(),
              100 * r.rate_from_first() / r.bound(), MedianMean(t.split.device).c_str(),
              MedianMean(t.split.engine).c_str(), MedianMean(r.before.split.device).c_str(),
              MedianMean(r.before.split.engine).c_str(), 1e6 * t.gui_cpu_s / t.blocks, 1e6 * t.process_cpu_s / t.blocks);
}

void PrintSeries(const char* name, const std::vector<BoundedRun>& runs) {
  std::vector<double> click, first, waits, calls, gui, proc;
  for (const BoundedRun& r : runs) {
    click.push_back(r.rate_from_click() / r.bound());
    first.push_back(r.rate_from_first() / r.bound());
    waits.push_back(r.run.click_to_first_s * 1e3);
    calls.push_back(r.run.on_write_file_s * 1e3);
    gui.push_back(1e6 * r.run.gui_cpu_s / r.run.blocks);
    proc.push_back(1e6 * r.run.process_cpu_s / r.run.blocks);
  }
  std::printf("  %s, medians of %zu runs: %.0f%% of the bound from the click, %.0f%% from the first block sent;\n"
              "    click to first block sent: median %.1f ms, max %.1f ms (OnWriteFile itself: median %.2f ms);\n"
              "    CPU per block: GUI thread %.0f us, whole process %.0f us\n",
              name, runs.size(), 100 * Median(click), 100 * Median(first), Median(waits),
              *std::max_element(waits.begin(), waits.end()), Median(calls), Median(gui), Median(proc));
}

int PromptDevice() {
  std::printf("(a) prompt device\n");
  testsupport::DeviceTestBed bed;
  if (!bed.Start({"--password", kPassword})) {
    std::fprintf(stderr, "test bed: %s\n", bed.error().c_str());
    return 1;
  }
  EmulatorEcho echo;
  if (!echo.Start(bed.network())) {
    std::fprintf(stderr, "echo emulator did not start\n");
    return 1;
  }
  const PingPong bare_before = BareEchoPingPong(bed.network());
  const PingPong emulated_before = echo.Run(kPingPongSeconds);

  std::vector<BoundedRun> small;
  std::vector<BoundedRun> full;
  std::vector<BoundedRun> quiet_small;
  std::vector<BoundedRun> quiet_full;
  bool flash_ok = false;
  bool selected = false;
  {
    EngineDialog dialog;
    dialog.Run(
        [&](EngineDialog& d) {
          selected = SelectDevice(d);
          if (!selected) return;
          for (int i = 0; i < kSmallRuns; ++i) small.push_back(Bounded(d, echo, &PlaceProgramImage, 0.3));
          for (int i = 0; i < kFullRuns; ++i) {
            full.push_back(Bounded(d, echo, &PlaceFullImage, 0.5));
            if (i == 0) flash_ok = FlashMatches(bed.emulator(), d);
          }
        },
        300000);
  }
  if (selected) {
    QuietDialog dialog;
    dialog.Run(
        [&](EngineDialog& d) {
          selected = SelectDevice(d);
          if (!selected) return;
          for (int i = 0; i < kSmallRuns; ++i) quiet_small.push_back(Bounded(d, echo, &PlaceProgramImage, 0.3));
          for (int i = 0; i < kFullRuns; ++i) quiet_full.push_back(Bounded(d, echo, &PlaceFullImage, 0.5));
        },
        300000);
  }
  if (!selected) {
    std::fprintf(stderr, "the device was not listed\n");
    return 1;
  }
  const PingPong bare_after = BareEchoPingPong(bed.network());
  const PingPong emulated_after = echo.Run(kPingPongSeconds);

  std::printf("  ping-pong of 288-byte datagrams over the test link, one in flight, %.0f s each:\n", kPingPongSeconds);
  PrintPingPong("bare UDP echo, before the transfers", bare_before);
  PrintPingPong("bare UDP echo, after", bare_after);
  PrintPingPong("emulator echoing a sealed block write, before", emulated_before);
  PrintPingPong("emulator echoing a sealed block write, after", emulated_after);
  std::printf(
      "\n  Each transfer sits between two ping-pongs with the emulator echo (0.3 s around the program image,\n"
      "  0.5 s around the full one): 'bound/s' is their mean, 'ratio' the transfer's blocks/s over it.\n"
      "  'click': from OnWriteFile to the last echo; 'first': from the first block written to the last echo.\n"
      "  Kernel stamps of every write and echo, median/mean us per block: 'dev' write to its echo (link and\n"
      "  device), 'tool' echo to the next write (here the engine); 'pp' the same for the first 1000 rounds of\n"
      "  the ping-pong before. 'gui'/'proc': CPU time (us) of the GUI thread / the whole process per block.\n");
  std::printf("  (yes*: completed, but the stamps were lost or dropped: no times)\n");
  PrintHeader();
  for (size_t i = 0; i < small.size(); ++i) PrintRow("program image " + std::to_string(i + 1), small[i]);
  for (size_t i = 0; i < full.size(); ++i) PrintRow("full image " + std::to_string(i + 1), full[i]);
  PrintSeries("program image (41 blocks)", small);
  PrintSeries("full image (1377 blocks)", full);
  std::printf("  device flash equals the full image after its first transfer: %s\n", flash_ok ? "yes" : "NO");

  std::printf("\n  The same with every progress message handled but nothing drawn (a dialog whose progress handler\n"
              "  only counts): what updating the result field costs on this machine.\n");
  PrintHeader();
  for (size_t i = 0; i < quiet_small.size(); ++i) PrintRow("program image, quiet " + std::to_string(i + 1), quiet_small[i]);
  for (size_t i = 0; i < quiet_full.size(); ++i) PrintRow("full image, quiet " + std::to_string(i + 1), quiet_full[i]);
  PrintSeries("program image, quiet", quiet_small);
  PrintSeries("full image, quiet", quiet_full);
  std::printf("\n");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// (b) Slow, lossy device.

int LossyDevice(const char* loss_option, const char* why) {
  testsupport::DeviceTestBed bed;
  if (!bed.Start({"--password", kPassword, "--delay", "100", loss_option, "0.1", "--seed", "7"})) {
    std::fprintf(stderr, "test bed: %s\n", bed.error().c_str());
    return 1;
  }
  TransferRun run;
  bool selected = false;
  PortRecorder writes(DEVICE_PORT);
  PortRecorder echoes(HOST_PORT);
  {
    EngineDialog dialog;
    dialog.Run(
        [&](EngineDialog& d) {
          selected = SelectDevice(d);
          if (!selected) return;
          run = TimedTransfer(d, &PlaceProgramImage, 120000);
          window_test::Drain(1500);  // late echoes and the resends they may still meet
        },
        300000);
  }
  writes.Stop();
  echoes.Stop();
  if (!selected) {
    std::fprintf(stderr, "the device was not listed\n");
    return 1;
  }
  std::map<long, int> sends;  // block -> writes that reached the device (lost ones included)
  long total = 0;
  for (const auto& e : testsupport::LogOf(bed.emulator(), CMD_WRITE_BLOCK)) {
    ++sends[e.param];
    ++total;
  }
  std::vector<long> blocks;
  for (const auto& entry : sends) blocks.push_back(entry.first);
  const size_t half = blocks.size() / 2;
  long first_half = 0;
  long second_half = 0;
  for (size_t i = 0; i < blocks.size(); ++i) (i < half ? first_half : second_half) += sends[blocks[i]];

  std::printf("  %s 0.1 --delay 100 --seed 7 (%s)\n", loss_option, why);
  std::printf("    completed: %s, %d blocks in %.2f s (first block sent %.1f ms after the click)\n",
              run.completed ? "yes" : "NO", run.blocks, run.click_to_end_s, run.click_to_first_s * 1e3);
  std::printf("    block writes sent: %ld, %.2f per block written (target at most 1.5)\n", total,
              blocks.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(blocks.size()));
  std::printf("    per block, first half (%zu blocks): %.2f; second half (%zu blocks): %.2f\n", half,
              half ? static_cast<double>(first_half) / half : 0.0, blocks.size() - half,
              blocks.size() > half ? static_cast<double>(second_half) / (blocks.size() - half) : 0.0);
  std::printf("    sends per block:");
  for (long b : blocks) std::printf(" %ld:%d", b, sends[b]);
  std::printf("\n");

  // Where the time went, from the kernel stamps of the tool's writes and the device's echoes.
  if (!writes.ok() || !echoes.ok()) return 0;
  const auto sent = writes.AllArrivals(CMD_WRITE_BLOCK);
  const auto acked = echoes.AllArrivals(REPLY_WRITE_BLOCK);
  std::vector<double> prompt_ms;
  double resent_total_s = 0;
  std::printf("    blocks sent more than once: block, sends, silence before the first resend, gaps between "
              "resends, first write to its first echo\n");
  for (const auto& entry : sent) {
    const auto echo = acked.find(entry.first);
    if (echo == acked.end() || entry.second.empty()) continue;
    const std::vector<long long>& w = entry.second;
    const double to_echo_s = (echo->second.front() - w.front()) / 1e9;
    if (w.size() == 1) {
      prompt_ms.push_back(to_echo_s * 1e3);
      continue;
    }
    resent_total_s += to_echo_s;
    std::printf("      %4ld %2zu  %.2f s  ", entry.first, w.size(), (w[1] - w[0]) / 1e9);
    for (size_t i = 2; i < w.size(); ++i) std::printf("%s%.0f", i == 2 ? "" : "/", (w[i] - w[i - 1]) / 1e6);
    std::printf("%s  %.2f s\n", w.size() > 2 ? " ms" : "-", to_echo_s);
  }
  const Spread prompt = SpreadOf(prompt_ms);
  std::printf("    blocks sent once: %zu, write to echo median %.1f ms (max %.1f), %.2f s in all; blocks sent again: "
              "%.2f s in all\n",
              prompt.n, prompt.median, prompt.max, prompt.sum / 1e3, resent_total_s);
  return 0;
}

// The machine is shared: its load is printed with the figures.
std::string ReadLoadAverage() {
  char text[128] = "?\n";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof text, f) == nullptr) std::snprintf(text, sizeof text, "?\n");
    std::fclose(f);
  }
  return text;
}

}  // namespace

int main() {
  if (!testsupport::InPrivateNetworkNamespace()) {
    std::fputs("refusing to run outside a private network namespace: use tests/harness/in-netns\n", stderr);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("no X display: run under tests/harness/with-xvfb\n", stderr);
    return 2;
  }
  // Keeps the kernel's receive stamps switched on for the whole run: switching them on is finished
  // by a deferred job, and datagrams that arrive before it would be stamped only when read.
  PortRecorder keep_stamps_on(59999);
  std::printf("load average at the start: %s", ReadLoadAverage().c_str());
  if (PromptDevice() != 0) return 1;
  std::printf("(b) device answering 100 ms late, 10%% of datagrams lost\n");
  if (LossyDevice("--reply-loss",
                  "echoes lost after the block was written: the device logs every write the tool sent") != 0) {
    return 1;
  }
  if (LossyDevice("--loss", "writes lost before the device handles them; logged as lost") != 0) return 1;
  std::printf("load average at the end: %s", ReadLoadAverage().c_str());
  return 0;
}
