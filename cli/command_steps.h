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
#include "config/config_fields.h"
#include "config/guard_rails.h"
#include "fleet/device_steps.h"

// "torvexa-cli: " + text + "\n" on standard error.
void Complain(const CommandContext& context, const std::string& text);

bool ObtainDevicePassword(const CommandContext& context, DevicePassword* password);

// Starts the loop. Returns the exit status: EXIT_USAGE when -i names no usable interface.
int StartSearchLoop(const CommandContext& context, SearchLoop& loop);

// Finds the one device `text` names. Returns the exit status; *index is set on success.
int LocateDevice(const CommandContext& context, SearchLoop& loop, const std::string& text, int* index);


// The device as a JSON object's first keys: {"mac","ip","alias"}.
Json DeviceHeader(const DeviceRecord& record);

// The end of a command on one device: the message on standard error and, with --json, the
// document with its result. Returns `status`.
int FinishOnDevice(const CommandContext& context, Json document, int status, const std::string& message);
// A command with one reply and nothing to show but its outcome: `what` names it in messages,
// `done_text` follows the MAC on standard error once the device accepted it.
int RunOneReply(const CommandContext& context, DeviceStart& start, const std::string& what,
                const std::function<CommandOutcome(DeviceLink& link, int timeout_ms)>& command,
                const std::string& done_text);
