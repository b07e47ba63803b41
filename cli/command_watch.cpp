// SPDX-License-Identifier: GPL-3.0-or-later
// watch: searches at a steady pace until SIGINT or SIGTERM and reports what changed, a line per
// event; optionally serves the devices' metrics to Prometheus and writes them to a file.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

#include "base/printable_text.h"
#include "cli/command_steps.h"
#include "cli/interrupt.h"
#include "cli/metrics_server.h"
#include "cli/output_record.h"
#include "cli/store_output.h"
#include "cli/text_table.h"
#include "cli/translation.h"
#include "fleet/device_presence.h"
#include "fleet/device_tracker.h"
#include "fleet/metrics_text.h"
#include "fleet/watch_rounds.h"

namespace {

// Every search is a broadcast that every device on the segment answers: twice the window's pace
// (a search a second) at the most.
constexpr double SHORTEST_INTERVAL_S = 0.5;
// A silent device is kept this long by default, and at least this long.
constexpr double FORGET_AFTER_S = 3600;
constexpr double SHORTEST_FORGET_AFTER_S = 1;

// What to add to the engine's clock (MonotonicMicroseconds) for microseconds since 1970.
std::int64_t UnixOffset() { return RealtimeMicroseconds() - MonotonicMicroseconds(); }

double Seconds(std::int64_t us) { return static_cast<double>(us) / 1e6; }

// An event's name for people; scripts read WatchEventName's.
const char* EventName(WatchEventKind kind) {
  switch (kind) {
    // TRANSLATORS: the events of watch's lines: a device appeared, went silent, came back, changed, two
    // devices report one address, no longer do, two answer with one MAC, a silent device forgotten,
    // devices left out of a full table.
    case WatchEventKind::APPEARED: return C_("event", "appeared");
    case WatchEventKind::SILENT: return C_("event", "silent");
    case WatchEventKind::BACK: return C_("event", "back");
    case WatchEventKind::CHANGED: return C_("event", "changed");
    case WatchEventKind::IP_CLASH: return C_("event", "ip-clash");
    case WatchEventKind::CLASH_RESOLVED: return C_("event", "clash-resolved");
    case WatchEventKind::SHARED_MAC: return C_("event", "shared-mac");
    case WatchEventKind::FORGOTTEN: return C_("event", "forgotten");
    case WatchEventKind::TABLE_FULL: return C_("event", "table-full");
  }
  return WatchEventName(kind);
}

// What a changed event names, for people.
std::string ChangedFieldName(const std::string& key) {
  if (key == "alias") return FieldName(ConfigField::ALIAS);
  if (key == "ip") return FieldName(ConfigField::IP);
  // TRANSLATORS: a device's firmware version, in watch's line of a change.
  if (key == "version") return C_("field", "version");
  return key;
}

std::string SpaceSeparated(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// One event described once: for people a line of its time, event, MAC, address, alias and what the
// event adds, every device text shown printable; for scripts {"time","event","mac","ip","alias",
// "version","interface"} and what the event adds. A full table's event is of no one device.
OutputRecord EventRecordOf(const WatchEvent& event, std::int64_t unix_offset, int capacity) {
  const std::int64_t at = event.at_us + unix_offset;
  OutputRecord record;
  record.Add("time", TimeText(at, true), TimeText(at, false));
  record.Add("event", WatchEventName(event.kind), EventName(event.kind));
  if (event.kind == WatchEventKind::TABLE_FULL) {
    record.Add("left_out", event.left_out,
               Formatted(P_("%zu more device answered but is not watched (the table holds %d)",
                            "%zu more devices answered but are not watched (the table holds %d)",
                            static_cast<unsigned long>(event.left_out)),
                         static_cast<std::size_t>(event.left_out), capacity));
    record.ForScripts("capacity", capacity);
    return record;
  }
  const DeviceSighting& device = event.device.last;
  record.Add("mac", device.mac);
  record.Add("ip", device.ip);
  // TRANSLATORS: a device's alias, quoted, in watch's line.
  record.Add("alias", device.alias, Formatted(_("\"%s\""), PrintableText(device.alias).c_str()));
  record.ForScripts("version", device.version);
  record.ForScripts("interface", device.interface);
  const Json silent_seconds = JsonSeconds(static_cast<double>(event.silent_us) / 1e6);
  switch (event.kind) {
    case WatchEventKind::APPEARED:
      // TRANSLATORS: the firmware version of a device that appeared, and the interface it answered on.
      record.ForPeople("appeared", Formatted(_("version %s on %s"), PrintableText(device.version).c_str(),
                                             PrintableText(device.interface).c_str()));
      break;
    case WatchEventKind::SILENT:
      record.Add("silent_seconds", silent_seconds,
                 Formatted(P_("(no answer to the last %d search, for %.1f s)",
                              "(no answer to the last %d searches, for %.1f s)", ABSENT_AFTER_SEARCHES),
                           static_cast<int>(ABSENT_AFTER_SEARCHES), Seconds(event.silent_us)));
      break;
    case WatchEventKind::BACK:
      record.Add("silent_seconds", silent_seconds, Formatted(_("(silent for %.1f s)"), Seconds(event.silent_us)));
      break;
    case WatchEventKind::FORGOTTEN:
      record.Add("silent_seconds", silent_seconds,
                 Formatted(_("(silent for %.1f s: no longer watched)"), Seconds(event.silent_us)));
      break;
    case WatchEventKind::CHANGED: {
      Json changes = Json::object();
      std::string text;
      for (const DeviceChange& change : event.changes) {
        changes[change.field] = {{"old", change.before}, {"new", change.after}};
        const std::string name = ChangedFieldName(change.field);
        const std::string before = PrintableText(change.before);
        const std::string after = PrintableText(change.after);
        if (!text.empty()) text += _("; ");
        text += change.field == "alias"
                    ? Formatted(_("%s \"%s\" -> \"%s\""), name.c_str(), before.c_str(), after.c_str())
                    : Formatted(_("%s %s -> %s"), name.c_str(), before.c_str(), after.c_str());
      }
      record.Add("changes", changes, text);
      break;
    }
    case WatchEventKind::IP_CLASH: {
      const std::size_t more = event.clash_count - event.clash_with.size();
      const std::string others = SpaceSeparated(event.clash_with);
      record.Add("with", event.clash_with,
                 more > 0
                     // TRANSLATORS: the MACs of the other devices that report the address (space-separated),
                     // and how many more do.
                     ? Formatted(P_("(also reported by %s and %zu more)", "(also reported by %s and %zu more)", more),
                                 others.c_str(), more)
                     : Formatted(_("(also reported by %s)"), others.c_str()));
      record.ForScripts("with_count", event.clash_count);
      break;
    }
    case WatchEventKind::SHARED_MAC:
      record.Add("other_ip", device.other_ip,
                 Formatted(_("(two devices answer with this MAC; the other at %s)"),
                           PrintableText(device.other_ip).c_str()));
      break;
    case WatchEventKind::CLASH_RESOLVED:
    case WatchEventKind::TABLE_FULL:
      break;
  }
  return record;
}

// The words of a line in columns: the event, the MAC, the address and the alias each padded to the
// widest they can be (an alias to its 20 bytes in the devices' encoding, quoted), so that one
// device's lines read down a column whatever the event; a full table's line has no device.
std::string EventLine(const OutputRecord& record, WatchEventKind kind) {
  static const std::size_t EVENT_WIDTH = [] {
    std::size_t width = 0;
    for (WatchEventKind each : {WatchEventKind::APPEARED, WatchEventKind::SILENT, WatchEventKind::BACK,
                                WatchEventKind::CHANGED, WatchEventKind::IP_CLASH, WatchEventKind::CLASH_RESOLVED,
                                WatchEventKind::SHARED_MAC, WatchEventKind::FORGOTTEN, WatchEventKind::TABLE_FULL}) {
      width = std::max(width, DisplayWidth(EventName(each)));
    }
    return width;
  }();
  // time, event, mac, ip, alias: what a column holds at most.
  const std::size_t device_widths[] = {0, EVENT_WIDTH, 17, 15, 22};
  const std::vector<std::string> words = record.Words();
  const std::size_t padded = kind == WatchEventKind::TABLE_FULL ? 2 : 5;
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    // The last word is not padded: a line ends where its text does.
    if (i > 0 && i < padded && i + 1 < words.size()) {
      const std::size_t shown = DisplayWidth(word);
      if (shown < device_widths[i]) word.append(device_widths[i] - shown, ' ');
    }
    line += (line.empty() ? "" : "  ") + word;
  }
  return line + "\n";
}

class Watch final : public Command {
 public:
  Watch() : Command("watch", "Search until stopped and report devices that appear, go silent, come back or change") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Seconds("--interval", &interval_s_,
                   _("Search every this many seconds (default 1, at least 0.5: every device answers each search)"),
                   SHORTEST_INTERVAL_S);
    // TRANSLATORS: HOST and PORT are the parts of the option's value, as its kind of value says them.
    syntax.Option("--metrics", &metrics_, _("HOST:PORT"),
                  Formatted(_("Serve the devices' metrics for Prometheus at http://HOST:PORT/metrics (HOST an address "
                              "or a name such as localhost, default 127.0.0.1, e.g. --metrics %d)"),
                            DEFAULT_METRICS_PORT));
    syntax.Number("--capacity", &capacity_, 1, CLI_TABLE_CAPACITY,
                  Formatted(_("Watch at most this many devices (default %d); more are left out and counted"),
                            CLI_TABLE_CAPACITY));
    syntax.Seconds("--forget-after", &forget_after_s_,
                   _("Forget a device silent this many seconds, making room for others (default 3600, at least 1)"),
                   SHORTEST_FORGET_AFTER_S);
    syntax.Option("--textfile", &textfile_, _("FILE"),
                  _("Also write the metrics to FILE after every search, replacing it at once (node_exporter's "
                    "textfile collector)"));
    syntax.Footer(
        _("Runs until SIGINT or SIGTERM, then exits with status 0. One line per event on standard output, with\n"
          "its time: appeared, silent (no answer to 3 searches in a row), back, changed (alias, ip, version),\n"
          "ip-clash and clash-resolved (devices that report one address), shared-mac (two devices answer with\n"
          "one MAC), forgotten (silent for --forget-after) and table-full (devices left out: the table holds\n"
          "--capacity). With --json, one JSON document per line. -i may be given more than once; without it\n"
          "every usable interface is watched."));
  }

