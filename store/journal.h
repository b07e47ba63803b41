// SPDX-License-Identifier: GPL-3.0-or-later
// What the journal says of a request that changes a device: which run it belonged to and who ran it,
// what was asked, and what came of it. Plain data; the store keeps it (store/fleet_store.h) and each
// front end words it.
//
// No password is ever in the journal, in any form: a hash of a short password is the password. A
// password request carries nothing but the fact that it was made, and the store keeps no other field
// of it, whatever the caller left in them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/addresses.h"
#include "config/config_block.h"
#include "config/config_fields.h"

using RunId = std::int64_t;
using EntryId = std::int64_t;
using SnapshotId = std::int64_t;

// Where a run was started from.
enum class FrontEnd { WINDOW, BATCH_WINDOW, CLI, ANSIBLE, WATCHER };
// "window", "batch-window", "cli", "ansible", "watch".
const char* FrontEndName(FrontEnd front_end);
bool FrontEndFromName(const std::string& name, FrontEnd* front_end);

struct RunOrigin {
  std::string login;  // the operator's login name
  std::string host;   // the host name
  FrontEnd front_end = FrontEnd::CLI;
};
// This process's: the login name of its real user (its number when the account has no name) and
// the host's name.
RunOrigin ThisProcessOrigin(FrontEnd front_end);

// One batch, one `apply`, or one command on one device: every entry belongs to a run.
struct RunStart {
  RunOrigin origin;
  std::string command;  // what started it: "apply", "set", "restore", "batch", ...
  bool batch = false;   // a plan over many devices (a batch or an `apply`), which "the last run" finds
};

struct StoredRun {
  RunId id = 0;
  RunStart start;
  std::int64_t started_us = 0;
  std::int64_t ended_us = 0;  // 0 while it runs, or when its process ended without saying so
};

enum class JournalAction { CONFIG, URI, PASSWORD, FILES, REBOOT, ERASE, RESTORE, REPLACE };
// "config", "uri", "password", "files", "reboot", "erase", "restore", "replace".
const char* JournalActionName(JournalAction action);
bool JournalActionFromName(const std::string& name, JournalAction* action);

// One field of a configuration before and after, as FieldText writes it (the alias in UTF-8, or the
// bytes the device sent when they were not text).
struct RecordedChange {
  ConfigField field = ConfigField::ALIAS;
  std::string from;
  std::string to;
};

// What was asked of a device. Made by the functions below; the store keeps only what the action
// carries.
struct JournalRequest {
  JournalAction action = JournalAction::REBOOT;
  std::vector<RecordedChange> changes;  // CONFIG, RESTORE, REPLACE: in show order
  std::string uri;                      // URI: as written (UTF-8)
  std::int64_t page_bytes = 0;          // FILES: the page's size
  std::string page_sha256;              // FILES: its SHA-256, 64 lower-case hex digits
  SnapshotId snapshot = 0;              // RESTORE: the snapshot written back (0: none named)
  bool has_counterpart = false;         // REPLACE: the other unit (the one replaced, or its successor)
  MacAddress counterpart{};
};

// The fields in which `after` differs from `before`.
JournalRequest ConfigRequest(const ConfigBlock& before, const ConfigBlock& after);
// A configuration written with nothing read before it (a window writes its form whatever it shows):
// every field as written, what it was before not known (empty).
JournalRequest ConfigRequestUnread(const ConfigBlock& after);
JournalRequest RestoreRequest(const ConfigBlock& before, const ConfigBlock& after, SnapshotId snapshot);
JournalRequest ReplaceRequest(const ConfigBlock& before, const ConfigBlock& after, const MacAddress& counterpart);
JournalRequest UriRequest(const std::string& uri);
// Only that the password was changed.
JournalRequest PasswordRequest();
// The page as written (the message table written with it is the program's own).
JournalRequest FilesRequest(const std::string& page);
JournalRequest RebootRequest();
JournalRequest EraseRequest();

enum class JournalResult {
  UNKNOWN,       // the request may have left; nothing came back yet (or its process ended first)
  NOT_SENT,      // the run stopped before the request left
  ACKNOWLEDGED,  // the device acknowledged it
  VERIFIED,      // acknowledged, and read back as written
  BACK,          // a reboot acknowledged, and the device answered again after `back_seconds`
  FAILED,        // `message` says why
};
// "unknown", "not-sent", "acknowledged", "verified", "back", "failed".
const char* JournalResultName(JournalResult result);
bool JournalResultFromName(const std::string& name, JournalResult* result);

struct JournalOutcome {
  JournalResult result = JournalResult::UNKNOWN;
  double back_seconds = -1;  // BACK
  std::string message;       // why it failed, or what else is worth keeping (English, untranslated)
};

// How a device a run was about ended, as the run judged it once nothing more was to be done to it.
enum class DeviceEnd {
  UNKNOWN,      // not said: the run is under way, or its process ended first
  DONE,         // everything asked of it was done (or nothing needed doing)
  FAILED,       // something asked of it failed, or was refused or held back
  INTERRUPTED,  // the run was stopped before it was done with the device
  NOT_REACHED,  // it did not answer: nothing was asked of it
};
// "unknown", "done", "failed", "interrupted", "not-reached".
const char* DeviceEndName(DeviceEnd end);
bool DeviceEndFromName(const std::string& name, DeviceEnd* end);

// A device a run of a plan was about (a batch, an `apply`, a restore or replacement): every planned
// row, whether anything was sent to it or not, so that a run names even the devices it found with
// nothing to change. Written once the devices were looked for, before anything is read, and ended
// with its row.
struct RunDevice {
  std::int64_t position = 0;  // its row's place in the run, from 0
  MacAddress mac{};
  std::string ip;       // where it answered the search; empty when it did not
  std::string version;  // the firmware version it reported then
  DeviceEnd end = DeviceEnd::UNKNOWN;
  std::string message;      // why it is not done (English, untranslated, as the entries' messages)
  SnapshotId snapshot = 0;  // the configuration last read from it in the run; 0: none was read
  std::int64_t ended_us = 0;  // when its end was written; 0: not yet
};

// One entry as the store returns it.
struct JournalEntry {
  EntryId id = 0;
  RunId run = 0;
  RunOrigin origin;             // its run's
  std::int64_t time_us = 0;     // when it was written: before the request left
  std::int64_t completed_us = 0;  // when its outcome was last written; 0: never
  MacAddress mac{};
  std::string ip;  // the address the request went to
  JournalRequest request;
  JournalOutcome outcome;
};
