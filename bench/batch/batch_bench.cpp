// SPDX-License-Identifier: GPL-3.0-or-later
// Run (only this way: the datagrams go over a private test network that in-netns makes, the window to
// an Xvfb of its own):
//
//   tests/harness/in-netns tests/harness/with-xvfb build-rel/bench/batch/bench_batch
//
// The batch window over the window's engine, against the device emulator on the veth pair of the test
// network, each device answering 3 ms late (--delay 3), as a device busy writing flash on a loaded LAN
// would. The emulator runs without a log or state files, so it pays for neither.
// (a) "写入文件" of a full image (a 340 000-byte page and the message table: 1363 blocks, as bench/cli
//     writes) to 16 devices at once ("同时操作" 16) against one device alone, rounds interleaved: the
//     time from "开始" to the summary line (every device read, checked, then written), and its ratio.
//     The command line's figure for the same writes is 1.06x.
// (b) During (a)'s 16-device runs, during batches of 100 devices (the program's own image, 41
//     blocks, 16 at once, five times), and of 300 devices (the same, three times each: the list as
//     it came, sorted by its status column so that every status that changes moves its row, and
//     showing only the ticked rows through its filter): how long each pass of the GUI thread's main loop worked between
//     two waits (handlers, layout and drawing together), how late a 10 ms timer on it ran, the gaps
//     between the batch window's frames (a tick callback on its frame clock), each as median, 99th
//     percentile and maximum, and the GUI thread's CPU time against the batches' time.
// (c) "写入文件" of the full image to 100 devices at once ("同时操作" 100) against one device alone,
//     rounds interleaved: the time, blocks per second, the process's CPU time per block written (the
//     window, the engine and its receiver together) against the floor of bench/block_floor.h measured
//     on the same CPU in the same run, and the window's frames during the 100-device batches.
// --rounds=N: rounds of (a) and (c) (default 3). --cpu=C: the process on CPU C (default: where it was
// started); --emulator-cpus=A-B: the emulator on those (default: the same as the process).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/page_file.h"
#include "fleet/page_image.h"
#include "tests/support/hostile_peer.h"
#include "bench/block_floor.h"
#include "bench/quiet_emulator.h"
#include "tests/support/test_network.h"
#include "tests/window/batch_fixture.h"
#include "tests/window/engine_dialog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* PASSWORD = "pw";
constexpr int FULL_PAGE_BYTES = 340000;
constexpr int PATIENCE_MS = 600000;  // deadlock guard only

using benchsupport::Emulator;

// The gaps between the frames of a window, from a tick callback on its frame clock.
class FrameGaps {
 public:
  explicit FrameGaps(GtkWidget* widget) : widget_(widget) {
    id_ = gtk_widget_add_tick_callback(widget, &FrameGaps::Tick, this, nullptr);
  }
  ~FrameGaps() { gtk_widget_remove_tick_callback(widget_, id_); }
  FrameGaps(const FrameGaps&) = delete;
  FrameGaps& operator=(const FrameGaps&) = delete;
  const std::vector<double>& gaps_ms() const { return gaps_; }

 private:
  static gboolean Tick(GtkWidget*, GdkFrameClock* clock, gpointer data) {
    auto* self = static_cast<FrameGaps*>(data);
    const gint64 now = gdk_frame_clock_get_frame_time(clock);
    if (self->last_ > 0) self->gaps_.push_back((now - self->last_) / 1000.0);
    self->last_ = now;
    return G_SOURCE_CONTINUE;
  }

  GtkWidget* widget_;
  guint id_ = 0;
  gint64 last_ = 0;
  std::vector<double> gaps_;
};

// How long each pass of the default main loop works between two waits: the time from one poll's return
// to the next poll (every loop of the GUI thread, nested ones included, polls through it).
class LoopPasses {
 public:
  LoopPasses() {
    previous_ = g_main_context_get_poll_func(nullptr);
    sink_ = &passes_;
    cpu_sink_ = &cpu_;
    returned_ = 0;
    g_main_context_set_poll_func(nullptr, &LoopPasses::Poll);
  }
  ~LoopPasses() {
    g_main_context_set_poll_func(nullptr, previous_);
    sink_ = nullptr;
  }
  LoopPasses(const LoopPasses&) = delete;
  LoopPasses& operator=(const LoopPasses&) = delete;
  const std::vector<double>& passes_ms() const { return passes_; }
  // The CPU time the thread used in each pass: a long pass that used little was the machine's (the
  // thread waited for a core), not the window's work.
  const std::vector<double>& cpu_ms() const { return cpu_; }

