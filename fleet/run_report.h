// SPDX-License-Identifier: GPL-3.0-or-later
// The acceptance report of what the store holds, for both front ends: one run (a batch, an `apply`,
// one command), or every run of a period, of every device or of some. Made from what was really done
// and read back, with no device contacted: the devices each run was about and how each ended (the
// run's devices), what was done to each (the journal's entries, those never sent left out), the
// configuration last read back (the snapshots) and the version it reported (the run's record of it,
// else the inventory).
//
// The runs of a period are those started in it and those with an entry written in it (a window's
// session begun the day before), each whole. A device in several runs is one row: every step of
// every run, in order, and the result, the reason and the configuration of its last run (its last
// configuration read before that run ended, when the run read none). A run whose process ended
// before the run did leaves its devices as the journal has them: a request whose outcome never came
// is interrupted, and so is a device the run had not finished with. Reasons are the journal's
// (English) words.
//
// Threads: the store's (a StoreWorker's task); the report is plain data, for any thread after.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "report/report.h"
#include "store/fleet_store.h"

// Which runs and devices a report is of.
struct ReportSelection {
  RunId run = 0;  // one run; 0: the runs of the period below
  std::int64_t since_us = std::numeric_limits<std::int64_t>::min();
  std::int64_t until_us = std::numeric_limits<std::int64_t>::max();
  std::vector<MacAddress> devices;  // only these; empty: every device
};

// Fills the report's period, operators, hosts and devices (in the order of the runs) from the store.
// `now_us`: where a period without an end ends, and a run still under way. INVALID (detail "no such
// run") when the selection's run is not in the store. The caller fills in the rest: title, site,
// time of making, zone, version.
StoreStatus ReportFromStore(FleetStore& store, const ReportSelection& selection, std::int64_t now_us, Report* report);
