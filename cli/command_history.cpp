// SPDX-License-Identifier: GPL-3.0-or-later
// history: the journal's entries, newest first: of every device or of one, between two times, or
// of one run. No device is contacted.
#include <cstdlib>

#include "cli/command_steps.h"
#include "cli/device_name.h"
#include "cli/store_output.h"
#include "cli/translation.h"

namespace {

class History final : public Command {
 public:
  History() : Command("history", "Show the journal of changes, newest first (no device is contacted)") {}

  void Define(CommandSyntax& syntax) override {
    syntax.Arguments("DEVICE", &device_, _("MAC|ADDRESS"),
                     _("Only this device: its MAC, or the address the store last saw it at"));
    syntax.Option("--since", &since_, _("TIME"),
                  _("Only entries at or after TIME (ISO 8601: 2025-06-01, 2025-06-01T10:00)"));
    syntax.Option("--until", &until_, _("TIME"),
                  _("Only entries up to TIME, TIME included (2025-06-01: that whole day)"));
    syntax.Option("--run", &run_, _("ID"), _("Only the entries of this run (a batch, an apply, one command)"));
    syntax.Footer(_("A TIME without a zone (Z, +08:00) is local time. With --json, an array of entries: time, mac,\n"
                    "ip, action (config, uri, password, files, reboot, erase, restore, replace), changes\n"
                    "([{\"field\",\"from\",\"to\"}]), outcome (ok, failed, unknown), result (acknowledged, verified,\n"
                    "back, failed, not-sent, unknown), message, operator, host, front_end, run. An entry is\n"
                    "written before its request leaves: \"unknown\" is a request whose end was never heard."));
  }
  std::string Misuse(const GlobalOptions& global) const override {
    if (global.no_store) return _("history shows what the store holds: --no-store leaves nothing to show");
    if (device_.size() > 1) return _("history takes one DEVICE at most");
    return "";
  }
  StoreUse Store() const override { return StoreUse::QUERIES; }
  int Run(const CommandContext& context) const override;

 private:
  // The query the options ask for; false after saying why they cannot be used.
  bool MakeQuery(const CommandContext& context, HistoryQuery* query, RunId* run) const;
  // The device named: a MAC, or the one address the store last saw a device at.
  bool FindDevice(const CommandContext& context, StoreWorker& store, MacAddress* mac) const;

  std::vector<std::string> device_;
  std::string since_;
  std::string until_;
  std::string run_;
};

bool History::MakeQuery(const CommandContext& context, HistoryQuery* query, RunId* run) const {
  for (const auto& [text, is_since] : {std::pair<std::string, bool>{since_, true}, {until_, false}}) {
    if (text.empty()) continue;
    TimeSpan span;
    TimeProblem problem = TimeProblem::NONE;
    if (!ParseTimeText(text, &span, &problem)) {
      const char* option = is_since ? "--since" : "--until";
      // TRANSLATORS: %s is the option (--since, --until), then the text given.
      Complain(context, problem == TimeProblem::NOT_A_TIME
                            ? Formatted(_("%s: \"%s\" is no time (ISO 8601: 2025-06-01, 2025-06-01T10:00, "
                                          "2025-06-01T10:00:04+08:00)"),
                                        option, text.c_str())
                            : Formatted(_("%s: \"%s\" is no such date or time"), option, text.c_str()));
      return false;
    }
    if (is_since) {
      query->since_us = span.begin_us;
    } else {
      query->until_us = span.end_us;
    }
  }
  *run = 0;
  if (!run_.empty()) {
    char* end = nullptr;
    const long long id = std::strtoll(run_.c_str(), &end, 10);
    if (run_.empty() || *end != '\0' || id <= 0) {
      Complain(context, Formatted(_("--run: \"%s\" is no run number"), run_.c_str()));
      return false;
    }
    *run = id;
  }
  return true;
}

bool History::FindDevice(const CommandContext& context, StoreWorker& store, MacAddress* mac) const {
  DeviceName name;
  std::string error;
  if (!ParseDeviceName(device_[0], &name, &error)) {
    Complain(context, error);
    return false;
  }
  if (name.kind == DeviceName::MAC) {
    *mac = name.mac;
    return true;
  }
  std::vector<StoredDevice> devices;
  const StoreStatus status = store.Call([&](FleetStore& s) { return s.Inventory(&devices); });
  std::vector<MacAddress> matches;
  for (const StoredDevice& device : devices) {
    if (device.last.ip == Ipv4Text(name.ip)) matches.push_back(device.last.mac);
  }
  if (status.ok() && matches.size() == 1) {
    *mac = matches[0];
    return true;
  }
  const std::string ip = Ipv4Text(name.ip);
  if (!status.ok()) {
    Complain(context, StoreProblemText(status, context.store->path()));
  } else if (matches.empty()) {
    Complain(context, Formatted(_("the store knows no device last seen at %s: name it by its MAC"), ip.c_str()));
  } else {
    Complain(context, Formatted(P_("the store knows %zu device last seen at %s: name one by its MAC",
                                   "the store knows %zu devices last seen at %s: name one by its MAC", matches.size()),
                                matches.size(), ip.c_str()));
  }
  return false;
}

int History::Run(const CommandContext& context) const {
  HistoryQuery query;
  RunId run = 0;
  if (!MakeQuery(context, &query, &run)) return EXIT_USAGE;
  std::vector<JournalEntry> entries;
  StoreWorker* store = StoreForReading(context);
  if (store != nullptr) {
    if (!device_.empty()) {
      if (!FindDevice(context, *store, &query.mac)) return EXIT_USAGE;
      query.one_device = true;
    }
    const StoreStatus status = store->Call([&](FleetStore& s) {
      if (run == 0) return s.History(query, &entries);
      // A run's entries, newest first as every history, within the times and of the device asked.
      std::vector<JournalEntry> all;
      const StoreStatus read = s.RunEntries(run, &all);
      for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (query.one_device && it->mac != query.mac) continue;
        if (it->time_us >= query.since_us && it->time_us < query.until_us) entries.push_back(*it);
      }
      return read;
    });
    if (!status.ok()) {
      Complain(context, StoreProblemText(status, context.store->path()));
      return EXIT_STORE;
    }
  } else if (context.store != nullptr) {
    Complain(context,
             Formatted(_("the store %s does not exist yet: nothing is recorded"), context.store->path().c_str()));
  }
  std::vector<OutputRecord> records;
  for (const JournalEntry& entry : entries) records.push_back(EntryRecord(entry));
  if (context.global.json) {
    context.out << JsonText(RecordsJson(records));
  } else if (!records.empty()) {
    // TRANSLATORS: the headers of the journal's table, in capitals.
    context.out << RecordsTable(records, {{C_("column", "TIME"), "time"},
                                          {_("MAC"), "mac"},
                                          {_("IP"), "ip"},
                                          {_("ACTION"), "action"},
                                          {_("CHANGES"), "changes"},
                                          {_("OUTCOME"), "outcome"},
                                          {_("OPERATOR"), "operator"},
                                          {_("MESSAGE"), "message"}});
  }
  return EXIT_DONE;
}

}  // namespace

std::unique_ptr<Command> HistoryCommand() { return std::make_unique<History>(); }
