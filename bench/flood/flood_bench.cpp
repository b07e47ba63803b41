// Run (only this way: the flood goes over a private test network that in-netns makes, the window to an
// Xvfb of its own):
//
//   tests/harness/in-netns tests/harness/with-xvfb build/bench/flood/bench_flood
//
// The receiver under a flood on the tool's port from the devices' side of the test network: 20 000
// datagrams per second for 10 seconds, a mix of garbage of any length up to 2048 bytes, replies with bad
// tags, refusals and search replies from 4096 devices, into the real engine under a real window. Prints
// how late the GUI thread's 10 ms timer ran (the delay the user would feel), the rate the sender reached,
// the datagrams the kernel dropped for a full socket buffer, the resident memory before, at its peak and
// after, and how long the GUI thread needed after the flood to handle what was still queued.
// --flood_rate=N and --flood_seconds=S change the flood.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/faults/flood_dialog.h"
#include "tests/support/test_network.h"

namespace {

int flood_rate = 20000;
double flood_seconds = 10.0;

void BM_Flood(benchmark::State& state) {
  faults::FloodFigures f;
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
    faults::FloodDialog dialog;
    dialog.Run([&](engine_test::EngineDialog& base) {
      auto& d = static_cast<faults::FloodDialog&>(base);
      if (!engine_test::WaitFor([&] { return d.Rows() == 1; }, 5000)) return;
      engine_test::Drain(300);
      f = faults::RunFlood(d, peer, flood_rate, flood_seconds);
      d.OnRefresh();
      real_device_seen = engine_test::WaitFor([&] { return d.RowOfMac(engine_test::DefaultMac(0)) >= 0; }, 5000);
    }, static_cast<int>(flood_seconds * 1000) + 200000);
    if (!real_device_seen) state.SkipWithError("the real device was not listed after the flood");
  }
  state.counters["sent_per_s"] = f.sent / (f.seconds > 0 ? f.seconds : 1);
  state.counters["kernel_drops"] = static_cast<double>(f.kernel_drops);
  state.counters["gui_delay_max_ms"] = f.max_delay_ms;
  state.counters["gui_delay_p99_ms"] = f.p99_delay_ms;
  state.counters["gui_delay_p50_ms"] = f.median_delay_ms;
  state.counters["peak_rss_MiB"] = f.peak_rss_kib / 1024.0;
  state.counters["rss_growth_MiB"] = (f.rss_after_kib - f.rss_before_kib) / 1024.0;
  state.counters["drain_ms"] = f.drain_ms;
  state.counters["rows"] = f.rows;
  std::printf(
      "flood: %.1f s, %llu datagrams sent (%.0f/s, %llu send failures), %ld dropped by the kernel for a full "
      "socket buffer\n"
      "GUI thread delay: max %.1f ms, 99th percentile %.1f ms, median %.1f ms; backlog handled %.0f ms after "
      "the flood%s\n"
      "resident memory: %.1f MiB before, %.1f MiB peak, %.1f MiB after; table rows %d\n",
      f.seconds, static_cast<unsigned long long>(f.sent), f.sent / (f.seconds > 0 ? f.seconds : 1),
      static_cast<unsigned long long>(f.send_failures), f.kernel_drops, f.max_delay_ms, f.p99_delay_ms,
      f.median_delay_ms, f.drain_ms, f.drained ? "" : " (NOT caught up)", f.rss_before_kib / 1024.0,
      f.peak_rss_kib / 1024.0, f.rss_after_kib / 1024.0, f.rows);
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
