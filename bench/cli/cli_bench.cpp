// SPDX-License-Identifier: GPL-3.0-or-later
// Run (only this way: the datagrams go over a private test network that in-netns makes):
//
//   tests/harness/in-netns build-rel/bench/cli/bench_cli
//
// torvexa-cli against the device emulator over the veth pair of the test network, the program run
// as a user runs it (a process per command, its time taken from fork to exit).
//
// (a) search: 250 devices answer. Once all at the same moment (a burst into one socket), once
//     spread over 50 ms as real devices answer. How many the search lists, and how long it takes
//     with --expect 250.
// (b) apply: a 50-row plan (alias and port of 50 devices, each written and read back, no address
//     change). It needs 151 round trips: one search that all answer, then per row a read, a write
//     and a read-back. The bound is 151 times the round trip of a ping-pong of sealed reads with the
//     same emulator over the same link, measured just before and after each run (the machine is
//     shared). Printed: wall time, time per row, and the bound as a share of the wall time; also
//     the time the program reports for itself (from its start to its summary, process start-up not
//     counted).
// (c) write-files: the program's own image (page and message table) and a full image, blocks per
//     second against a ping-pong of sealed block writes with the same emulator, one in flight:
//     stop-and-wait cannot beat it.
// Many devices at once, each device answering 3 ms late (--delay 3), as a device busy writing flash
// on a loaded LAN would:
// (d) apply of 100 rows (alias and port written and read back) with --jobs 1 and --jobs 16, runs
//     interleaved: the speed-up, from fork to exit and in the program's own time.
// (e) write-files of a full image (340 000-byte page, 1363 blocks) to 16 devices at once against
//     one device alone, interleaved: the ratio of the times, from fork to exit and of the writes.
// (f) reboot of a device that is down for 2 s (--reboot-ms 2000): the time the program reports
//     against 2 s and against the time the emulator logs.
// (g) the store's share of (d) at --jobs 16: the same apply with the store (one store for every round,
//     growing as a site's does) against --no-store, runs interleaved: the ratio of the times, from fork
//     to exit and in the program's own time (target <= 1.05x), and what the store holds per row.
// The emulator runs without a log or state files here (but for (f), which reads its log), so neither
// side pays for writing them. Every run keeps its store in the benchmark's scratch folder.
//
// Arguments choose sections: search, apply, files, fleet-apply, fleet-files, reboot, store-apply
// (default all).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "net/packet.h"
#include "net/seal.h"
#include "bench/quiet_emulator.h"
#include "tests/support/test_network.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* PASSWORD = "pw";
const std::uint8_t MAC0[6] = {0x02, 0x77, 0x00, 0x00, 0x00, 0x01};
const std::uint8_t TOKEN0[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf0};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using benchsupport::Emulator;

struct Run {
  int status = -1;
  double seconds = 0;
  std::string out;
};

// The program, from fork to exit.
Run RunCli(const std::vector<std::string>& args) {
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
  waitpid(pid, &status, 0);
  run.seconds = SecondsSince(start);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// One request in flight to device 0, sent and received the way the engine does (broadcast from a
// socket on the tool's address, replies on the any-address socket), for `seconds`. Returns the
// mean round trip in seconds, 0 when nothing came back.
double PingPong(const std::string& tool_address, bool block_writes, double seconds) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, tool_address.c_str(), &local.sin_addr);
  std::int32_t fds[MAX_INTERFACES];
  std::fill(std::begin(fds), std::end(fds), -1);
  fds[0] = OpenHostSocket(&local);
  const int any = OpenAnySocket();
  PasswordBuffer password;
  password.Store(PASSWORD, std::strlen(PASSWORD));
  std::uint8_t product_id[PRODUCT_ID_SIZE] = {};
  std::uint8_t data[NET_PAYLOAD_SIZE];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint16_t expected = block_writes ? REPLY_WRITE_BLOCK : REPLY_READ_CONFIG;
  long round_trips = 0;
  const Clock::time_point start = Clock::now();
  std::uint8_t buffer[2048];
  while (SecondsSince(start) < seconds) {
    NetPacket packet;
    if (block_writes) {
      BuildWriteBlock(&packet, 40, data);
    } else {
      BuildReadConfig(&packet);
    }
    SetPacketTarget(&packet, MAC0, TOKEN0);
    if (SendToDevice(fds, 0, product_id, &password, &packet) < 0) break;
    bool answered = false;
    while (!answered) {
      pollfd watch{any, POLLIN, 0};
      if (poll(&watch, 1, 500) <= 0) break;
      const ssize_t n = recv(any, buffer, sizeof buffer, 0);
      answered = n >= static_cast<ssize_t>(NET_PACKET_SIZE) &&
                 PacketCmd(*reinterpret_cast<const NetPacket*>(buffer)) == expected;
    }
    if (answered) ++round_trips;
  }
  const double elapsed = SecondsSince(start);
  close(fds[0]);
  close(any);
  return round_trips > 0 ? elapsed / static_cast<double>(round_trips) : 0;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Mac(int device) {
  char text[18];
  std::snprintf(text, sizeof text, "02:77:00:00:00:%02X", 1 + device);
  return text;
}

