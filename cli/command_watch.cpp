// SPDX-License-Identifier: GPL-3.0-or-later
// watch: searches at a steady pace until SIGINT or SIGTERM and reports what changed, a line per
// event; optionally serves the devices' metrics to Prometheus and writes them to a file.
#include <cmath>
#include <ctime>
#include <mutex>

#include "base/printable_text.h"
#include "cli/command_steps.h"
#include "cli/interrupt.h"
#include "cli/metrics_server.h"
#include "fleet/device_presence.h"
#include "fleet/device_tracker.h"
#include "fleet/metrics_text.h"

namespace {

// Every search is a broadcast that every device on the segment answers: twice the window's pace
// (a search a second) at the most.
constexpr double SHORTEST_INTERVAL_S = 0.5;

std::int64_t UnixMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// What to add to the engine's clock (MonotonicMicroseconds) for microseconds since 1970.
std::int64_t UnixOffset() { return UnixMicroseconds() - MonotonicMicroseconds(); }

// "2025-06-01 10:00:04.125" in local time, for people; "2025-06-01T02:00:04.125Z" in UTC, for scripts.
std::string TimeText(std::int64_t unix_us, bool utc) {
  const std::time_t seconds = static_cast<std::time_t>(unix_us / 1000000);
  struct tm parts {};
  if (utc) {
    gmtime_r(&seconds, &parts);
  } else {
    localtime_r(&seconds, &parts);
  }
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &parts);
  std::snprintf(text + length, sizeof text - length, utc ? ".%03dZ" : ".%03d", static_cast<int>(unix_us / 1000 % 1000));
  return text;
}

std::string DurationText(std::int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(us) / 1e6);
  return text;
}

std::string Quoted(const std::string& text) { return "\"" + PrintableText(text) + "\""; }

std::string SpaceSeparated(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// One line for people: time, event, MAC, address, alias, and what the event adds. Every device
// text is shown printable.
std::string EventLine(const WatchEvent& event, std::int64_t unix_offset) {
  const DeviceSighting& device = event.device.last;
  std::string line = TimeText(event.at_us + unix_offset, false) + "  " + WatchEventName(event.kind) + "  " + device.mac +
                     "  " + device.ip + "  " + Quoted(device.alias);
  switch (event.kind) {
    case WatchEventKind::APPEARED:
      line += "  version " + PrintableText(device.version) + " on " + PrintableText(device.interface);
      break;
    case WatchEventKind::SILENT:
      line += "  (no answer to the last " + std::to_string(ABSENT_AFTER_SEARCHES) + " searches, for " +
              DurationText(event.silent_us) + ")";
      break;
    case WatchEventKind::BACK:
      line += "  (silent for " + DurationText(event.silent_us) + ")";
      break;
    case WatchEventKind::CHANGED: {
      std::string changes;
      for (const DeviceChange& change : event.changes) {
        const bool quoted = change.field == "alias";
        changes += (changes.empty() ? "" : "; ") + change.field + " " +
                   (quoted ? Quoted(change.before) : PrintableText(change.before)) + " -> " +
                   (quoted ? Quoted(change.after) : PrintableText(change.after));
      }
      line += "  " + changes;
      break;
    }
    case WatchEventKind::IP_CLASH:
      line += "  (also reported by " + SpaceSeparated(event.device.clash_with) + ")";
      break;
    case WatchEventKind::CLASH_RESOLVED:
      break;
  }
  return line + "\n";
}

// {"time","event","mac","ip","alias","version","interface"} and what the event adds.
std::string EventJson(const WatchEvent& event, std::int64_t unix_offset) {
  const DeviceSighting& device = event.device.last;
  Json line = {{"time", TimeText(event.at_us + unix_offset, true)},
               {"event", WatchEventName(event.kind)},
               {"mac", device.mac},
               {"ip", device.ip},
               {"alias", device.alias},
               {"version", device.version},
               {"interface", device.interface}};
  switch (event.kind) {
    case WatchEventKind::SILENT:
    case WatchEventKind::BACK:
      line["silent_seconds"] = JsonSeconds(static_cast<double>(event.silent_us) / 1e6);
      break;
    case WatchEventKind::CHANGED: {
      Json changes = Json::object();
      for (const DeviceChange& change : event.changes) changes[change.field] = {{"old", change.before}, {"new", change.after}};
      line["changes"] = changes;
      break;
    }
    case WatchEventKind::IP_CLASH:
      line["with"] = event.device.clash_with;
      break;
    case WatchEventKind::APPEARED:
    case WatchEventKind::CLASH_RESOLVED:
      break;
  }
  return JsonLine(line);
}

class Watch final : public Command {
 public:
  Watch() : Command("watch", "Search until stopped and report devices that appear, go silent, come back or change") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Seconds("--interval", &interval_s_,
                   "Search every this many seconds (default 1, at least 0.5: every device answers each search)",
                   SHORTEST_INTERVAL_S);
    syntax.Option("--metrics", &metrics_, "HOST:PORT",
                  "Serve the devices' metrics for Prometheus at http://HOST:PORT/metrics (HOST an address or a "
                  "name such as localhost, default 127.0.0.1, e.g. --metrics " + std::to_string(DEFAULT_METRICS_PORT) + ")");
    syntax.Option("--textfile", &textfile_, "FILE",
                  "Also write the metrics to FILE after every search, replacing it at once (node_exporter's "
                  "textfile collector)");
    syntax.Footer(
        "Runs until SIGINT or SIGTERM, then exits with status 0. One line per event on standard output, with\n"
        "its time: appeared, silent (no answer to 3 searches in a row), back, changed (alias, ip, version),\n"
        "ip-clash and clash-resolved (devices that report one address). With --json, one JSON document per\n"
        "line. -i may be given more than once; without it every usable interface is watched.");
  }

  std::string Misuse(const GlobalOptions& global) const override {
    if (global.timeout_s > 0) return "--timeout has no meaning for watch; --interval sets its pace";
    ListenAddress listen;
    std::string error;
    if (!metrics_.empty() && !ParseListenAddress(metrics_, &listen, &error)) return error;
    return "";
  }

  int Run(const CommandContext& context) const override;

 private:
  double interval_s_ = 1;
  std::string metrics_;
  std::string textfile_;
};

