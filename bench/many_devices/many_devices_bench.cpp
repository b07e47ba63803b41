// SPDX-License-Identifier: GPL-3.0-or-later
// Run (only this way: the datagrams go over a private test network that in-netns makes):
//
//   tests/harness/in-netns build-rel/bench/many_devices/bench_many_devices [--cli-cpu=C]
//       [--emulator-cpus=A-B] [--rounds=R] [--devices=1,16,64,128,200,256]
//
// torvexa-cli writing a full image (a 340 000-byte page and the message table: 1363 blocks) to N
// emulated devices at once (--jobs N), each answering 3 ms late (--delay 3), for N = 1, 16, 64, 128,
// 200 and 256. The program runs pinned to one CPU (--cli-cpu, default 1), the emulator on others
// (--emulator-cpus, default 2-5), so that what the program costs shows as its share of one core.
// Per N, medians over the rounds (each round runs every N once, in order):
//   - the time of the slowest device's write against that of one device alone in the same round;
//   - blocks per second in all;
//   - the program's CPU time (user and system, from its exit) per block written, less the CPU time of
//     a search for the same devices (start-up, interfaces, the search every write-files begins with);
//   - the emulator's CPU time per block, from /proc over the write;
//   - the floor: one seal, one open, one 288-byte broadcast sendto and one recvmsg after poll, each in
//     a tight loop on the program's CPU (thread CPU time), measured before and after the rounds, and
//     the program's CPU per block against it; also against the same work done with one block in
//     flight to one device (bench/block_floor.h), which pays a sleep and a wake-up per block as one
//     device alone must.
// Targets: N = 256 in at most 1.25x the time of one device; CPU per block at most 2x the floor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/block_floor.h"
#include "bench/quiet_emulator.h"
#include "net/endpoint.h"
#include "net/packet.h"
#include "net/seal.h"
#include "tests/support/test_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::MeasureFloorOn;
using benchsupport::ThreadCpuSeconds;

constexpr const char* PASSWORD = benchsupport::FLOOR_PASSWORD;
constexpr int FULL_PAGE_BYTES = 340000;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Mac(int device) {
  char text[24];
  const unsigned number = static_cast<unsigned>(1 + device) & 0xFFFFu;
  std::snprintf(text, sizeof text, "02:77:00:00:%02X:%02X", number >> 8, number & 0xFFu);
  return text;
}

bool ParseCpus(const std::string& text, cpu_set_t* set) {
  CPU_ZERO(set);
  std::stringstream parts(text);
  for (std::string part; std::getline(parts, part, ',');) {
    const size_t dash = part.find('-');
    const int first = std::atoi(part.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.substr(dash + 1).c_str());
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, set);
  }
  return CPU_COUNT(set) > 0;
}

std::string LoadText() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// CPU time (user and system) of a process, from /proc, in seconds.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3.. after the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Datagrams the kernel dropped for a full receive buffer in the network namespace of a process
// (/proc/PID/net is that of its namespace): lost requests or replies, each a resend 2-3 s later.
long ReceiveBufferDrops(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/snmp");
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::stringstream fields(line.substr(5));
    std::vector<std::string> row;
    for (std::string field; fields >> field;) row.push_back(field);
    if (names.empty()) {
      names = row;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < row.size(); ++i) {
      if (names[i] == "RcvbufErrors") return std::atol(row[i].c_str());
    }
  }
  return 0;
}

struct Run {
  int status = -1;
  double seconds = 0;
  double cpu = 0;  // user + system of the program
  std::string out;
};