  std::string Misuse(const GlobalOptions& global) const override {
    if (global.timeout_s > 0) return _("--timeout has no meaning for watch; --interval sets its pace");
    ListenAddress listen;
    std::string error;
    if (!metrics_.empty() && !ParseListenAddress(metrics_, &listen, &error)) return error;
    return "";
  }

  StoreUse Store() const override { return StoreUse::RECORDS; }
  int Run(const CommandContext& context) const override;

 private:
  double interval_s_ = 1;
  double forget_after_s_ = FORGET_AFTER_S;
  int capacity_ = CLI_TABLE_CAPACITY;
  std::string metrics_;
  std::string textfile_;
};

// The rounds' view of the command line's search loop: the engine's clock, SIGINT and SIGTERM, and the
// engine's table.
class LoopWatchSource final : public WatchSource {
 public:
  explicit LoopWatchSource(SearchLoop& loop) : loop_(loop) {}

  std::int64_t Now() override { return MonotonicMicroseconds(); }
  // The flag itself, not only what the loop has seen of it: a signal in the middle of a burst counts.
  bool StopAsked() override { return loop_.interrupted() || Interrupted(); }
  void SearchOnce(std::int64_t until_us, const Answered& answered) override {
    const std::int64_t left = until_us - Now();
    const int wait_ms = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
    loop_.SearchOnce(wait_ms, [&](int index) {
      const DeviceRecord& record = loop_.device(index);
      DeviceSighting sighting{DeviceMacText(record), record.ip,       record.alias, DeviceVersionText(record),
                              loop_.InterfaceName(record.interface), record.shared_mac, record.other_ip};
      answered(sighting, record.last_answer_us);
    });
  }
  std::size_t TakeLeftOut() override { return loop_.TakeDevicesLeftOut(); }
  void Forget(const std::vector<std::string>& macs) override {
    std::vector<MacAddress> parsed(macs.size());
    for (std::size_t i = 0; i < macs.size(); ++i) ParseMac(macs[i], &parsed[i]);
    loop_.Forget(parsed);
  }

