// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's words for what the engine, the fleet and the content checks report as typed
// outcomes: sentences for people (in the user's language, cli/translation.h), exit statuses and words
// for scripts. The window says these things in its own words.
#pragma once

#include <map>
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

// A configuration field as people read it: its name as set takes it in English ("target-ip").
const char* FieldName(ConfigField field);
// Items joined as a list: "config, uri, reboot".
std::string ListText(const std::vector<std::string>& items);
// A size for people: "1 MiB", "64 KiB", "300 bytes".
std::string ByteCountWords(std::size_t bytes);

// "\"10.77.0.300\": octet 4 (300) is above 255", or that it is no address at all.
std::string Ipv4ProblemText(const std::string& text, const Ipv4Problem& problem);
// "port \"x\": a port is a number from 0 to 65535"
std::string FieldProblemText(const FieldProblem& problem);
// "ip 10.77.0.3 is already reported by 02:77:00:00:00:02"
std::string ConfigProblemText(const ConfigProblem& problem);
// A guard rail's objection, "(forced)" after it when --force overrides it.
std::string ObjectionText(const std::string& problem, bool forced);
// "line 3: 3 cells, the header has 2"
std::string PlanProblemText(const PlanProblem& problem);
// "the URI takes 300 bytes; at most 255 fit"
std::string UriTooLongText(std::size_t bytes);
// A URI with a NUL byte or bytes that are not UTF-8.
std::string UriNotTextText(SecretTextProblem problem);
// A password (`what` names it: "the password in pw") with a NUL byte or bytes that are not UTF-8.
std::string PasswordNotTextText(const std::string& what, SecretTextProblem problem);
// A configuration written that its device does not report at its new address yet.
std::string NotSeenAtNewAddressText(const std::string& ip);

// Why a device cannot be commanded by its MAC (two devices answer with it), or empty.
std::string SharedMacText(const DeviceRecord& record);

// The step a word of the command line names ("read", "erase", "read-back"...), for people.
const char* StepNameOfWord(const std::string& word);
// Exit status of a command's outcome, and a sentence about it (empty for a success). `what` is the
// step's word in English ("read", "erase"), said in the user's language in the sentence.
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

// "read", "config", "uri", "new-password", "write-files", "reboot", "rebooting": for scripts.
const char* StepWord(FleetStep step);
// The same for people, in their language.
const char* StepName(FleetStep step);
// "ok", "refused", "invalid", "no-reply", "differs", "interrupted": for scripts.
const char* StatusWord(int status);
// A result's word (StatusWord's, "not-started" or "ready") for people, in their language.
const char* ResultName(const std::string& word);
// Failures counted by their result's word, for people: "1 refused, 2 no-reply".
std::string FailuresText(const std::map<std::string, int>& failures);
// Seconds as messages show them: "%g".
std::string SecondsText(double seconds);

// The step words of each step: {"config", "uri"}; and for people.
std::vector<std::string> StepWords(const std::vector<FleetStep>& steps);
std::vector<std::string> StepNames(const std::vector<FleetStep>& steps);
// What apply's DONE column shows for a row: its steps done, and how long a reboot took.
std::string DoneText(const RolloutRow& row);

// A row's verdict as the command line reports it: its status and the sentence that says why it is
// not ok.
struct VerdictReport {
  int status = EXIT_DONE;
  std::string message;              // for people
  std::string message_for_scripts;  // the same in English, for the JSON document
  std::string word;  // RESULT: ok, refused, ..., not-started
};
// timeout: the commands' wait; reboot_timeout_ms: how long a rebooted device was waited for; origin:
// where the row's password came from.
VerdictReport ReportOfVerdict(const RowVerdict& verdict, const RolloutRow& row, int timeout, int reboot_timeout_ms,
                              PasswordOrigin origin);
