// SPDX-License-Identifier: GPL-3.0-or-later
// Run (only this way: the datagrams go over a private test network that in-netns makes):
//
//   tests/harness/in-netns build-rel/bench/emulator/bench_emulator
//
// Whether the device emulator keeps up when many devices are written at once, each answering after
// its own --delay (and --spread): block writes (sealed, 256 bytes, one in flight per device, as a file
// transfer sends them) to device 0 alone, then to 16 devices at the same time, from one socket on the
// tool's side of the test network. If one device's delay held up another's, 16 devices would take
// up to 16 times as long as one; if nothing held them up, they would take as long as one, and the
// aggregate rate would be 16 times one device's. Printed per round: blocks per second, the round trip
// of a block (median and 99th percentile), the ratio, and the CPU time per block of the emulator's
// loop (/proc/PID/schedstat) and of this program. Rounds alternate one device and 16 so a change in
// the shared machine's load falls on both. Variants: --delay 3; --delay 3 --spread 3; --delay 3 with
// the log and state files tests use; --delay 0, the ceiling of the whole loop (this program, the link
// and the emulator on the machine as loaded). Replies are unicast (--reply unicast): the same work
// for the emulator as a broadcast, without a second socket on the tool's side.
// TORVEXA_EMULATOR names another emulator build to measure (e.g. an older one).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/packet.h"
#include "net/seal.h"
#include "tests/support/test_network.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DEVICES = 16;
constexpr int ROUNDS = 3;
constexpr int FIRST_BLOCK = 32;  // the blocks a file transfer writes: 32..1407
constexpr int IMAGE_BLOCKS = 1408 - FIRST_BLOCK;
const std::uint8_t MAC0[6] = {0x02, 0x77, 0x00, 0x00, 0x00, 0x01};
const std::uint8_t TOKEN0[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf0};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one_minute;
  in >> one_minute;
  return one_minute;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

// The emulator in the devices' namespace, started for one variant; its CPU time read from /proc.
class EmulatorRun {
 public:
  EmulatorRun(const std::string& netns, const std::vector<std::string>& args) {
    std::vector<std::string> argv{testsupport::EmulatorProcess::ExecutablePath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    int ready_pipe[2];
    const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || pipe2(ready_pipe, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (setns(ns, CLONE_NEWNET) != 0) _exit(125);
      dup2(ready_pipe[1], STDOUT_FILENO);
      execv(pointers[0], pointers.data());
      _exit(127);
    }
    close(ns);
    close(ready_pipe[1]);
    std::string said;
    char chunk[256];
    pollfd watch{ready_pipe[0], POLLIN, 0};
    while (said.find('\n') == std::string::npos && poll(&watch, 1, 10000) > 0) {
      const ssize_t n = read(ready_pipe[0], chunk, sizeof chunk);
      if (n <= 0) break;
      said.append(chunk, static_cast<size_t>(n));
    }
    close(ready_pipe[0]);
    ready_ = said.rfind("READY", 0) == 0;
  }
  ~EmulatorRun() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

  // Time its datagram loop has run on a CPU so far, in seconds (the kernel's count in nanoseconds;
  // the web thread sleeps throughout).
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/schedstat");
    double nanoseconds = 0;
    in >> nanoseconds;
    return nanoseconds / 1e9;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct Transfer {
  double seconds = 0;
  long blocks = 0;
  long resends = 0;
  long wrong_echoes = 0;
  std::vector<double> round_trips;  // seconds, one per block
  double emulator_cpu = 0;          // seconds
  double own_cpu = 0;               // this program's, seconds

  double BlocksPerSecond() const { return seconds > 0 ? static_cast<double>(blocks) / seconds : 0; }
};

// The tool's side: every block of every device sealed in advance, so the sending side costs little.
class BlockWriter {
 public:
  BlockWriter(const std::string& tool_address, const std::string& device_address, int blocks_per_device)
      : blocks_(blocks_per_device) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, tool_address.c_str(), &local.sin_addr);
    bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    const int buffer = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    device_.sin_family = AF_INET;
    device_.sin_port = htons(DEVICE_PORT);
    inet_pton(AF_INET, device_address.c_str(), &device_.sin_addr);
    password_.Store("", 0);
    for (int k = 0; k < DEVICES; ++k) {
      for (int b = 0; b < blocks_; ++b) {
        NetPacket packet{};
        SetPacketCmd(&packet, CMD_WRITE_BLOCK);
        SetPacketParam(&packet, BlockNumber(b));
        std::memcpy(packet.dev_mac, MAC0, 6);
        std::memcpy(packet.dev_token, TOKEN0, 6);
        packet.dev_mac[5] = static_cast<std::uint8_t>(packet.dev_mac[5] + k);
        packet.dev_token[5] = static_cast<std::uint8_t>(packet.dev_token[5] + k);
        Payload(k, b, packet.data);
        SealPacket(&packet, &password_);
        sealed_.push_back(packet);
      }
    }
  }
  ~BlockWriter() { close(fd_); }