 private:
  SearchLoop& loop_;
};

int Watch::Run(const CommandContext& context) const {
  // Before anything starts, so that a signal that comes early still ends the run cleanly.
  const InterruptWatch interrupt_watch(true);
  SearchLoop loop(capacity_);
  if (const int started = StartSearchLoop(context, loop); started != EXIT_DONE) return started;

  // The metrics server's thread reads the tracker at each scrape: every use of it is under the lock.
  std::mutex tracker_mutex;
  DeviceTracker tracker(TrackerLimits{std::llround(forget_after_s_ * 1e6)});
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
    // TRANSLATORS: the address and port the metrics are served at.
    Complain(context, Formatted(_("metrics at http://%s/metrics"), ListenAddressText(listen).c_str()));
  }
  std::string textfile_error;  // said once, not after every search
  WatchHooks hooks;
  // On a terminal, while no device answers, a line on standard error says what is watched and for
  // how long nothing has answered; it goes as soon as one does, and before any event's line.
  ProgressDisplay quiet_line(context.err, STDERR_FILENO, context.progress_to_terminal);
  const std::string watched = loop.InterfacesText();
  auto quiet_since = std::chrono::steady_clock::now();
  bool quiet = true;
  const auto show_quiet = [&] {
    // TRANSLATORS: the interfaces and their addresses, the seconds between searches, and how long
    // no device has answered.
    quiet_line.Draw({Formatted(_("watching %s, a search every %s s: no device answers (%.0f s)"), watched.c_str(),
                               SecondsText(interval_s_).c_str(),
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet_since).count())});
  };
  show_quiet();
  hooks.searched = [&] {
    if (!textfile_.empty()) {
      std::string error;
      if (!WriteFileAtomically(textfile_, metrics_text(), &error) && error != textfile_error) {
        quiet_line.Clear();
        Complain(context, error);
      }
      textfile_error = error;
    }
    if (!quiet_line.enabled()) return;
    bool answering = false;
    {
      const std::lock_guard<std::mutex> lock(tracker_mutex);
      for (const WatchedDevice& device : tracker.devices()) answering = answering || device.up;
    }
    if (answering) {
      quiet_line.Clear();
      quiet = false;
      return;
    }
    if (!quiet) quiet_since = std::chrono::steady_clock::now();
    quiet = true;
    show_quiet();
  };
  hooks.report = [&](std::vector<WatchEvent> events) {
    // The events' lines start on a clean line.
    quiet_line.Clear();
    const std::int64_t offset = UnixOffset();
    for (const WatchEvent& event : events) {
      const OutputRecord record = EventRecordOf(event, offset, capacity_);
      context.out << (context.global.json ? JsonLine(record.ToJson()) : EventLine(record, event.kind));
    }
    context.out.flush();
  };
  LoopWatchSource source(loop);
  RunWatchRounds(source, tracker, tracker_mutex, std::llround(interval_s_ * 1e6), hooks);
  return EXIT_DONE;
}

}  // namespace

std::unique_ptr<Command> WatchCommand() { return std::make_unique<Watch>(); }