 private:
  static double CpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
  }
  static gint Poll(GPollFD* fds, guint count, gint timeout) {
    const gint64 now = g_get_monotonic_time();
    if (returned_ > 0 && sink_ != nullptr) {
      sink_->push_back((now - returned_) / 1000.0);
      cpu_sink_->push_back(CpuMs() - returned_cpu_);
    }
    const gint result = previous_(fds, count, timeout);
    returned_ = g_get_monotonic_time();
    returned_cpu_ = CpuMs();
    return result;
  }

  static inline GPollFunc previous_ = nullptr;
  static inline std::vector<double>* sink_ = nullptr;
  static inline std::vector<double>* cpu_sink_ = nullptr;
  static inline gint64 returned_ = 0;
  static inline double returned_cpu_ = 0;
  std::vector<double> passes_;
  std::vector<double> cpu_;
};

// CPU time of the calling thread, in seconds.
double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What the GUI thread did during the batches.
struct GuiFigures {
  std::vector<double> passes;
  std::vector<double> pass_cpu;
  std::vector<double> late;
  std::vector<double> frames;
  double cpu_seconds = 0;
  double batch_seconds = 0;
};

double Percentile(std::vector<double> values, double percentile) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t index = static_cast<std::size_t>(percentile / 100.0 * (values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 50); }

void PrintGaps(const char* what, const GuiFigures& f) {
  std::printf("  %s:\n"
              "    main-loop passes (%zu): median %.2f ms, p99 %.1f ms, max %.1f ms; CPU in a pass p99 %.1f ms, "
              "max %.1f ms\n"
              "    a 10 ms timer late (%zu ticks): median %.1f ms, p99 %.1f ms, max %.1f ms\n"
              "    frame gaps (%zu frames): median %.1f ms, p99 %.1f ms, max %.1f ms (target p99 <= 20 ms)\n"
              "    GUI thread CPU %.0f ms in %.2f s of batches (%.1f%%)\n",
              what, f.passes.size(), Percentile(f.passes, 50), Percentile(f.passes, 99), Percentile(f.passes, 100),
              Percentile(f.pass_cpu, 99), Percentile(f.pass_cpu, 100),
              f.late.size(), Percentile(f.late, 50), Percentile(f.late, 99), Percentile(f.late, 100), f.frames.size(),
              Percentile(f.frames, 50), Percentile(f.frames, 99), Percentile(f.frames, 100), f.cpu_seconds * 1000,
              f.batch_seconds, f.batch_seconds > 0 ? 100 * f.cpu_seconds / f.batch_seconds : 0);
}

// One batch: the devices given ticked, files written, `parallel` at once. Returns the seconds from
// "开始" to its end, or -1 when not every device was done; the probes record meanwhile.
// *start_ms: how long the press of "开始" held the GUI thread (the image built, the reads started).
// `ready`, when given, runs once the devices are ticked, before "开始".
double WriteFiles(window_test::TestBatch& b, const std::vector<int>& devices, int parallel, GuiFigures* gui,
                  double* start_ms = nullptr, const std::function<void()>& ready = nullptr) {
  b.OnSelectNone();
  if (static_cast<int>(devices.size()) == b.Rows()) {
    b.OnSelectAll();
  } else {
    for (int device : devices) b.TickDevice(device);
  }
  ui::ButtonSetCheck(b.write_files_check, true);
  ui::SetWindowText(b.password_entry, PASSWORD);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(b.parallel_spin), parallel);
  if (ready) ready();
  test_support::Drain(200);
  faults::GuiProbe probe(10);
  FrameGaps gaps(b.window());
  LoopPasses passes;
  const double cpu = ThreadCpuSeconds();
  const Clock::time_point start = Clock::now();
  b.OnStart();
  if (start_ms != nullptr) *start_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The loop waits as the window's own does (blocking in poll), so that only the window's work shows
  // in the passes and the CPU time; the probe's timer wakes it at least every 10 ms.
  const Clock::time_point deadline = start + std::chrono::milliseconds(PATIENCE_MS);
  while (b.Running() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  const bool ended = !b.Running();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (gui != nullptr) {
    gui->cpu_seconds += ThreadCpuSeconds() - cpu;
    gui->batch_seconds += seconds;
    gui->passes.insert(gui->passes.end(), passes.passes_ms().begin(), passes.passes_ms().end());
    gui->pass_cpu.insert(gui->pass_cpu.end(), passes.cpu_ms().begin(), passes.cpu_ms().end());
    gui->late.insert(gui->late.end(), probe.delays_ms().begin(), probe.delays_ms().end());
    gui->frames.insert(gui->frames.end(), gaps.gaps_ms().begin(), gaps.gaps_ms().end());
  }
  const std::string expected = std::to_string(devices.size()) + " 台设备：" + std::to_string(devices.size()) + " 完成，0 失败";
  if (!ended || b.Summary() != expected) {
    std::printf("  batch did not end well: %s\n", b.Summary().c_str());
    return -1;
  }
  return seconds;
}