  Transfer Write(int devices, const EmulatorRun& emulator) {
    Transfer transfer;
    std::vector<int> next(devices, 0);
    std::vector<Clock::time_point> sent_at(devices);
    int finished = 0;
    const double cpu_before = emulator.CpuSeconds();
    const double own_before = OwnCpuSeconds();
    const Clock::time_point start = Clock::now();
    for (int k = 0; k < devices; ++k) Send(k, 0, &sent_at[k]);
    while (finished < devices) {
      pollfd watch{fd_, POLLIN, 0};
      poll(&watch, 1, 100);
      NetPacket reply;
      for (ssize_t n; (n = recv(fd_, &reply, sizeof reply, 0)) == static_cast<ssize_t>(NET_PACKET_SIZE);) {
        const int k = reply.dev_mac[5] - MAC0[5];
        if (PacketCmd(reply) == (REPLY_WRITE_BLOCK | ERROR_FLAG)) {
          std::fprintf(stderr, "bench_emulator: device %d refused block %u\n", k, PacketParam(reply));
          std::exit(1);
        }
        if (PacketCmd(reply) != REPLY_WRITE_BLOCK || k < 0 || k >= devices || next[k] >= blocks_ ||
            PacketParam(reply) != BlockNumber(next[k])) {
          continue;  // a late echo of a block resent
        }
        const Clock::time_point now = Clock::now();
        transfer.round_trips.push_back(Seconds(now - sent_at[k]));
        std::uint8_t expected[NET_PAYLOAD_SIZE];
        Payload(k, next[k], expected);
        if (OpenPacket(&reply, &password_) != 0 || std::memcmp(reply.data, expected, sizeof expected) != 0) {
          ++transfer.wrong_echoes;
        }
        ++transfer.blocks;
        if (++next[k] == blocks_) {
          ++finished;
        } else {
          Send(k, next[k], &sent_at[k]);
        }
      }
      // A datagram lost on a loaded machine is sent again, as the tool would.
      const Clock::time_point now = Clock::now();
      for (int k = 0; k < devices; ++k) {
        if (next[k] < blocks_ && now - sent_at[k] > std::chrono::seconds(1)) {
          Send(k, next[k], &sent_at[k]);
          ++transfer.resends;
        }
      }
    }
    transfer.seconds = Seconds(Clock::now() - start);
    transfer.emulator_cpu = emulator.CpuSeconds() - cpu_before;
    transfer.own_cpu = OwnCpuSeconds() - own_before;
    return transfer;
  }

 private:
  // Past the end of the image the blocks start again: a transfer may be longer than one image.
  static std::uint16_t BlockNumber(int block) { return static_cast<std::uint16_t>(FIRST_BLOCK + block % IMAGE_BLOCKS); }

  static void Payload(int device, int block, std::uint8_t data[NET_PAYLOAD_SIZE]) {
    for (size_t i = 0; i < NET_PAYLOAD_SIZE; ++i) data[i] = static_cast<std::uint8_t>(device * 31 + block * 7 + i);
  }

