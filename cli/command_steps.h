// SPDX-License-Identifier: GPL-3.0-or-later
// Steps that several commands share: the password, finding the device, the start and end of a
// command on one device, the page image, the changes of a configuration as the command line shows
// them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/cli_output.h"
#include "cli/cli_words.h"
#include "cli/command.h"
#include "cli/device_session.h"
#include "cli/exit_status.h"
#include "cli/field_syntax.h"
#include "config/config_fields.h"
#include "config/guard_rails.h"
#include "fleet/device_steps.h"

// "torvexa-cli: " + text + "\n" on standard error.
void Complain(const CommandContext& context, const std::string& text);

bool ObtainDevicePassword(const CommandContext& context, DevicePassword* password);

// Starts the session. Returns the exit status: EXIT_USAGE when -i names no usable interface.
int StartSession(const CommandContext& context, DeviceSession& session);

// Finds the one device `text` names. Returns the exit status; *index is set on success.
int LocateDevice(const CommandContext& context, DeviceSession& session, const std::string& text, int* index);

// Why a device cannot be commanded by its MAC (two devices answer with it), or empty.
std::string SharedMacText(const DeviceRecord& record);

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

// The page to write: the file `page_path`, or the built-in page when it is empty. Returns the exit
// status (EXIT_USAGE when the file cannot be read).
int LoadPage(const CommandContext& context, const std::string& page_path, std::string* page);
// The page and the message table, placed into a fresh flash image (*image). Returns the exit status
// (EXIT_USAGE when they do not fit).
int PlacePage(const CommandContext& context, const std::string& page, std::shared_ptr<const FlashImage>* image);

// "port 80 -> 8080; alias "a" -> "b"", for people: aliases as PrintableText shows them.
std::string ChangesText(const ConfigBlock& before, const ConfigBlock& after);
// {"port":{"from":80,"to":8080}}
Json ChangesJson(const ConfigBlock& before, const ConfigBlock& after);
Json DifferencesJson(const ConfigBlock& written, const ConfigBlock& readback, const std::vector<ConfigField>& fields);

// The other devices and the addresses they report, for the guard rails.
std::vector<KnownDevice> KnownDevices(const DeviceSession& session);