// The program on `cpu`, from fork to exit.
Run RunCli(const std::vector<std::string>& args, const cpu_set_t& cpu) {
  Run run;
  std::vector<std::string> argv{TORVEXA_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (sched_setaffinity(0, sizeof cpu, &cpu) != 0) _exit(124);
    dup2(out[1], STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDERR_FILENO);
    setenv("TORVEXA_PASSWORD", PASSWORD, 1);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.seconds = SecondsSince(start);
  run.cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// One write of every device of `macs`, as far as the program's report tells.
struct Write {
  bool ok = false;
  double slowest = 0;  // the slowest device's write, seconds
  double wall = 0;
  long blocks = 0;
  double cli_cpu = 0;
  double emulator_cpu = 0;
  long tool_drops = 0;    // replies lost to the program's full receive buffer
  long device_drops = 0;  // requests lost to the emulator's
};

Write WriteAll(int devices, const std::string& page, const cpu_set_t& cpu, pid_t emulator) {
  std::vector<std::string> args{"--json", "write-files"};
  for (int device = 0; device < devices; ++device) args.push_back(Mac(device));
  args.insert(args.end(), {"--jobs", std::to_string(devices), "--page", page});
  Write write;
  const double emulator_before = ProcessCpuSeconds(emulator);
  const long tool_drops = ReceiveBufferDrops(getpid());
  const long device_drops = ReceiveBufferDrops(emulator);
  const Run run = RunCli(args, cpu);
  write.emulator_cpu = ProcessCpuSeconds(emulator) - emulator_before;
  write.tool_drops = ReceiveBufferDrops(getpid()) - tool_drops;
  write.device_drops = ReceiveBufferDrops(emulator) - device_drops;
  write.wall = run.seconds;
  write.cli_cpu = run.cpu;
  const nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
  if (!document.is_object()) return write;
  if (devices == 1) {
    write.slowest = document.value("seconds", 0.0);
    write.blocks = document.value("blocks", 0L);
    write.ok = run.status == 0;
    return write;
  }
  for (const auto& device : document["devices"]) {
    write.slowest = std::max(write.slowest, device.value("seconds", 0.0));
    write.blocks += device.value("blocks", 0L);
  }
  write.ok = run.status == 0 && document["summary"].value("ok", 0) == devices;
  return write;
}

// CPU time of a search that finds `devices` devices: what every write-files spends before its first block.
double SearchCpu(int devices, const cpu_set_t& cpu) {
  return RunCli({"--json", "search", "--expect", std::to_string(devices), "--wait", "10"}, cpu).cpu;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines as they come, also into a file: a profiler started beside the run follows them.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!testsupport::InPrivateNetworkNamespace()) {
    std::fprintf(stderr, "run me through tests/harness/in-netns: I broadcast\n");
    return 2;
  }
  std::string cli_cpus = "1";
  std::string emulator_cpus = "2-5";
  int rounds = 3;
  std::vector<int> sizes{1, 16, 64, 128, 200, 256};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--cli-cpu=", 0) == 0) cli_cpus = arg.substr(10);
    if (arg.rfind("--emulator-cpus=", 0) == 0) emulator_cpus = arg.substr(16);
    if (arg.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(arg.c_str() + 9));
    if (arg.rfind("--devices=", 0) == 0) {
      sizes.clear();
      std::stringstream list(arg.substr(10));
      for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::max(1, std::atoi(n.c_str())));
    }
  }
  cpu_set_t cli_cpu, emulator_cpu;
  if (!ParseCpus(cli_cpus, &cli_cpu) || CPU_COUNT(&cli_cpu) != 1 || !ParseCpus(emulator_cpus, &emulator_cpu)) {
    std::fprintf(stderr, "--cli-cpu takes one CPU, --emulator-cpus a list such as 2-5\n");
    return 2;
  }
  if (std::find(sizes.begin(), sizes.end(), 1) == sizes.end()) sizes.insert(sizes.begin(), 1);
  const int most = *std::max_element(sizes.begin(), sizes.end());

  testsupport::TestNetwork network;
  if (!network.Up()) {
    std::fprintf(stderr, "test network: %s\n", network.error().c_str());
    return 1;
  }
  char pattern[] = "/tmp/torvexa-bench-many-XXXXXX";
  const std::string dir = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  const std::string page = dir + "/full.html";
  std::ofstream(page) << std::string(FULL_PAGE_BYTES, 'p');

  std::printf("write-files of a full image to N devices at once, each answering 3 ms late; the program on CPU %s, "
              "the emulator on %s; load %s\n",
              cli_cpus.c_str(), emulator_cpus.c_str(), LoadText().c_str());
  benchsupport::Emulator emulator(network.options().device_namespace,
                    {"--devices", std::to_string(most), "--password", PASSWORD, "--delay", "3"}, &emulator_cpu);
  if (!emulator.ready()) {
    std::fprintf(stderr, "the emulator did not start\n");
    return 1;
  }

  // The floor is measured on the program's CPU, by this thread, which otherwise only waits.
  const benchsupport::FloorFigures before = MeasureFloorOn(cli_cpu, network.ToolAddress(), "before the rounds");

  std::map<int, std::vector<Write>> writes;
  std::map<int, std::vector<double>> ratios;
  std::map<int, double> search_cpu;
  for (int n : sizes) search_cpu[n] = SearchCpu(n, cli_cpu);
  for (int round = 1; round <= rounds; ++round) {
    double alone = 0;
    for (int n : sizes) {
      const Write write = WriteAll(n, page, cli_cpu, emulator.pid());
      if (n == 1) alone = write.slowest;
      std::printf("  round %d, N = %3d: %s, %ld blocks, slowest write %.2f s (%.2fx one device), wall %.2f s; "
                  "program CPU %.2f s, emulator CPU %.2f s; datagrams lost to full receive buffers: %ld of the "
                  "program's, %ld of the emulator's; load %s\n",
                  round, n, write.ok ? "all ok" : "NOT ALL OK", write.blocks, write.slowest,
                  alone > 0 ? write.slowest / alone : 0, write.wall, write.cli_cpu, write.emulator_cpu,
                  write.tool_drops, write.device_drops, LoadText().c_str());
      if (!write.ok || write.blocks == 0) continue;
      writes[n].push_back(write);
      if (alone > 0) ratios[n].push_back(write.slowest / alone);
    }
  }

  const benchsupport::FloorFigures after = MeasureFloorOn(cli_cpu, network.ToolAddress(), "after the rounds");
  const double floor_us = (before.floor.total() + after.floor.total()) / 2;
  const double alone_us = (before.alone_us + after.alone_us) / 2;

  std::printf("\n  medians of %d rounds; floor %.2f us, one device's stop-and-wait %.2f us; search CPU (subtracted) "
              "per N: ",
              rounds, floor_us, alone_us);
  for (int n : sizes) std::printf("%d: %.0f ms  ", n, search_cpu[n] * 1e3);
  std::printf("\n  %5s %8s %10s %10s %12s %12s %10s %10s %12s %10s\n", "N", "time", "vs N=1", "blocks/s",
              "CLI us/blk", "net us/blk", "x floor", "x alone", "emu us/blk", "CLI core");
  for (int n : sizes) {
    const std::vector<Write>& runs = writes[n];
    if (runs.empty()) {
      std::printf("  %5d  no complete run\n", n);
      continue;
    }
    std::vector<double> times, rates, cpu, net, emu, use;
    for (const Write& w : runs) {
      times.push_back(w.slowest);
      rates.push_back(w.blocks / w.slowest);
      cpu.push_back(w.cli_cpu * 1e6 / w.blocks);
      net.push_back((w.cli_cpu - search_cpu[n]) * 1e6 / w.blocks);
      emu.push_back(w.emulator_cpu * 1e6 / w.blocks);
      use.push_back(100 * w.cli_cpu / w.wall);
    }
    std::printf("  %5d %7.2fs %9.2fx %10.0f %12.2f %12.2f %9.2fx %9.2fx %12.2f %9.0f%%\n", n, Median(times),
                Median(ratios[n]), Median(rates), Median(cpu), Median(net), Median(net) / floor_us,
                Median(net) / alone_us, Median(emu), Median(use));
  }
  std::printf("  targets: N = %d in <= 1.25x the time of one device; CPU per block <= 2x the floor; load %s\n", most,
              LoadText().c_str());
  std::remove(page.c_str());
  rmdir(dir.c_str());
  return 0;
}