  void Send(int device, int block, Clock::time_point* at) {
    *at = Clock::now();
    sendto(fd_, &sealed_[static_cast<size_t>(device * blocks_ + block)], NET_PACKET_SIZE, 0,
           reinterpret_cast<const sockaddr*>(&device_), sizeof device_);
  }

  int blocks_;
  int fd_ = -1;
  sockaddr_in device_{};
  PasswordBuffer password_;
  std::vector<NetPacket> sealed_;
};

void PrintTransfer(const Transfer& t) {
  const double blocks = static_cast<double>(std::max(1L, t.blocks));
  std::printf("%6.0f blocks/s, round trip median %.2f ms, p99 %.2f ms; CPU per block: emulator %.1f us, "
              "this program %.1f us",
              t.BlocksPerSecond(), Percentile(t.round_trips, 0.5) * 1e3, Percentile(t.round_trips, 0.99) * 1e3,
              t.emulator_cpu * 1e6 / blocks, t.own_cpu * 1e6 / blocks);
  if (t.resends > 0 || t.wrong_echoes > 0) std::printf(" (%ld resent, %ld wrong echoes)", t.resends, t.wrong_echoes);
}

void Variant(testsupport::TestNetwork& network, const char* name, std::vector<std::string> args, int blocks) {
  std::printf("%s, %d blocks per device:\n", name, blocks);
  std::fflush(stdout);
  args.insert(args.end(), {"--devices", std::to_string(DEVICES), "--reply", "unicast"});
  EmulatorRun emulator(network.options().device_namespace, args);
  if (!emulator.ready()) {
    std::printf("  the emulator did not start\n");
    return;
  }
  BlockWriter writer(network.ToolAddress(), network.DeviceAddress(), blocks);
  std::vector<double> ratios, one_rates, all_rates;
  for (int round = 1; round <= ROUNDS; ++round) {
    const Transfer one = writer.Write(1, emulator);
    const Transfer all = writer.Write(DEVICES, emulator);
    const double ratio = one.BlocksPerSecond() > 0 ? all.BlocksPerSecond() / one.BlocksPerSecond() : 0;
    std::printf("  round %d (load %s): one device ", round, LoadAverage().c_str());
    PrintTransfer(one);
    std::printf("\n           %d at once  ", DEVICES);
    PrintTransfer(all);
    std::printf("\n           aggregate %.1fx one device's rate (%d would be no device held up by another)\n",
                ratio, DEVICES);
    std::fflush(stdout);
    ratios.push_back(ratio);
    one_rates.push_back(one.BlocksPerSecond());
    all_rates.push_back(all.BlocksPerSecond());
  }
  std::printf("  median of %d rounds: one device %.0f blocks/s, %d at once %.0f blocks/s, ratio %.1fx\n\n", ROUNDS,
              Percentile(one_rates, 0.5), DEVICES, Percentile(all_rates, 0.5), Percentile(ratios, 0.5));
}

}  // namespace

int main() {
  if (!testsupport::InPrivateNetworkNamespace()) {
    std::fprintf(stderr, "bench_emulator: run it inside tests/harness/in-netns\n");
    return 2;
  }
  testsupport::TestNetwork network;
  if (!network.Up()) {
    std::fprintf(stderr, "bench_emulator: %s\n", network.error().c_str());
    return 1;
  }
  char work[] = "/tmp/torvexa-bench-emulator-XXXXXX";
  if (mkdtemp(work) == nullptr) return 1;
  const std::string dir = work;
  std::printf("bench_emulator: %s, %d devices\n\n", testsupport::EmulatorProcess::ExecutablePath().c_str(), DEVICES);
  Variant(network, "--delay 3", {"--delay", "3"}, 400);
  Variant(network, "--delay 3 --spread 3", {"--delay", "3", "--spread", "3"}, 300);
  Variant(network, "--delay 3 with --log and --state-dir",
          {"--delay", "3", "--log", dir + "/log.jsonl", "--state-dir", dir + "/state"}, 400);
  Variant(network, "--delay 0", {"--delay", "0"}, 2000);
  std::string ignored;
  testsupport::RunProgram({"rm", "-rf", dir}, &ignored);
  return 0;
}