void SearchBench(testsupport::TestNetwork& network) {
  std::printf("(a) search, 250 emulated devices\n");
  for (const char* spread : {"0", "50"}) {
    Emulator emulator(network.options().device_namespace, {"--devices", "250", "--spread", spread});
    if (!emulator.ready()) {
      std::printf("  emulator did not start\n");
      return;
    }
    std::printf("  replies %s:\n", std::strcmp(spread, "0") == 0 ? "all at once" : "spread over 50 ms");
    for (int run = 1; run <= 3; ++run) {
      const Run expect = RunCli({"--json", "search", "--expect", "250", "--wait", "10"});
      const Run plain = RunCli({"--json", "search"});
      const auto listed = [](const Run& r) {
        const nlohmann::json list = nlohmann::json::parse(r.out, nullptr, false);
        return list.is_array() ? static_cast<int>(list.size()) : -1;
      };
      std::printf("    run %d: --expect 250: %d listed in %.3f s (exit %d); plain search (2 s): %d listed\n", run,
                  listed(expect), expect.seconds, expect.status, listed(plain));
    }
  }
}

// A plan of `rows` rows that gives each device an alias and a port of this run.
std::string PlanFile(const std::string& dir, int rows, int run) {
  const std::string plan = dir + "/plan.csv";
  std::ofstream out(plan);
  out << "mac,alias,port\n";
  for (int row = 0; row < rows; ++row) out << Mac(row) << ",row " << row << " run " << run << "," << 8000 + run << "\n";
  return plan;
}

void ApplyBench(testsupport::TestNetwork& network, const std::string& dir) {
  constexpr int ROWS = 50;
  constexpr int ROUND_TRIPS = 1 + 3 * ROWS;
  std::printf("(b) apply, %d rows (alias and port written and read back), %d emulated devices\n", ROWS, ROWS);
  Emulator emulator(network.options().device_namespace, {"--devices", std::to_string(ROWS), "--password", PASSWORD});
  if (!emulator.ready()) {
    std::printf("  emulator did not start\n");
    return;
  }
  std::vector<double> shares, own_shares, walls;
  for (int run = 1; run <= 7; ++run) {
    const std::string plan = PlanFile(dir, ROWS, run);
    const double before = PingPong(network.ToolAddress(), false, 0.5);
    const Run applied = RunCli({"--json", "apply", plan});
    const double after = PingPong(network.ToolAddress(), false, 0.5);
    const double round_trip = (before + after) / 2;
    const nlohmann::json document = nlohmann::json::parse(applied.out, nullptr, false);
    const double own = document.is_object() ? document["summary"]["seconds"].get<double>() : 0;
    const int ok = document.is_object() ? document["summary"]["ok"].get<int>() : -1;
    const double bound = ROUND_TRIPS * round_trip;
    std::printf("  run %d: %d/%d rows ok, exit %d; wall %.1f ms (%.2f ms per row); ping-pong %.1f us, "
                "bound %.1f ms = %.0f%% of the wall time; the program's own time %.1f ms (bound %.0f%% of it)\n",
                run, ok, ROWS, applied.status, applied.seconds * 1e3, applied.seconds * 1e3 / ROWS, round_trip * 1e6,
                bound * 1e3, 100 * bound / applied.seconds, own * 1e3, own > 0 ? 100 * bound / own : 0.0);
    walls.push_back(applied.seconds);
    shares.push_back(bound / applied.seconds);
    if (own > 0) own_shares.push_back(bound / own);
  }
  std::printf("  median of the runs: wall %.1f ms (%.2f ms per row); bound %.0f%% of the wall time, %.0f%% of the "
              "program's own time\n",
              Median(walls) * 1e3, Median(walls) * 1e3 / ROWS, 100 * Median(shares), 100 * Median(own_shares));
}