cpu_set_t g_emulator_cpus;
bool g_emulator_cpus_given = false;

bool ParseCpuList(const std::string& text, cpu_set_t* set) {
  CPU_ZERO(set);
  size_t at = 0;
  while (at < text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    const size_t dash = part.find('-');
    const int first = std::atoi(part.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.substr(dash + 1).c_str());
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, set);
    at = comma + 1;
  }
  return CPU_COUNT(set) > 0;
}

// CPU time of the whole process (every thread), in seconds.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The window with `count` emulated devices listed; `image` places the files its batches write.
template <typename Body>
bool WithDevices(int count, const std::function<int(window_test::EngineDialog&, std::uint32_t&)>& image,
                 const Body& body) {
  // No --spread: it would slow every reply, not only the searches' (100 answers at once fit the socket).
  Emulator emulator("tvdev", {"--devices", std::to_string(count), "--password", PASSWORD, "--delay", "3"},
                    g_emulator_cpus_given ? &g_emulator_cpus : nullptr);
  if (!emulator.ready()) {
    std::fputs("the emulator did not start\n", stderr);
    return false;
  }
  bool listed = false;
  window_test::EngineDialog dialog;
  dialog.build_image = image;
  dialog.Run(
      [&](window_test::EngineDialog& d) {
        // The engine's table: the main table lists 256 of them at most.
        listed = test_support::WaitFor([&] { return d.engine.device_count() == count; }, 60000);
        if (!listed) return;
        window_test::TestBatch batch(d);
        batch.Run(d.window(), [&](window_test::TestBatch& b) { body(b); });
      },
      PATIENCE_MS);
  if (!listed) std::fprintf(stderr, "not all %d devices were listed\n", count);
  return listed;
}

}  // namespace

