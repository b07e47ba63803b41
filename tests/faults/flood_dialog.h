// The engine test dialog plus a way to know that every message posted before a point has been handled,
// and the flood run shared by the flood test and the flood benchmark.
#pragma once

#include <algorithm>
#include <string>

#include "device/device_record.h"
#include "tests/engine/engine_fixture.h"
#include "tests/faults/hostile_peer.h"

namespace faults {

constexpr std::int32_t WM_FLOOD_MARK = 0x7F00;  // no handler of the engine knows it

class FloodDialog : public engine_test::EngineDialog {
 public:
  std::int64_t WindowProc(std::int32_t message, std::uint64_t wParam, std::uint64_t lParam) override {
    if (message == WM_FLOOD_MARK) {
      marks_handled = wParam;
      return 0;
    }
    return EngineDialog::WindowProc(message, wParam, lParam);
  }
  // Posts a mark behind everything the receiver thread has posted so far and waits until the GUI
  // thread reached it, that is until the backlog of that moment is handled.
  bool WaitForBacklog(int timeout_ms) {
    const std::uint64_t mark = ++marks_posted;
    PostMessage(WM_FLOOD_MARK, mark, 0);
    return engine_test::WaitFor([&] { return marks_handled >= mark; }, timeout_ms);
  }
  std::uint64_t marks_posted = 0;
  std::uint64_t marks_handled = 0;
};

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

// GUI thread, inside the dialog's run: floods the tool's port from the devices' namespace at `rate`
// datagrams per second for `seconds`, measuring the GUI thread's delay and the resident set meanwhile,
// then waits for the GUI thread to catch up.
inline FloodFigures RunFlood(FloodDialog& d, DeviceSidePeer& peer, int rate, double seconds, const FloodMix& mix = {}) {
  FloodFigures figures;
  const auto datagrams = BuildFloodDatagrams(mix, 50000);
  figures.rss_before_kib = ResidentKiB();
  const long drops_before = UdpReceiveBufferErrors();
  GuiProbe probe(10);
  FloodSender sender(peer, datagrams, rate, seconds);
  sender.Start();
  engine_test::WaitFor([&] { return sender.done(); }, static_cast<int>(seconds * 1000) + 60000);
  sender.Join();
  const gint64 flood_end = g_get_monotonic_time();
  figures.drained = d.WaitForBacklog(120000);
  figures.drain_ms = (g_get_monotonic_time() - flood_end) / 1000.0;
  figures.seconds = sender.elapsed_seconds();
  figures.sent = sender.sent();
  figures.send_failures = sender.failed();
  figures.kernel_drops = UdpReceiveBufferErrors() - drops_before;
  figures.max_delay_ms = probe.MaxDelayMs();
  figures.p99_delay_ms = probe.PercentileDelayMs(99);
  figures.median_delay_ms = probe.PercentileDelayMs(50);
  figures.peak_rss_kib = probe.peak_rss_kib();
  figures.rss_after_kib = ResidentKiB();
  figures.peak_rss_kib = std::max(figures.peak_rss_kib, figures.rss_after_kib);
  figures.rows = d.Rows();
  return figures;
}

}  // namespace faults
