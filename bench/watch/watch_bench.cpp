// SPDX-License-Identifier: GPL-3.0-or-later
// Figures of the watcher, printed, never asserted:
//   scrape   the metrics text of 1 000 devices: time to make it, bytes, and a whole HTTP scrape
//            from the metrics server over the loopback (connect, request, the text made, reply, close)
//   hour     3 600 search rounds of 256 devices on a simulated clock, as `watch` handles them (the
//            tracker fed with every answer, the metrics text made after every round as for --textfile), with devices
//            going silent, coming back and being renamed now and then: CPU per round, and the
//            memory in use after the first minute, at half an hour and at the end
// Usage: tests/harness/in-netns build-rel/bench/watch/bench_watch [scrape] [hour]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "cli/metrics_server.h"
#include "fleet/device_tracker.h"
#include "fleet/metrics_text.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t SECOND = 1000000;

DeviceSighting Device(int k, const std::string& alias_suffix = "") {
  char mac[18];
  std::snprintf(mac, sizeof mac, "02:77:00:00:%02x:%02x", (k >> 8) & 0xff, k & 0xff);
  char ip[16];
  std::snprintf(ip, sizeof ip, "10.77.%d.%d", (k + 2) / 250, (k + 2) % 250 + 1);
  return DeviceSighting{mac, ip, "读卡器-" + std::to_string(k) + alias_suffix, "2.3", "eth1"};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Resident memory in KiB, from the kernel's own count.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One whole scrape: connect, GET, read to the end. Returns the bytes read.
std::size_t Scrape(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return 0;
  }
  const char request[] = "GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) {
    close(fd);
    return 0;
  }
  std::size_t total = 0;
  char buffer[65536];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::size_t>(n);
  close(fd);
  return total;
}

void ScrapeFigures() {
  DeviceTracker tracker;
  tracker.RoundLeft(0);
  for (int k = 0; k < 1000; ++k) tracker.Answered(Device(k), 1000 + k);
  tracker.RoundLeft(SECOND);
  std::vector<double> made;
  std::string text;
  for (int i = 0; i < 200; ++i) {
    const Clock::time_point start = Clock::now();
    text = MetricsText(tracker, 1700000000 * SECOND);
    made.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("scrape: 1000 devices, metrics text %zu bytes (%.0f bytes per device), made in %.3f ms (median of 200)\n",
              text.size(), static_cast<double>(text.size()) / 1000, Median(made));

  MetricsServer server;
  ListenAddress listen;
  listen.address = "127.0.0.1";
  std::string error;
  // Each scrape makes the text anew, as watch's server does.
  if (!server.Start(listen, MetricsServerLimits{}, [&] { return MetricsText(tracker, 1700000000 * SECOND); }, &error)) {
    std::printf("scrape: no server: %s\n", error.c_str());
    return;
  }
  std::vector<double> scraped;
  std::size_t bytes = 0;
  for (int i = 0; i < 200; ++i) {
    const Clock::time_point start = Clock::now();
    bytes = Scrape(server.port());
    scraped.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("scrape: over HTTP from the metrics server, %zu bytes with the head, %.3f ms per scrape (median of "
              "200, min %.3f, max %.3f)\n",
              bytes, Median(scraped), *std::min_element(scraped.begin(), scraped.end()),
              *std::max_element(scraped.begin(), scraped.end()));
}

void HourFigures() {
  constexpr int DEVICES = 256;
  constexpr int ROUNDS = 3600;
  DeviceTracker tracker;
  std::size_t events = 0;
  std::size_t text_bytes = 0;
  long rss_minute = 0;
  long rss_half = 0;
  const double cpu_start = ProcessCpuSeconds();
  double cpu_after_minute = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::int64_t left = round * SECOND;
    tracker.RoundLeft(left);
    for (int k = 0; k < DEVICES; ++k) {
      // Every ten minutes a different device is away for ten rounds; every quarter hour one is renamed.
      const int away = (round / 600) % DEVICES;
      if (k == away && round % 600 < 10) continue;
      const std::string suffix = k == (round / 900) % DEVICES ? "-" + std::to_string(round / 900) : "";
      tracker.Answered(Device(k, suffix), left + 2000 + k * 20);
    }
    events += tracker.TakeEvents().size();
    text_bytes = MetricsText(tracker, 1700000000 * SECOND).size();
    if (round == 59) {
      rss_minute = ResidentKiB();
      cpu_after_minute = ProcessCpuSeconds();
    }
    if (round == ROUNDS / 2) rss_half = ResidentKiB();
  }
  const double cpu = ProcessCpuSeconds() - cpu_start;
  const double cpu_steady = ProcessCpuSeconds() - cpu_after_minute;
  std::printf("hour: %d rounds of %d devices, %zu events, metrics text %zu bytes\n", ROUNDS, DEVICES, events, text_bytes);
  std::printf("hour: CPU %.3f s in all, %.1f us per round (%.1f us after the first minute), %.3f%% of one core at "
              "one round a second\n",
              cpu, cpu / ROUNDS * 1e6, cpu_steady / (ROUNDS - 60) * 1e6, cpu / ROUNDS * 100);
  std::printf("hour: resident memory %ld KiB after a minute, %ld KiB at half an hour, %ld KiB at the end\n", rss_minute,
              rss_half, ResidentKiB());
}

}  // namespace

int main(int argc, char** argv) {
  bool scrape = argc < 2;
  bool hour = argc < 2;
  for (int i = 1; i < argc; ++i) {
    scrape = scrape || std::strcmp(argv[i], "scrape") == 0;
    hour = hour || std::strcmp(argv[i], "hour") == 0;
  }
  if (scrape) ScrapeFigures();
  if (hour) HourFigures();
  return 0;
}
