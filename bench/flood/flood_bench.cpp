// SPDX-License-Identifier: GPL-3.0-or-later
// Run (only this way: the flood goes over a private test network that in-netns makes, the window to an
// Xvfb of its own):
//
//   tests/harness/in-netns tests/harness/with-xvfb build/bench/flood/bench_flood
//
// The receiver under a flood on the tool's port from the devices' side of the test network: 100 000
// datagrams per second for 5 seconds, a mix of garbage of any length up to 2048 bytes, replies with bad
// tags, refusals and search replies from 4096 devices, into the real engine under a real window. Prints
// how late the GUI thread's 10 ms timer ran (the delay the user would feel), the rate the sender reached,
// the datagrams the kernel dropped for a full socket buffer, the resident memory before, at its peak and
// after, and how long the GUI thread needed after the flood to handle what was still queued, beside the
// figures of the engine that posted one window message per datagram.
// --flood_rate=N and --flood_seconds=S change the flood.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/window/engine_dialog.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/test_network.h"

namespace {

int flood_rate = 100000;
double flood_seconds = 5.0;

// Measured with the engine that posted a window message for every datagram (100 000/s for 5 s).
constexpr double kBeforeP99Ms = 348;
constexpr double kBeforeMaxMs = 512;

struct FloodFigures {
  double seconds = 0;
  std::uint64_t sent = 0;
  std::uint64_t send_failures = 0;
  long kernel_drops = 0;  // datagrams the tool's sockets had no room for
  double max_delay_ms = 0;
  double p99_delay_ms = 0;
  double median_delay_ms = 0;
  long rss_before_kib = 0;
  long peak_rss_kib = 0;
  long rss_after_kib = 0;
  int rows = 0;
  double drain_ms = 0;  // from the end of the flood until the GUI thread had handled its backlog
  bool drained = false;
};

// GUI thread, inside the dialog's run: floods the tool's port from the devices' namespace, measuring the
// GUI thread's delay and the resident set meanwhile, then waits for the GUI thread to catch up.
FloodFigures RunFlood(window_test::EngineDialog& d, faults::DeviceSidePeer& peer) {
  FloodFigures figures;
  const auto datagrams = faults::BuildFloodDatagrams(faults::FloodMix{}, 50000);
  figures.rss_before_kib = faults::ResidentKiB();
  const long drops_before = faults::UdpReceiveBufferErrors();
  faults::GuiProbe probe(10);
  faults::FloodSender sender(peer, datagrams, flood_rate, flood_seconds);
  sender.Start();
  window_test::WaitFor([&] { return sender.done(); }, static_cast<int>(flood_seconds * 1000) + 60000);
  sender.Join();
  const gint64 flood_end = g_get_monotonic_time();
  // Caught up once nothing waits in the hand-off after the main loop had its turn.
  figures.drained = window_test::WaitFor([&] { return d.engine.QueuedItems() == 0; }, 120000);
  figures.drain_ms = (g_get_monotonic_time() - flood_end) / 1000.0;
  figures.seconds = sender.elapsed_seconds();
  figures.sent = sender.sent();
  figures.send_failures = sender.failed();
  figures.kernel_drops = faults::UdpReceiveBufferErrors() - drops_before;
  figures.max_delay_ms = probe.MaxDelayMs();
  figures.p99_delay_ms = probe.PercentileDelayMs(99);
  figures.median_delay_ms = probe.PercentileDelayMs(50);
  figures.peak_rss_kib = std::max(probe.peak_rss_kib(), faults::ResidentKiB());
  figures.rss_after_kib = faults::ResidentKiB();
  figures.rows = d.Rows();
  return figures;
}

void BM_Flood(benchmark::State& state) {
  FloodFigures f;
  for (auto _ : state) {
    testsupport::DeviceTestBed bed;
    if (!bed.Start({"--password", "secret"})) {
      state.SkipWithError(("test network: " + bed.error()).c_str());
      return;
    }
    faults::DeviceSidePeer peer("tvdev", bed.network().ToolAddress());
    if (!peer.ok()) {
      state.SkipWithError("no socket in the devices' namespace");
      return;
    }
    bool real_device_seen = false;
    window_test::EngineDialog dialog;
    dialog.Run([&](window_test::EngineDialog& d) {
      if (!window_test::WaitFor([&] { return d.Rows() == 1; }, 30000)) return;
      window_test::Drain(300);
      f = RunFlood(d, peer);
      d.OnRefresh();
      real_device_seen = window_test::WaitFor([&] { return d.RowOfMac("02:77:00:00:00:01") >= 0; }, 30000);
    }, static_cast<int>(flood_seconds * 1000) + 200000);
    if (!real_device_seen) state.SkipWithError("the real device was not listed after the flood");
  }
  state.counters["sent_per_s"] = f.sent / (f.seconds > 0 ? f.seconds : 1);
  state.counters["kernel_drops"] = static_cast<double>(f.kernel_drops);
  state.counters["gui_delay_max_ms"] = f.max_delay_ms;
  state.counters["gui_delay_p99_ms"] = f.p99_delay_ms;
  state.counters["gui_delay_p50_ms"] = f.median_delay_ms;
  state.counters["peak_rss_MiB"] = f.peak_rss_kib / 1024.0;
  state.counters["rss_growth_MiB"] = (f.peak_rss_kib - f.rss_before_kib) / 1024.0;
  state.counters["drain_ms"] = f.drain_ms;
  state.counters["rows"] = f.rows;
  std::printf(
      "flood: %.1f s, %llu datagrams sent (%.0f/s, %llu send failures), %ld dropped by the kernel for a full "
      "socket buffer\n"
      "GUI thread delay: max %.1f ms, 99th percentile %.1f ms, median %.1f ms; backlog handled %.0f ms after "
      "the flood%s\n"
      "resident memory: %.1f MiB before, %.1f MiB peak, %.1f MiB after (growth %.2f MiB, target <= 2); table "
      "rows %d\n"
      "GUI thread delay at the 99th percentile %.1f ms against %.0f ms before (target <= 50), max %.1f ms against "
      "%.0f ms before\n",
      f.seconds, static_cast<unsigned long long>(f.sent), f.sent / (f.seconds > 0 ? f.seconds : 1),
      static_cast<unsigned long long>(f.send_failures), f.kernel_drops, f.max_delay_ms, f.p99_delay_ms,
      f.median_delay_ms, f.drain_ms, f.drained ? "" : " (NOT caught up)", f.rss_before_kib / 1024.0,
      f.peak_rss_kib / 1024.0, f.rss_after_kib / 1024.0, (f.peak_rss_kib - f.rss_before_kib) / 1024.0, f.rows,
      f.p99_delay_ms, kBeforeP99Ms, f.max_delay_ms, kBeforeMaxMs);
}

}  // namespace

int main(int argc, char** argv) {
  if (!testsupport::InPrivateNetworkNamespace()) {
    std::fputs("refusing to run outside a private network namespace: use tests/harness/in-netns\n", stderr);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--flood_rate=", 13) == 0) flood_rate = std::atoi(argv[i] + 13);
    if (std::strncmp(argv[i], "--flood_seconds=", 16) == 0) flood_seconds = std::atof(argv[i] + 16);
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("no X display: run under tests/harness/with-xvfb\n", stderr);
    return 2;
  }
  benchmark::RegisterBenchmark("BM_Flood", BM_Flood)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