int Watch::Run(const CommandContext& context) const {
  // Before anything starts, so that a signal that comes early still ends the run cleanly.
  const InterruptWatch interrupt_watch(true);
  DeviceSession session;
  if (const int started = StartSession(context, session); started != EXIT_DONE) return started;

  // The metrics server's thread reads the tracker at each scrape: every use of it is under the lock.
  std::mutex tracker_mutex;
  DeviceTracker tracker;
  const auto metrics_text = [&] {
    const std::lock_guard<std::mutex> lock(tracker_mutex);
    return MetricsText(tracker, UnixOffset());
  };
  // Declared after what it reads: its thread has ended before they go.
  MetricsServer server;
  if (!metrics_.empty()) {
    ListenAddress listen;
    std::string error;
    ParseListenAddress(metrics_, &listen, &error);
    if (!server.Start(listen, MetricsServerLimits{}, metrics_text, &error)) {
      Complain(context, error);
      return EXIT_USAGE;
    }
    Complain(context, "metrics at http://" + ListenAddressText(listen) + "/metrics");
  }
  std::string textfile_error;  // said once, not after every search
  const auto write_textfile = [&] {
    if (textfile_.empty()) return;
    std::string error;
    if (!WriteFileAtomically(textfile_, metrics_text(), &error) && error != textfile_error) Complain(context, error);
    textfile_error = error;
  };
  const auto report = [&](std::vector<WatchEvent> events) {
    if (events.empty()) return;
    const std::int64_t offset = UnixOffset();
    for (const WatchEvent& event : events) {
      context.out << (context.global.json ? EventJson(event, offset) : EventLine(event, offset));
    }
    context.out.flush();
  };

  const std::int64_t interval_us = std::llround(interval_s_ * 1e6);
  // Rounds leave at a steady pace, however long the answers take to be handled.
  std::int64_t next_round = MonotonicMicroseconds();
  while (!session.interrupted()) {
    const std::int64_t left_at = MonotonicMicroseconds();
    std::vector<WatchEvent> events;
    {
      const std::lock_guard<std::mutex> lock(tracker_mutex);
      tracker.RoundLeft(left_at);
      events = tracker.TakeEvents();
    }
    report(std::move(events));
    next_round += interval_us;
    // A machine that slept or stalled starts afresh instead of searching to catch up.
    if (next_round < left_at) next_round = left_at + interval_us;
    const int wait_ms = static_cast<int>((next_round - left_at + 999) / 1000);
    session.SearchOnce(wait_ms, [&](int index) {
      const DeviceRecord& record = session.device(index);
      DeviceSighting sighting{DeviceMacText(record), record.ip, record.alias, DeviceVersionText(record),
                              session.InterfaceName(record.interface)};
      std::vector<WatchEvent> answered;
      {
        const std::lock_guard<std::mutex> lock(tracker_mutex);
        tracker.Answered(sighting, record.last_answer_us);
        answered = tracker.TakeEvents();
      }
      report(std::move(answered));
    });
    write_textfile();
  }
  return EXIT_DONE;
}

}  // namespace

std::unique_ptr<Command> WatchCommand() { return std::make_unique<Watch>(); }