void WriteFilesBench(testsupport::TestNetwork& network, const std::string& dir) {
  std::printf("(c) write-files to one emulated device, one block in flight\n");
  Emulator emulator(network.options().device_namespace, {"--password", PASSWORD});
  if (!emulator.ready()) {
    std::printf("  emulator did not start\n");
    return;
  }
  const std::string full_page = dir + "/full.html";
  std::ofstream(full_page) << std::string(340000, 'p');
  const struct {
    const char* name;
    std::vector<std::string> args;
    int runs;
  } images[] = {{"the program's image", {"--json", "write-files", Mac(0)}, 7},
                {"a full image (340 000-byte page)", {"--json", "write-files", Mac(0), "--page", full_page}, 3}};
  for (const auto& image : images) {
    std::printf("  %s:\n", image.name);
    std::vector<double> rates, shares;
    for (int run = 1; run <= image.runs; ++run) {
      const double before = PingPong(network.ToolAddress(), true, 0.5);
      const Run written = RunCli(image.args);
      const double after = PingPong(network.ToolAddress(), true, 0.5);
      const nlohmann::json document = nlohmann::json::parse(written.out, nullptr, false);
      if (!document.is_object()) {
        std::printf("    run %d: exit %d, no result\n", run, written.status);
        continue;
      }
      const int blocks = document["blocks"].get<int>();
      const double seconds = document["seconds"].get<double>();
      const double bound = 2 / (before + after);
      std::printf("    run %d: %d blocks in %.2f ms = %.0f blocks/s; ping-pong %.0f round trips/s; %.0f%% of the "
                  "bound (wall %.1f ms with start-up and search)\n",
                  run, blocks, seconds * 1e3, blocks / seconds, bound, 100 * blocks / seconds / bound,
                  written.seconds * 1e3);
      rates.push_back(blocks / seconds);
      shares.push_back(blocks / seconds / bound);
    }
    std::printf("    median: %.0f blocks/s, %.0f%% of the ping-pong bound\n", Median(rates), 100 * Median(shares));
  }
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

void FleetApplyBench(testsupport::TestNetwork& network, const std::string& dir) {
  constexpr int ROWS = 100;
  std::printf("(d) apply, %d rows (alias and port written and read back), %d devices answering 3 ms late\n", ROWS, ROWS);
  Emulator emulator(network.options().device_namespace,
                    {"--devices", std::to_string(ROWS), "--password", PASSWORD, "--delay", "3"});
  if (!emulator.ready()) {
    std::printf("  emulator did not start\n");
    return;
  }
  std::vector<double> walls[2], owns[2], wall_ratios, own_ratios;
  const char* jobs[2] = {"1", "16"};
  int run_number = 0;
  for (int round = 1; round <= 4; ++round) {
    double wall[2] = {0, 0}, own[2] = {0, 0};
    for (int j = 0; j < 2; ++j) {
      const Run applied = RunCli({"--json", "apply", PlanFile(dir, ROWS, ++run_number), "--jobs", jobs[j]});
      const nlohmann::json document = nlohmann::json::parse(applied.out, nullptr, false);
      const int ok = document.is_object() ? document["summary"]["ok"].get<int>() : -1;
      wall[j] = applied.seconds;
      own[j] = document.is_object() ? document["summary"]["seconds"].get<double>() : 0;
      std::printf("  round %d, --jobs %-2s: %d/%d rows ok, exit %d; wall %.0f ms, the program's own time %.0f ms\n",
                  round, jobs[j], ok, ROWS, applied.status, wall[j] * 1e3, own[j] * 1e3);
      walls[j].push_back(wall[j]);
      owns[j].push_back(own[j]);
    }
    wall_ratios.push_back(Ratio(wall[0], wall[1]));
    own_ratios.push_back(Ratio(own[0], own[1]));
    std::printf("  round %d: speed-up %.1fx wall, %.1fx own time\n", round, wall_ratios.back(), own_ratios.back());
  }
  std::printf("  medians: --jobs 1 %.0f ms wall (%.0f own), --jobs 16 %.0f ms wall (%.0f own); speed-up %.1fx wall, "
              "%.1fx own time (target >= 12x)\n",
              Median(walls[0]) * 1e3, Median(owns[0]) * 1e3, Median(walls[1]) * 1e3, Median(owns[1]) * 1e3,
              Median(wall_ratios), Median(own_ratios));
}

void StoreApplyBench(testsupport::TestNetwork& network, const std::string& dir) {
  constexpr int ROWS = 100;
  constexpr int ROUNDS = 15;
  std::printf("(g) apply, %d rows at --jobs 16 (alias and port written and read back), devices answering 3 ms late: "
              "the store against --no-store\n", ROWS);
  Emulator emulator(network.options().device_namespace,
                    {"--devices", std::to_string(ROWS), "--password", PASSWORD, "--delay", "3"});
  if (!emulator.ready()) {
    std::printf("  emulator did not start\n");
    return;
  }
  const std::string store = dir + "/store-apply.db";
  std::vector<double> wall_ratios, own_ratios, walls[2], owns[2], wall_costs, own_costs;
  int run_number = 0;
  for (int round = 1; round <= ROUNDS; ++round) {
    double wall[2] = {0, 0}, own[2] = {0, 0};
    // Which goes first alternates: neither side always finds the machine warmer.
    for (int k = 0; k < 2; ++k) {
      const int with_store = (round + k) % 2;
      std::vector<std::string> args{"--json"};
      if (with_store == 1) {
        args.insert(args.end(), {"--store", store});
      } else {
        args.push_back("--no-store");
      }
      args.insert(args.end(), {"apply", PlanFile(dir, ROWS, ++run_number), "--jobs", "16"});
      const Run applied = RunCli(args);
      const nlohmann::json document = nlohmann::json::parse(applied.out, nullptr, false);
      const int ok = document.is_object() ? document["summary"]["ok"].get<int>() : -1;
      wall[with_store] = applied.seconds;
      own[with_store] = document.is_object() ? document["summary"]["seconds"].get<double>() : 0;
      std::printf("  round %d, %-10s: %d/%d rows ok, exit %d; wall %.1f ms, the program's own time %.1f ms\n", round,
                  with_store == 1 ? "the store" : "--no-store", ok, ROWS, applied.status, wall[with_store] * 1e3,
                  own[with_store] * 1e3);
    }
    // The first round makes the store: it is said, not counted.
    if (round == 1) continue;
    for (int side = 0; side < 2; ++side) {
      walls[side].push_back(wall[side]);
      owns[side].push_back(own[side]);
    }
    wall_ratios.push_back(Ratio(wall[1], wall[0]));
    own_ratios.push_back(Ratio(own[1], own[0]));
    wall_costs.push_back(wall[1] - wall[0]);
    own_costs.push_back(own[1] - own[0]);
    std::printf("  round %d: the store %.3fx wall, %.3fx own time\n", round, wall_ratios.back(), own_ratios.back());
  }
  struct stat file {};
  const long bytes = stat(store.c_str(), &file) == 0 ? static_cast<long>(file.st_size) : -1;
  std::printf("  medians of rounds 2-%d: --no-store %.1f ms wall (%.1f own), the store %.1f ms wall (%.1f own); the store "
              "%.3fx wall, %.3fx own time (target <= 1.05x), it costs %+.2f ms wall, %+.2f ms own time (the store's opening "
              "and closing are outside the own time); the store's file %ld bytes after %d rows in %d runs\n",
              ROUNDS, Median(walls[0]) * 1e3, Median(owns[0]) * 1e3, Median(walls[1]) * 1e3, Median(owns[1]) * 1e3,
              Median(wall_ratios), Median(own_ratios), Median(wall_costs) * 1e3, Median(own_costs) * 1e3, bytes,
              ROWS * ROUNDS, ROUNDS);
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((store + suffix).c_str());
}

void FleetFilesBench(testsupport::TestNetwork& network, const std::string& dir) {
  constexpr int DEVICES = 16;
  std::printf("(e) write-files, a full image (340 000-byte page), %d devices at once against one alone, each "
              "answering 3 ms late\n", DEVICES);
  Emulator emulator(network.options().device_namespace,
                    {"--devices", std::to_string(DEVICES), "--password", PASSWORD, "--delay", "3"});
  if (!emulator.ready()) {
    std::printf("  emulator did not start\n");
    return;
  }
  const std::string full_page = dir + "/full.html";
  std::ofstream(full_page) << std::string(340000, 'p');
  std::vector<std::string> all{"--json", "write-files"};
  for (int device = 0; device < DEVICES; ++device) all.push_back(Mac(device));
  all.insert(all.end(), {"--jobs", std::to_string(DEVICES), "--page", full_page});
  std::vector<double> wall_ratios, write_ratios;
  for (int round = 1; round <= 3; ++round) {
    const Run one = RunCli({"--json", "write-files", Mac(0), "--page", full_page});
    const Run many = RunCli(all);
    const nlohmann::json single = nlohmann::json::parse(one.out, nullptr, false);
    const nlohmann::json several = nlohmann::json::parse(many.out, nullptr, false);
    if (!single.is_object() || !several.is_object()) {
      std::printf("  round %d: exit %d and %d, no result\n", round, one.status, many.status);
      continue;
    }
    const double one_write = single["seconds"].get<double>();
    double slowest = 0;
    long blocks = 0;
    for (const auto& device : several["devices"]) {
      slowest = std::max(slowest, device["seconds"].get<double>());
      blocks += device["blocks"].get<long>();
    }
    wall_ratios.push_back(Ratio(many.seconds, one.seconds));
    write_ratios.push_back(Ratio(slowest, one_write));
    std::printf("  round %d: one device %d blocks, write %.2f s (%.0f blocks/s), wall %.2f s; %d devices %d/%d ok, "
                "%ld blocks, slowest write %.2f s (%.0f blocks/s in all), wall %.2f s; ratio %.2fx wall, %.2fx write\n",
                round, single["blocks"].get<int>(), one_write, single["blocks"].get<int>() / one_write, one.seconds,
                DEVICES, several["summary"]["ok"].get<int>(), DEVICES, blocks, slowest, blocks / slowest, many.seconds,
                wall_ratios.back(), write_ratios.back());
  }
  std::printf("  medians: %.2fx wall, %.2fx write (target <= 1.25x)\n", Median(wall_ratios), Median(write_ratios));
}

void RebootBench(testsupport::TestNetwork& network, const std::string& dir) {
  std::printf("(f) reboot, the device down for 2 s (--reboot-ms 2000)\n");
  const std::string log = dir + "/devices.jsonl";
  std::remove(log.c_str());
  Emulator emulator(network.options().device_namespace,
                    {"--password", PASSWORD, "--delay", "3", "--reboot-ms", "2000", "--log", log});
  if (!emulator.ready()) {
    std::printf("  emulator did not start\n");
    return;
  }
  std::vector<double> reported, lags;
  for (int run = 1; run <= 5; ++run) {
    const Run rebooted = RunCli({"--json", "reboot", Mac(0)});
    const nlohmann::json document = nlohmann::json::parse(rebooted.out, nullptr, false);
    // The emulator's own count of how long it was down, from its last "up" line.
    double down = 0;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("event", "") == "up") down = entry["down_ms"].get<double>() / 1e3;
    }
    if (!document.is_object() || !document.contains("gone_seconds")) {
      std::printf("  run %d: exit %d, no time reported\n", run, rebooted.status);
      continue;
    }
    const double gone = document["gone_seconds"].get<double>();
    reported.push_back(gone);
    lags.push_back(gone - down);
    std::printf("  run %d: reported %.3f s = %.2fx 2 s, %+.0f ms from 2 s; the emulator logged %.3f s down "
                "(reported %+.0f ms); wall %.2f s\n",
                run, gone, gone / 2.0, (gone - 2.0) * 1e3, down, (gone - down) * 1e3, rebooted.seconds);
  }
  std::printf("  median reported %.3f s (%.2fx 2 s; target within 1 s of it), %+.0f ms from the emulator's count\n",
              Median(reported), Median(reported) / 2.0, Median(lags) * 1e3);
  std::remove(log.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (!testsupport::InPrivateNetworkNamespace()) {
    std::fprintf(stderr, "run me through tests/harness/in-netns: I broadcast\n");
    return 2;
  }
  testsupport::TestNetwork network;
  if (!network.Up()) {
    std::fprintf(stderr, "test network: %s\n", network.error().c_str());
    return 1;
  }
  char pattern[] = "/tmp/torvexa-bench-cli-XXXXXX";
  const std::string dir = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  // The runs that name no store keep theirs here, not in the home folder.
  setenv("TORVEXA_STORE", (dir + "/fleet.db").c_str(), 1);
  const auto chosen = [&](const char* section) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], section) == 0) return true;
    }
    return false;
  };
  if (chosen("search")) SearchBench(network);
  if (chosen("apply")) ApplyBench(network, dir);
  if (chosen("files")) WriteFilesBench(network, dir);
  if (chosen("fleet-apply")) FleetApplyBench(network, dir);
  if (chosen("fleet-files")) FleetFilesBench(network, dir);
  if (chosen("reboot")) RebootBench(network, dir);
  if (chosen("store-apply")) StoreApplyBench(network, dir);
  std::remove((dir + "/plan.csv").c_str());
  std::remove((dir + "/full.html").c_str());
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((dir + "/fleet.db" + suffix).c_str());
  rmdir(dir.c_str());
  return 0;
}
