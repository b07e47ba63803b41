// SPDX-License-Identifier: GPL-3.0-or-later
// The schema of the store, one step per version. A step once released is never changed: a new
// version adds a step (ALTER TABLE, a new table, an index) at the end, and STORE_SCHEMA_VERSION
// follows.
//
// Version 1:
//
// devices      every device ever seen, one row per MAC (the 48 bits as an integer, the first
//              octet highest), with what it said last: alias (UTF-8, or the device's bytes when
//              they were not text), ip, version, the interface its answer came in on, and the times
//              of its first and last answers. Written once per search round.
// snapshots    every configuration block read: the MAC, the address it answered from, the 256
//              bytes as read (without the zero bytes at their end: most of the block is unused and
//              zero) and the fields decoded from them (alias ... target_port, as FieldText and the
//              block's numbers give them, for people reading the file). A read identical to the
//              device's last one (same bytes, same address) only moves confirmed_us on.
// runs         one row per batch, `apply` or single command: who (login, host, front end), what
//              started it (command; batch = 1 for a plan over many devices), when it started and
//              ended (NULL: it is running, or its process died).
// journal      one row per request that changes a device, inserted before the request leaves with
//              outcome 'unknown' and completed after: its run, time, MAC, the address the request
//              went to, the action and what was asked of it (the URI's text; a page's size and
//              SHA-256; the snapshot a restore wrote back; the other unit of a replacement), and the
//              outcome with the reboot's seconds or the failure's message. A password entry holds
//              nothing but its action: the table checks it.
// changes      the fields a config, restore or replace entry changed: field (as FieldKey names it),
//              its text before (from_value) and after (to_value).
//
// Version 2:
//
// run_devices  every device a run of a plan (a batch, an `apply`, a restore, a replacement) was
//              about, in the run's order (position), written once the devices were looked for:
//              where it answered the search ('' when it did not) and the version it reported; and
//              once its row ended, how (ending: done, failed, interrupted, not-reached; 'unknown'
//              until then, and for ever when its process died first), why it is not done (message)
//              and the configuration last read from it in the run (snapshot). A device with nothing
//              to change has no journal entry: here the run still names it.
//
// Times are microseconds since 1970-01-01T00:00:00Z. Names of actions, outcomes and front ends are
// the texts JournalActionName, JournalResultName and FrontEndName give, so that the file reads the
// same whatever order the program's enums take. No column anywhere holds a password or anything
// made from one.
//
// Indexes serve the queries: journal by device and time (a device's history, its last change, its
// last URI), by time (everyone's history between two times) and by run; snapshots by device and time
// (the snapshot at or before a time); runs of batches by id (the last batch), runs by the time they
// started (the runs of a period).
#include "store/store_schema.h"

const char* const STORE_MIGRATIONS[] = {
    // 0 -> 1
    R"sql(
CREATE TABLE devices(
  mac INTEGER PRIMARY KEY,
  alias TEXT NOT NULL,
  ip TEXT NOT NULL,
  version TEXT NOT NULL,
  interface TEXT NOT NULL,
  first_seen_us INTEGER NOT NULL,
  last_seen_us INTEGER NOT NULL
) STRICT;

CREATE TABLE snapshots(
  id INTEGER PRIMARY KEY,
  mac INTEGER NOT NULL,
  answered_from TEXT NOT NULL,
  read_us INTEGER NOT NULL,
  confirmed_us INTEGER NOT NULL,
  block BLOB NOT NULL CHECK(length(block) <= 256),
  alias TEXT NOT NULL,
  ip TEXT NOT NULL,
  port INTEGER NOT NULL,
  mask TEXT NOT NULL,
  gateway TEXT NOT NULL,
  mode INTEGER NOT NULL,
  target_ip TEXT NOT NULL,
  target_port INTEGER NOT NULL
) STRICT;
CREATE INDEX snapshots_by_device ON snapshots(mac, read_us);

CREATE TABLE runs(
  id INTEGER PRIMARY KEY,
  started_us INTEGER NOT NULL,
  ended_us INTEGER,
  login TEXT NOT NULL,
  host TEXT NOT NULL,
  front_end TEXT NOT NULL CHECK(front_end IN ('window', 'batch-window', 'cli', 'ansible', 'watch')),
  command TEXT NOT NULL,
  batch INTEGER NOT NULL CHECK(batch IN (0, 1))
) STRICT;
CREATE INDEX runs_batches ON runs(id) WHERE batch = 1;

CREATE TABLE journal(
  id INTEGER PRIMARY KEY,
  run INTEGER NOT NULL REFERENCES runs(id),
  time_us INTEGER NOT NULL,
  mac INTEGER NOT NULL,
  ip TEXT NOT NULL,
  action TEXT NOT NULL
    CHECK(action IN ('config', 'uri', 'password', 'files', 'reboot', 'erase', 'restore', 'replace')),
  uri TEXT CHECK(uri IS NULL OR action = 'uri'),
  page_bytes INTEGER CHECK(page_bytes IS NULL OR action = 'files'),
  page_sha256 TEXT CHECK(page_sha256 IS NULL OR action = 'files'),
  snapshot INTEGER REFERENCES snapshots(id) CHECK(snapshot IS NULL OR action = 'restore'),
  counterpart INTEGER CHECK(counterpart IS NULL OR action = 'replace'),
  outcome TEXT NOT NULL DEFAULT 'unknown'
    CHECK(outcome IN ('unknown', 'not-sent', 'acknowledged', 'verified', 'back', 'failed')),
  back_seconds REAL,
  message TEXT,
  completed_us INTEGER
) STRICT;
CREATE INDEX journal_by_device ON journal(mac, time_us);
CREATE INDEX journal_by_time ON journal(time_us);
CREATE INDEX journal_by_run ON journal(run);

CREATE TABLE changes(
  entry INTEGER NOT NULL REFERENCES journal(id),
  field TEXT NOT NULL
    CHECK(field IN ('alias', 'ip', 'port', 'mask', 'gateway', 'mode', 'target_ip', 'target_port')),
  from_value TEXT NOT NULL,
  to_value TEXT NOT NULL,
  PRIMARY KEY(entry, field)
) STRICT, WITHOUT ROWID;

PRAGMA application_id = 1414944838; -- STORE_APPLICATION_ID, "TVXF"
PRAGMA user_version = 1;
)sql",
    // 1 -> 2
    R"sql(
CREATE TABLE run_devices(
  run INTEGER NOT NULL REFERENCES runs(id),
  position INTEGER NOT NULL,
  mac INTEGER NOT NULL,
  ip TEXT NOT NULL,
  version TEXT NOT NULL,
  ending TEXT NOT NULL DEFAULT 'unknown'
    CHECK(ending IN ('unknown', 'done', 'failed', 'interrupted', 'not-reached')),
  message TEXT,
  snapshot INTEGER REFERENCES snapshots(id),
  ended_us INTEGER,
  PRIMARY KEY(run, position)
) STRICT, WITHOUT ROWID;
CREATE INDEX runs_by_time ON runs(started_us);

PRAGMA user_version = 2;
)sql",
    nullptr,
};
