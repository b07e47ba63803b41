// SPDX-License-Identifier: GPL-3.0-or-later
// What the command line prints of the store: times, the inventory's devices, the journal's entries
// and snapshots, each described once for its table, JSON and CSV. Device texts from the store are
// the devices' own: shown printable to people (the records' texts are for tables, which make every
// cell printable), escaped in JSON, guarded in CSV, as everywhere else.
#pragma once

#include <cstdint>
#include <string>

#include "cli/output_record.h"
#include "store/fleet_store.h"
#include "store/store_time.h"

// A time of the realtime clock (microseconds since 1970): "2025-06-01 10:00:04.125" in local time
// for people, "2025-06-01T02:00:04.125Z" in UTC for scripts.
std::string TimeText(std::int64_t unix_us, bool utc);
// The same for a time the store may lack (0): null for scripts, "-" for people.
Json StoredTimeJson(std::int64_t unix_us);
std::string StoredTimeText(std::int64_t unix_us);

// "ok" (acknowledged, verified, back), "failed" (failed, not sent) or "unknown": whether the request
// did what was asked, as history --json says it.
const char* OutcomeWord(JournalResult result);

// A device of the inventory: mac, alias, ip, version, interface, first_seen, last_seen,
// last_snapshot, last_change.
OutputRecord InventoryRecord(const StoredDevice& device);
// A journal entry: time, mac, ip, action, changes ([{"field","from","to"}]), what else the action
// carries (uri; page_bytes and page_sha256; snapshot; counterpart), outcome, result, back_seconds,
// message, operator, host, front_end, run, completed.
OutputRecord EntryRecord(const JournalEntry& entry);
// A snapshot: id, time, confirmed, answered_from, config.
OutputRecord SnapshotRecord(const Snapshot& snapshot);
