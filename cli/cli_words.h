// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's words for what the engine, the fleet and the content checks report as typed
// outcomes: sentences for people, exit statuses for scripts. Only the command line says these things
// in English; the window says them in its own words.
#pragma once

#include <string>
#include <vector>

#include "base/addresses.h"
#include "cli/exit_status.h"
#include "cli/password_source.h"
#include "config/config_fields.h"
#include "config/guard_rails.h"
#include "device/engine_events.h"
#include "fleet/device_steps.h"
#include "fleet/job_events.h"
#include "fleet/plan.h"
#include "fleet/rollout_row.h"

// "\"10.77.0.300\": octet 4 (300) is above 255", or that it is no address at all.
std::string Ipv4ProblemText(const std::string& text, const Ipv4Problem& problem);
// "port \"x\": a port is a number from 0 to 65535"
std::string FieldProblemText(const FieldProblem& problem);
// "ip 10.77.0.3 is already reported by 02:77:00:00:00:02"
std::string ConfigProblemText(const ConfigProblem& problem);
// "line 3: 3 cells, the header has 2"
std::string PlanProblemText(const PlanProblem& problem);
// "the URI takes 300 bytes; at most 255 fit"
std::string UriTooLongText(std::size_t bytes);
// A URI with a NUL byte or bytes that are not UTF-8.
std::string UriNotTextText(SecretTextProblem problem);

// Why a device cannot be commanded by its MAC (two devices answer with it), or empty.
std::string SharedMacText(const DeviceRecord& record);

// Exit status of a command's outcome, and a sentence about it (empty for a success). `what` names
// the step in the sentence.
int OutcomeStatus(CommandOutcome outcome);
std::string OutcomeText(CommandOutcome outcome, const std::string& what, int timeout_ms, PasswordOrigin origin);

// How each step of a job ended: the exit status and, when it did not end well (or has a warning),
// the sentence that says why.
// written: the block that was written, for the differences it reads back with.
int ConfigWriteStatus(const ConfigWriteResult& result, const ConfigBlock& written, int timeout_ms,
                      PasswordOrigin origin, std::string* message);
int PasswordChangeStatus(const PasswordChangeResult& result, int timeout_ms, PasswordOrigin origin,
                         std::string* message);
int TransferStatus(const TransferResult& result, PasswordOrigin origin, std::string* message);
// ip: the address the device was waited for at (empty for any).
int RebootStatus(const RebootResult& result, const std::string& ip, int command_ms, int reboot_timeout_ms,
                 PasswordOrigin origin, std::string* message);

// "port: wrote 8080, reads 8081"
std::string DifferencesText(const ConfigBlock& written, const ConfigBlock& readback,
                            const std::vector<ConfigField>& fields);

// "read", "config", "uri", "new-password", "write-files", "reboot", "rebooting".
const char* StepWord(FleetStep step);
// "ok", "refused", "invalid", "no-reply", "differs", "interrupted".
const char* StatusWord(int status);
// Seconds as messages show them: "%g".
std::string SecondsText(double seconds);

// The step words of each step: {"config", "uri"}.
std::vector<std::string> StepWords(const std::vector<FleetStep>& steps);
// What apply's DONE column shows for a row: its steps done, and how long a reboot took.
std::string DoneText(const RolloutRow& row);

// A row's verdict as the command line reports it: its status and the sentence that says why it is
// not ok.
struct VerdictReport {
  int status = EXIT_DONE;
  std::string message;
  std::string word;  // RESULT: ok, refused, ..., not-started
};
// timeout: the commands' wait; reboot_timeout_ms: how long a rebooted device was waited for; origin:
// where the row's password came from.
VerdictReport ReportOfVerdict(const RowVerdict& verdict, const RolloutRow& row, int timeout, int reboot_timeout_ms,
                              PasswordOrigin origin);
