// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/run_report.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "fleet/change_journal.h"

namespace {

constexpr std::int64_t MICROSECONDS = 1000000;

// Why a device is interrupted when its journal says no more: its run (or the process that ran it)
// ended before it was done with the device, or has not yet.
constexpr char UNFINISHED[] = "unfinished: the run ended before it was done with this device";

// Unix seconds of a store time, rounded down (a time before 1970 too).
std::int64_t SecondsOf(std::int64_t us) {
  return us >= 0 ? us / MICROSECONDS : -((-us + MICROSECONDS - 1) / MICROSECONDS);
}

ReportAction ActionOf(JournalAction action) {
  switch (action) {
    case JournalAction::CONFIG: return ReportAction::CONFIG;
    case JournalAction::URI: return ReportAction::URI;
    case JournalAction::PASSWORD: return ReportAction::PASSWORD;
    case JournalAction::FILES: return ReportAction::FILES;
    case JournalAction::REBOOT: return ReportAction::REBOOT;
    case JournalAction::ERASE: return ReportAction::ERASE;
    case JournalAction::RESTORE: return ReportAction::RESTORE;
    case JournalAction::REPLACE: return ReportAction::REPLACE;
  }
  return ReportAction::CONFIG;
}

ReportOutcome OutcomeOf(JournalResult result) {
  switch (result) {
    case JournalResult::ACKNOWLEDGED:
    case JournalResult::VERIFIED:
    case JournalResult::BACK: return ReportOutcome::OK;
    case JournalResult::FAILED: return ReportOutcome::FAILED;
    case JournalResult::UNKNOWN:
    case JournalResult::NOT_SENT: break;
  }
  return ReportOutcome::UNKNOWN;
}

ReportResult ResultOf(DeviceEnd end) {
  switch (end) {
    case DeviceEnd::DONE: return ReportResult::DONE;
    case DeviceEnd::FAILED: return ReportResult::FAILED;
    case DeviceEnd::NOT_REACHED: return ReportResult::NOT_REACHED;
    case DeviceEnd::INTERRUPTED:
    case DeviceEnd::UNKNOWN: break;
  }
  return ReportResult::INTERRUPTED;
}

bool Sent(const JournalEntry& entry) { return entry.outcome.result != JournalResult::NOT_SENT; }

bool WritesConfig(JournalAction action) {
  return action == JournalAction::CONFIG || action == JournalAction::RESTORE || action == JournalAction::REPLACE;
}

// What one run did to one device.
struct RunRow {
  ReportDevice device;
  SnapshotId snapshot = 0;  // the run's last read of it (0: none kept)
};

// The row of one device of a run: `kept` is the run's record of it (null for a run that kept none),
// `entries` its entries in the run, in order.
RunRow RowOf(const MacAddress& mac, const RunDevice* kept, const std::vector<const JournalEntry*>& entries) {
  RunRow row;
  ReportDevice& device = row.device;
  device.mac = mac;
  const JournalEntry* last_sent = nullptr;
  const JournalEntry* trouble = nullptr;   // the last that failed or whose end is unknown
  const JournalEntry* not_sent = nullptr;  // the last never sent
  for (const JournalEntry* entry : entries) {
    if (!Sent(*entry)) {
      not_sent = entry;
      continue;
    }
    last_sent = entry;
    device.steps.push_back(ReportStep{ActionOf(entry->request.action), OutcomeOf(entry->outcome.result)});
    const JournalOutcome& outcome = entry->outcome;
    if (outcome.result == JournalResult::FAILED || outcome.result == JournalResult::UNKNOWN) trouble = entry;
    if (WritesConfig(entry->request.action)) {
      device.read_back = outcome.result == JournalResult::VERIFIED ? ReadBack::MATCHED
                         : ReadBackDiffered(outcome)               ? ReadBack::DIFFERED
                                                                   : ReadBack::NONE;
    } else if (entry->request.action == JournalAction::REBOOT) {
      device.reboot = outcome.result == JournalResult::BACK ? RebootCheck::BACK
                      : RebootNotBack(outcome)              ? RebootCheck::NOT_BACK
                                                            : RebootCheck::NONE;
      device.reboot_seconds = outcome.result == JournalResult::BACK ? std::max(outcome.back_seconds, 0.0) : 0;
    }
  }
  if (last_sent != nullptr) {
    device.time = SecondsOf(last_sent->completed_us != 0 ? last_sent->completed_us : last_sent->time_us);
  } else if (kept != nullptr && kept->ended_us != 0) {
    device.time = SecondsOf(kept->ended_us);
  }

  if (kept != nullptr && kept->end != DeviceEnd::UNKNOWN) {
    device.result = ResultOf(kept->end);
    device.reason = kept->message;
  } else if (trouble != nullptr) {
    // The run said nothing of how the device ended: its entries tell.
    const bool failed = std::any_of(entries.begin(), entries.end(), [](const JournalEntry* entry) {
      return entry->outcome.result == JournalResult::FAILED;
    });
    device.result = failed ? ReportResult::FAILED : ReportResult::INTERRUPTED;
    device.reason = trouble->outcome.message;
  } else if (last_sent == nullptr && not_sent != nullptr) {
    device.result = ResultOf(NotSentEnd(not_sent->outcome));
    device.reason = not_sent->outcome.message;
  } else if (kept != nullptr) {
    // Named by the run and never ended: its process ended first, or the run is still under way.
    device.result = ReportResult::INTERRUPTED;
    device.reason = UNFINISHED;
  } else {
    device.result = ReportResult::DONE;
  }
  if (device.result == ReportResult::DONE) device.reason.clear();
  // A request sent whose outcome never came says nothing itself.
  if (device.result == ReportResult::INTERRUPTED && device.reason.empty()) device.reason = UNFINISHED;
  if (kept != nullptr) {
    device.version = kept->version;
    row.snapshot = kept->snapshot;
  }
  return row;
}

bool Wanted(const ReportSelection& selection, const MacAddress& mac) {
  return selection.devices.empty() ||
         std::find(selection.devices.begin(), selection.devices.end(), mac) != selection.devices.end();
}

// The rows of one run, in its order, of the devices the selection wants.
StoreStatus RowsOfRun(FleetStore& store, const StoredRun& run, const ReportSelection& selection,
                      std::vector<RunRow>* rows) {
  std::vector<JournalEntry> entries;
  std::vector<RunDevice> kept;
  StoreStatus status = store.RunEntries(run.id, &entries);
  if (status.ok()) status = store.RunDevices(run.id, &kept);
  if (!status.ok()) return status;
  // The devices in the run's order: as it kept them, else in the order of their first entries.
  std::vector<std::pair<MacAddress, const RunDevice*>> devices;
  std::set<MacAddress> named;
  for (const RunDevice& device : kept) {
    if (named.insert(device.mac).second) devices.emplace_back(device.mac, &device);
  }
  if (kept.empty()) {
    for (const JournalEntry& entry : entries) {
      if (named.insert(entry.mac).second) devices.emplace_back(entry.mac, nullptr);
    }
  }
  std::map<MacAddress, std::vector<const JournalEntry*>> by_device;
  for (const JournalEntry& entry : entries) by_device[entry.mac].push_back(&entry);
  for (const auto& [mac, device] : devices) {
    if (Wanted(selection, mac)) rows->push_back(RowOf(mac, device, by_device[mac]));
  }
  return StoreStatus();
}

// The runs of a period: those started in it, and those with an entry written in it (a window's
// session begun the day before), oldest first.
StoreStatus RunsOfPeriod(FleetStore& store, const ReportSelection& selection, std::vector<StoredRun>* runs) {
  StoreStatus status = store.Runs(selection.since_us, selection.until_us, runs);
  if (!status.ok()) return status;
  HistoryQuery query;
  query.since_us = selection.since_us;
  query.until_us = selection.until_us;
  std::vector<JournalEntry> entries;
  status = store.History(query, &entries);
  if (!status.ok()) return status;
  std::set<RunId> have;
  for (const StoredRun& run : *runs) have.insert(run.id);
  std::vector<StoredRun> earlier;
  for (const JournalEntry& entry : entries) {
    if (!have.insert(entry.run).second) continue;
    StoredRun run;
    bool found = false;
    status = store.FindRun(entry.run, &run, &found);
    if (!status.ok()) return status;
    if (found) earlier.push_back(run);
  }
  runs->insert(runs->begin(), earlier.begin(), earlier.end());
  std::stable_sort(runs->begin(), runs->end(), [](const StoredRun& a, const StoredRun& b) {
    return a.started_us != b.started_us ? a.started_us < b.started_us : a.id < b.id;
  });
  return StoreStatus();
}

// Distinct texts, in the order first given, joined by ", ".
void AddName(std::vector<std::string>* names, const std::string& name) {
  if (!name.empty() && std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
}
std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

StoreStatus ReportFromStore(FleetStore& store, const ReportSelection& selection, std::int64_t now_us, Report* report) {
  std::vector<StoredRun> runs;
  StoreStatus status;
  if (selection.run != 0) {
    StoredRun run;
    bool found = false;
    status = store.FindRun(selection.run, &run, &found);
    if (!status.ok()) return status;
    if (!found) {
      status.error = StoreError::INVALID;
      status.detail = "no such run";
      return status;
    }
    runs.push_back(run);
  } else {
    status = RunsOfPeriod(store, selection, &runs);
    if (!status.ok()) return status;
  }

  // One row per device, in the order it first appears; a later run's row adds its steps and gives
  // the result, the reason and what was last read.
  std::vector<RunRow> rows;
  std::map<MacAddress, std::size_t> row_of;
  std::vector<std::int64_t> ends;  // per row: the end of the run that last gave it
  std::vector<std::string> operators;
  std::vector<std::string> hosts;
  for (const StoredRun& run : runs) {
    std::vector<RunRow> run_rows;
    status = RowsOfRun(store, run, selection, &run_rows);
    if (!status.ok()) return status;
    if (run_rows.empty()) continue;
    AddName(&operators, run.start.origin.login);
    AddName(&hosts, run.start.origin.host);
    const std::int64_t end = run.ended_us != 0 ? run.ended_us : now_us;
    for (RunRow& row : run_rows) {
      const auto [at, first] = row_of.emplace(row.device.mac, rows.size());
      if (first) {
        rows.push_back(std::move(row));
        ends.push_back(end);
        continue;
      }
      RunRow& kept = rows[at->second];
      ReportDevice& device = kept.device;
      ReportDevice& later = row.device;
      device.steps.insert(device.steps.end(), later.steps.begin(), later.steps.end());
      if (later.read_back != ReadBack::NONE) device.read_back = later.read_back;
      if (later.reboot != RebootCheck::NONE) {
        device.reboot = later.reboot;
        device.reboot_seconds = later.reboot_seconds;
      }
      if (later.time) device.time = later.time;
      if (!later.version.empty()) device.version = later.version;
      device.result = later.result;
      device.reason = later.reason;
      kept.snapshot = row.snapshot;
      ends[at->second] = end;
    }
  }

  std::vector<StoredDevice> inventory;
  if (!rows.empty()) status = store.Inventory(&inventory);
  if (!status.ok()) return status;
  report->devices.clear();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ReportDevice& device = rows[r].device;
    // What was last read: the run's own read, else the last before its run ended.
    Snapshot snapshot;
    bool found = false;
    status = rows[r].snapshot != 0 ? store.SnapshotById(rows[r].snapshot, &snapshot, &found)
                                   : store.SnapshotAt(device.mac, ends[r], &snapshot, &found);
    if (!status.ok()) return status;
    if (found) device.config = ReportConfigFromBlock(snapshot.block);
    if (device.version.empty()) {
      for (const StoredDevice& known : inventory) {
        if (known.last.mac == device.mac) device.version = known.last.version;
      }
    }
    report->devices.push_back(std::move(device));
  }

  report->operator_name = Joined(operators);
  report->host = Joined(hosts);
  if (selection.run != 0) {
    report->from = SecondsOf(runs[0].started_us);
    report->to = SecondsOf(runs[0].ended_us != 0 ? runs[0].ended_us : now_us);
  } else {
    const bool open_start = selection.since_us == std::numeric_limits<std::int64_t>::min();
    const bool open_end = selection.until_us == std::numeric_limits<std::int64_t>::max();
    report->from = SecondsOf(open_start ? (runs.empty() ? now_us : runs.front().started_us) : selection.since_us);
    // The end is not in the period: its last second is.
    report->to = SecondsOf(open_end ? now_us : selection.until_us - 1);
  }
  return StoreStatus();
}
