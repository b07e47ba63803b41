// SPDX-License-Identifier: GPL-3.0-or-later
// Steps that several commands share: the password, finding the device, the start and end of a
// command on one device, what a reply means, the page image, the configuration write with its
// read-back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_output.h"
#include "cli/command.h"
#include "cli/config_fields.h"
#include "cli/device_session.h"
#include "cli/exit_status.h"
#include "cli/guard_rails.h"

// "torvexa-cli: " + text + "\n" on standard error.
void Complain(const CommandContext& context, const std::string& text);

// The device password, as the global options and the environment give it (a prompt at most once).
struct DevicePassword {
  SecretText text;
  PasswordOrigin origin = PasswordOrigin::NONE;
};
bool ObtainDevicePassword(const CommandContext& context, DevicePassword* password);

// Exit status of a reply, and a sentence about it (empty for ACCEPTED). `what` names the step.
int ReplyStatus(Reply reply);
std::string ReplyText(Reply reply, const std::string& what, int timeout_ms, PasswordOrigin origin);

// Starts the session. Returns the exit status: EXIT_USAGE when -i names no usable interface.
int StartSession(const CommandContext& context, DeviceSession& session);

// Finds the one device `text` names. Returns the exit status; *index is set on success.
int LocateDevice(const CommandContext& context, DeviceSession& session, const std::string& text, int* index);

// The device as a JSON object's first keys: {"mac","ip","alias"}.
Json DeviceHeader(const DeviceRecord& record);

// The start every command on one device shares: the password, the session, the device.
struct DeviceStart {
  DevicePassword password;
  DeviceSession session;
  int index = -1;
};
// Obtains the password, starts the session and finds the device that `device` names. With
// needs_full_search the search runs its whole time first (for guard rails that compare with every
// device that answers, not only the first ones). Returns the exit status.
int StartOnDevice(const CommandContext& context, const std::string& device, DeviceStart* start,
                  bool needs_full_search = false);
// The end of a command on one device: the message on standard error and, with --json, the
// document with its result. Returns `status`.
int FinishOnDevice(const CommandContext& context, Json document, int status, const std::string& message);
// A command with one reply and nothing to show but its outcome: `what` names it in messages,
// `done_text` follows the MAC on standard error once the device accepted it.
int RunOneReply(const CommandContext& context, DeviceStart& start, const std::string& what,
                const std::function<Reply(DeviceLink& link, int timeout_ms)>& command, const std::string& done_text);

// The page to write: the file `page_path`, or the built-in page when it is empty. Returns the exit
// status (EXIT_USAGE when the file cannot be read).
int LoadPage(const CommandContext& context, const std::string& page_path, std::string* page);
// The page and the message table, placed into a fresh flash image. Returns the exit status
// (EXIT_USAGE when they do not fit).
int PlacePage(const CommandContext& context, FlashImage& image, const std::string& page);

// How a file write ended: EXIT_DONE, or the status and the sentence that says why it did not
// finish ("write-files: the device stopped answering after 3 of 41 blocks", interrupted, refused).
int TransferStatus(const TransferReport& report, PasswordOrigin origin, std::string* message);

// The configuration write of `set` and `apply`: writes `after`, follows an address change, reads
// the block back and compares it with what was written.
struct WriteOutcome {
  int status = EXIT_DONE;
  std::string message;                // why it failed, or a warning
  bool read_back = false;
  ConfigBlock readback{};
  std::vector<ConfigField> differing;  // fields that read back unlike what was written
};
WriteOutcome WriteAndVerify(DeviceLink& link, const ConfigBlock& before, const ConfigBlock& after,
                            const GlobalOptions& global, PasswordOrigin origin);

// "port 80 -> 8080; alias "a" -> "b"", for people: aliases as PrintableText shows them.
std::string ChangesText(const ConfigBlock& before, const ConfigBlock& after);
// {"port":{"from":80,"to":8080}}
Json ChangesJson(const ConfigBlock& before, const ConfigBlock& after);
// "port: wrote 8080, reads 8081"
std::string DifferencesText(const ConfigBlock& written, const ConfigBlock& readback,
                            const std::vector<ConfigField>& fields);
Json DifferencesJson(const ConfigBlock& written, const ConfigBlock& readback, const std::vector<ConfigField>& fields);

// The other devices and the addresses they report, for the guard rails.
std::vector<KnownDevice> KnownDevices(const DeviceSession& session);

// A password change proven with a read under the new password, which the link keeps. Returns the
// exit status.
int ChangePassword(DeviceLink& link, const std::string& new_password, int timeout_ms, PasswordOrigin origin,
                   std::string* message);

// How long a rebooted device may take to answer a search again, by default.
constexpr double DEFAULT_REBOOT_TIMEOUT_S = 60;
// Searches that leave this soon after a reboot was acknowledged do not count: a device may still
// answer one before it has gone down.
constexpr int REBOOT_SETTLE_MS = 1000;

// A reboot seen through: acknowledged, then the device answers a search again.
struct RebootOutcome {
  int status = EXIT_DONE;
  std::string message;
  double gone_seconds = -1;  // from the acknowledgement to its first answer; -1 unless it came back
  std::string ip;            // the address it answers at once back
};
// Reboots the device and waits at most reboot_timeout_ms for it to answer a search again, at `ip`
// unless it is empty (the address a plan gave it).
RebootOutcome RebootAndReturn(DeviceLink& link, const std::string& ip, int command_ms, int reboot_timeout_ms,
                              PasswordOrigin origin);

// Progress of a file transfer on a terminal: a bar, percent, blocks/s and time left.
class ProgressBar {
 public:
  ProgressBar(const CommandContext& context, bool enabled);
  void Show(int done, int total);
  void Finish();

 private:
  const CommandContext& context_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
};

// "ok", "refused", "invalid", "no-reply", "differs", "interrupted".
const char* StatusWord(int status);