int main(int argc, char** argv) {
  if (!testsupport::InPrivateNetworkNamespace()) {
    std::fputs("refusing to run outside a private network namespace: use tests/harness/in-netns\n", stderr);
    return 2;
  }
  int rounds = 3;
  cpu_set_t cpu;
  sched_getaffinity(0, sizeof cpu, &cpu);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--cpu=", 6) == 0 &&
        (!ParseCpuList(argv[i] + 6, &cpu) || CPU_COUNT(&cpu) != 1 || sched_setaffinity(0, sizeof cpu, &cpu) != 0)) {
      std::fputs("--cpu takes one CPU this process may use\n", stderr);
      return 2;
    }
    if (std::strncmp(argv[i], "--emulator-cpus=", 16) == 0) {
      g_emulator_cpus_given = ParseCpuList(argv[i] + 16, &g_emulator_cpus);
      if (!g_emulator_cpus_given) {
        std::fputs("--emulator-cpus takes a list such as 2-5\n", stderr);
        return 2;
      }
    }
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("no X display: run under tests/harness/with-xvfb\n", stderr);
    return 2;
  }
  testsupport::TestNetwork network;
  if (!network.Up()) {
    std::fprintf(stderr, "test network: %s\n", network.error().c_str());
    return 1;
  }

  // (a) A full image to one device and to 16 at once.
  const std::string full_page(FULL_PAGE_BYTES, 'p');
  int blocks = 0;
  auto full_image = [&](window_test::EngineDialog& d, std::uint32_t& cursor) {
    const int placed = PlacePageFiles(
        [&d](int file, std::uint32_t& at, const std::uint8_t* bytes, std::uint32_t length, bool terminator) {
          return d.PlaceFile(file, at, bytes, length, terminator);
        },
        cursor, reinterpret_cast<const std::uint8_t*>(full_page.data()), static_cast<std::uint32_t>(full_page.size()),
        d.catalogue_buffer, sizeof d.catalogue_buffer);
    return placed == PAGE_IMAGE_READY ? 0 : -1;
  };
  {
    // The same page and table, as the one builder places them: its blocks.
    PageImageResult result = PAGE_IMAGE_READY;
    const auto image = BuildPageImage(reinterpret_cast<const std::uint8_t*>(full_page.data()),
                                      static_cast<std::uint32_t>(full_page.size()), &result);
    if (image != nullptr) blocks = image->Progress().total;
  }
  std::vector<double> one;
  std::vector<double> sixteen;
  GuiFigures gui16;
  std::vector<double> start_ms;
  std::vector<int> all16;
  for (int k = 0; k < 16; ++k) all16.push_back(k);
  std::printf("(a) 写入文件, a full image (340 000-byte page), 16 devices at once against one alone, each answering "
              "3 ms late, %d interleaved rounds\n",
              rounds);
  const bool ran = WithDevices(16, full_image, [&](window_test::TestBatch& b) {
    for (int round = 0; round < rounds; ++round) {
      const double alone = WriteFiles(b, {round % 16}, 16, nullptr);
      double pressed = 0;
      const double together = WriteFiles(b, all16, 16, &gui16, &pressed);
      start_ms.push_back(pressed);
      if (alone <= 0 || together <= 0) return;
      one.push_back(alone);
      sixteen.push_back(together);
      std::printf("  round %d: one device %.2f s (%.0f blocks/s), 16 devices %.2f s (%.0f blocks/s in all): %.2fx\n",
                  round + 1, alone, blocks / alone, together, 16.0 * blocks / together, together / alone);
    }
  });
  if (!ran || one.empty()) return 1;
  std::printf("  %d blocks per device; medians: one device %.2f s, 16 devices %.2f s: %.2fx the time of one device "
              "(target <= 1.25x)\n",
              blocks, Median(one), Median(sixteen), Median(sixteen) / Median(one));

  // (b) The window's gaps during the 16-device runs, and during a batch of 100 devices.
  std::printf("(b) the window during the batches\n");
  PrintGaps("16 devices, a full image", gui16);
  std::printf("    the press of 开始 itself (image built, reads started): %.1f-%.1f ms\n",
              *std::min_element(start_ms.begin(), start_ms.end()), *std::max_element(start_ms.begin(), start_ms.end()));
  GuiFigures gui100;
  std::vector<double> seconds100;
  std::vector<double> pressed100;
  auto own_image = [](window_test::EngineDialog& d, std::uint32_t& cursor) {
    std::uint32_t size = 0;
    std::uint8_t* page = LoadPageData("", size);
    const int placed = PlacePageFiles(
        [&d](int file, std::uint32_t& at, const std::uint8_t* bytes, std::uint32_t length, bool terminator) {
          return d.PlaceFile(file, at, bytes, length, terminator);
        },
        cursor, page, size, d.catalogue_buffer, sizeof d.catalogue_buffer);
    std::free(page);
    return placed == PAGE_IMAGE_READY ? 0 : -1;
  };
  std::vector<int> all100;
  for (int k = 0; k < 100; ++k) all100.push_back(k);
  WithDevices(100, own_image, [&](window_test::TestBatch& b) {
    for (int round = 0; round < 5; ++round) {
      double pressed = 0;
      const double seconds = WriteFiles(b, all100, 16, &gui100, &pressed);
      if (seconds <= 0) return;
      seconds100.push_back(seconds);
      pressed100.push_back(pressed);
    }
  });
  if (!seconds100.empty()) {
    PrintGaps("100 devices, the program's image (41 blocks), 16 at once", gui100);
    std::printf("    each batch %.2f-%.2f s; the press of 开始 itself %.1f-%.1f ms\n",
                *std::min_element(seconds100.begin(), seconds100.end()),
                *std::max_element(seconds100.begin(), seconds100.end()),
                *std::min_element(pressed100.begin(), pressed100.end()),
                *std::max_element(pressed100.begin(), pressed100.end()));
  }

  // 300 rows: as listed, sorted by status, filtered to the ticked rows.
  std::vector<int> all300;
  for (int k = 0; k < 300; ++k) all300.push_back(k);
  const struct {
    const char* what;
    int sort_column;
    bool only_ticked;
  } views[] = {{"300 devices, the program's image, 16 at once, the list as it came", -1, false},
               {"300 devices, sorted by 状态 (each status that changes moves its row)", BATCH_STATUS_COLUMN, false},
               {"300 devices, 只显示已选 (every row through the filter)", -1, true}};
  std::vector<GuiFigures> gui300(3);
  std::vector<std::vector<double>> seconds300(3);
  WithDevices(300, own_image, [&](window_test::TestBatch& b) {
    for (std::size_t view = 0; view < 3; ++view) {
      b.device_list.SortBy(views[view].sort_column, false);
      for (int round = 0; round < 3; ++round) {
        // Every row ticked first: 全选 ticks the rows shown.
        ui::ButtonSetCheck(b.only_ticked_check, false);
        const double seconds = WriteFiles(b, all300, 16, &gui300[view], nullptr, [&] {
          ui::ButtonSetCheck(b.only_ticked_check, views[view].only_ticked);
        });
        if (seconds <= 0) return;
        seconds300[view].push_back(seconds);
      }
    }
  });
  for (std::size_t view = 0; view < 3; ++view) {
    if (seconds300[view].empty()) continue;
    PrintGaps(views[view].what, gui300[view]);
    std::printf("    each batch %.2f-%.2f s\n", *std::min_element(seconds300[view].begin(), seconds300[view].end()),
                *std::max_element(seconds300[view].begin(), seconds300[view].end()));
  }

  // (c) The full image to 100 devices at once.
  std::printf("(c) 写入文件, a full image, 100 devices at once against one alone, each answering 3 ms late, %d "
              "interleaved rounds\n",
              rounds);
  GuiFigures gui_full100;
  std::vector<double> alone_c, together_c, ratios_c, cpu_c;
  benchsupport::FloorFigures before, after;
  WithDevices(100, full_image, [&](window_test::TestBatch& b) {
    // With the devices there: the one-device figure needs one that answers.
    before = benchsupport::MeasureFloorOn(cpu, network.ToolAddress(), "before");
    for (int round = 0; round < rounds; ++round) {
      const double alone = WriteFiles(b, {round % 100}, 100, nullptr);
      const double used = ProcessCpuSeconds();
      const double together = WriteFiles(b, all100, 100, &gui_full100);
      const double cpu_seconds = ProcessCpuSeconds() - used;
      if (alone <= 0 || together <= 0) return;
      alone_c.push_back(alone);
      together_c.push_back(together);
      ratios_c.push_back(together / alone);
      cpu_c.push_back(cpu_seconds * 1e6 / (100.0 * blocks));
      std::printf("  round %d: one device %.2f s, 100 devices %.2f s (%.0f blocks/s in all): %.2fx; the process's CPU "
                  "%.2f s, %.2f us per block\n",
                  round + 1, alone, together, 100.0 * blocks / together, together / alone, cpu_seconds, cpu_c.back());
    }
    after = benchsupport::MeasureFloorOn(cpu, network.ToolAddress(), "after");
  });
  if (!together_c.empty()) {
    const double floor_us = (before.floor.total() + after.floor.total()) / 2;
    std::printf("  medians: one device %.2f s, 100 devices %.2f s: %.2fx (target <= 1.25x); %.0f blocks/s; %.2f us of "
                "the process's CPU per block, %.2fx the floor of %.2f us (target <= 2x)\n",
                Median(alone_c), Median(together_c), Median(ratios_c), 100.0 * blocks / Median(together_c),
                Median(cpu_c), Median(cpu_c) / floor_us, floor_us);
    PrintGaps("100 devices at once, a full image", gui_full100);
  }
  return 0;
}
