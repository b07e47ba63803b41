// SPDX-License-Identifier: GPL-3.0-or-later
// The steps a job takes on its device, each seen through to its end: a configuration written and read
// back, a new password proven with a read, a reboot waited for until the device answers again. They
// return what came of them (outcomes, differing fields, time gone); each front end says it in its own
// words.
#pragma once

#include <string>
#include <vector>

#include "config/config_block.h"
#include "config/config_fields.h"
#include "fleet/device_link.h"

// How long a rebooted device may take to answer a search again, by default.
constexpr double DEFAULT_REBOOT_TIMEOUT_S = 60;
// Searches that leave this soon after a reboot was acknowledged do not count: a device may still
// answer one before it has gone down.
constexpr int REBOOT_SETTLE_MS = 1000;
// The shortest wait for a rebooted device that can succeed: past the settle time, with time for the
// first search that counts and its answer.
constexpr double MIN_REBOOT_TIMEOUT_S = 1.5;
// How many devices a run works on at once, by default.
constexpr int DEFAULT_JOBS = 8;

// A configuration written, followed to its new address, and read back.
struct ConfigWriteResult {
  CommandOutcome write = CommandOutcome::NOT_SENT;
  // When the address changes: the new one, and whether the device reported it in a search reply
  // within the search time.
  bool moves = false;
  std::string new_ip;
  bool seen_at_new_ip = false;
  CommandOutcome read_back = CommandOutcome::NOT_SENT;  // NOT_SENT unless the write succeeded
  ConfigBlock readback{};
  std::vector<ConfigField> differing;  // fields that read back unlike what was written

  bool written() const { return Succeeded(write); }
  bool read() const { return Succeeded(read_back); }
  bool ok() const { return written() && read() && differing.empty(); }
};
// Writes `after` (the device had `before`), follows an address change for at most search_ms, reads
// the block back and compares it with what was written.
ConfigWriteResult WriteAndVerify(DeviceLink& link, const ConfigBlock& before, const ConfigBlock& after,
                                 int command_ms, int search_ms);

// A password change proven with a read under the new password, which the link keeps once the device
// took it.
struct PasswordChangeResult {
  CommandOutcome write = CommandOutcome::NOT_SENT;
  CommandOutcome proof = CommandOutcome::NOT_SENT;  // the read under the new password

  bool ok() const { return Succeeded(write) && Succeeded(proof); }
};
PasswordChangeResult ChangePassword(DeviceLink& link, const std::string& new_password, int command_ms);

// A reboot seen through: acknowledged, then the device answers a search again. A reboot sent but
// not acknowledged may have taken place all the same: its device is watched for too.
struct RebootResult {
  CommandOutcome command = CommandOutcome::NOT_SENT;
  AwaitEnd back = AwaitEnd::TIMED_OUT;  // once sent
  // From the acknowledgement (or, without one, from the sending) to its first answer; -1 unless it
  // answered again.
  double gone_seconds = -1;
  std::string ip;            // the address it answers at once back, or (seen) where it answered instead
  bool seen = false;         // TIMED_OUT: it answered, but at another address than the one waited for

  bool acknowledged() const { return Succeeded(command); }
  // Sent, but no acknowledgement came (lost, or a refusal anyone could have forged): the device may
  // have rebooted.
  bool possibly_sent() const { return command != CommandOutcome::NOT_SENT && !acknowledged(); }
  // It answered a search again, where it was waited for or elsewhere: it is up.
  bool answered() const { return command != CommandOutcome::NOT_SENT && (back == AwaitEnd::ANSWERED || seen); }
  bool ok() const { return acknowledged() && back == AwaitEnd::ANSWERED; }
};
// Reboots the device and waits at most reboot_timeout_ms for it to answer a search again, at `ip`
// unless it is empty (the address a plan gave it); also when the reboot was sent and not acknowledged.
RebootResult RebootAndReturn(DeviceLink& link, const std::string& ip, int command_ms, int reboot_timeout_ms);
