// SPDX-License-Identifier: GPL-3.0-or-later
// Steps that several commands share: the password, the search loop, finding the device, the start
// and end of a command on one device. The dispatcher is in command_run.cpp, the page in
// page_source.*, and how changes are shown in cli_output.*.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/cli_output.h"
#include "cli/cli_words.h"
#include "cli/command.h"
#include "cli/exit_status.h"
#include "cli/field_syntax.h"
#include "cli/search_loop.h"
#include "cli/translation.h"
#include "config/config_fields.h"
#include "config/guard_rails.h"
#include "fleet/change_journal.h"
#include "fleet/device_steps.h"
#include "fleet/rollout.h"

// "torvexa-cli: " + text + "\n" on standard error.
void Complain(const CommandContext& context, const std::string& text);
// "warning: " + warning.
std::string WarningText(const std::string& warning);
// "02:77:00:00:00:01: " + text: what was done to a device.
std::string DeviceSaysText(const DeviceRecord& record, const std::string& text);
// "2 devices report 10.77.0.2 (02:77:00:00:00:01, 02:77:00:00:00:02)".
std::string DevicesReportingText(const SearchLoop& loop, const std::vector<int>& matches, const Ipv4Address& ip);

// The store's thread, or null when nothing is kept (writing) or there is nothing to read (reading).
StoreWorker* StoreForWriting(const CommandContext& context);
StoreWorker* StoreForReading(const CommandContext& context);
// The device `text` names in the store: a MAC, or the one address the store last saw a device at.
// False after saying why there is none.
bool FindStoredDevice(const CommandContext& context, StoreWorker& store, const std::string& text, MacAddress* mac);
// --since (since) or --until TIME into *time_us (its begin, or its end: --until 2025-06-01 takes that
// whole day); an empty text leaves it. False after saying why the text is no time.
bool ParseTimeOption(const CommandContext& context, const char* option, const std::string& text, bool since,
                     std::int64_t* time_us);
// --run ID into *run (0 for an empty text). False after saying why it is no run number.
bool ParseRunOption(const CommandContext& context, const std::string& text, RunId* run);
// Who runs the program: every run it journals says so.
RunOrigin OriginOf(const CommandContext& context);
// A run of `command` (batch: a plan over many devices) for the journal.
RunStart CommandRun(const CommandContext& context, const std::string& command, bool batch = false);
// The journal's entry of a request about to leave for `record`, in the file before anything is sent.
// False after saying why it could not be written: nothing may be sent.
bool BeginChange(const CommandContext& context, RunJournal& journal, const DeviceRecord& record,
                 const JournalRequest& request, EntryId* entry);

bool ObtainDevicePassword(const CommandContext& context, DevicePassword* password);

// Starts the loop, its searches recorded in the store. Returns the exit status: EXIT_USAGE when -i
// names no usable interface.
int StartSearchLoop(const CommandContext& context, SearchLoop& loop);

// Finds the one device `text` names. Returns the exit status; *index is set on success.
int LocateDevice(const CommandContext& context, SearchLoop& loop, const std::string& text, int* index);


// A plan of one row (a restore, a replacement) run on the loop as apply runs a plan: its device
// located among those that answered, read, checked by the guard rails, written and read back (a dry
// run reads and checks only), each step journaled by `journal`. Returns the rollout once it ended.
struct OneRow {
  PlanRow row;
  SecretText password;  // the device password (UTF-8)
  RolloutGoal goal = RolloutGoal::WRITE;
  bool force = false;
  std::shared_ptr<const FlashImage> image;  // for a row that writes files
  int reboot_timeout_ms = static_cast<int>(DEFAULT_REBOOT_TIMEOUT_S * 1000);
};
std::unique_ptr<Rollout> RunOneRow(const CommandContext& context, SearchLoop& loop, OneRow one, RolloutJournal& journal);
// A line about the row from its device's MAC and its changes ("port 9999 -> 80").
using OneRowLine = std::function<std::string(const std::string& mac, const std::string& changes)>;
// How it ended, as `set` says it: the differences (preview_line, on standard output, after a dry run
// or a refusal), the guard rails' objections, what was done (done_line, after a success); `document`
// gets the changes, problems, configuration read back and differences. Returns the exit status.
int FinishOneRow(const CommandContext& context, const Rollout& rollout, Json document,
                 const OneRowLine& preview_line, const OneRowLine& done_line, PasswordOrigin origin);

// The device as a JSON object's first keys: {"mac","ip","alias"}.
Json DeviceHeader(const DeviceRecord& record);

// The end of a command on one device: the message on standard error and, with --json, the
// document with its result (the message in English there). Returns `status`.
int FinishOnDevice(const CommandContext& context, Json document, int status, const Said& message);
// A command with one reply and nothing to show but its outcome: `what` names it in messages (its word
// in English, "erase": said in the user's language) and in the journal, `done_text` follows the MAC on
// standard error once the device accepted it. The request is journaled (`request`) before it leaves.
int RunOneReply(const CommandContext& context, DeviceStart& start, const std::string& what,
                const JournalRequest& request,
                const std::function<CommandOutcome(DeviceLink& link, int timeout_ms)>& command,
                const std::string& done_text);
