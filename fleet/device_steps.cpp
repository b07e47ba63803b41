// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/device_steps.h"

#include <cstring>

ConfigWriteResult WriteAndVerify(DeviceLink& link, const ConfigBlock& before, const ConfigBlock& after,
                                 int command_ms, int search_ms) {
  ConfigWriteResult result;
  result.write = link.WriteConfig(after, command_ms);
  if (!result.written()) return result;
  if (std::memcmp(before.device_ip, after.device_ip, 4) != 0) {
    result.moves = true;
    result.new_ip = Ipv4Text(after.device_ip);
    // Commands go by MAC, so the read-back works either way; the search shows where the device is now.
    const auto now = link.Now();
    const AwaitResult moved = link.AwaitAnswer(result.new_ip, now, now + std::chrono::milliseconds(search_ms));
    result.seen_at_new_ip = moved.end == AwaitEnd::ANSWERED;
  }
  result.read_back = link.ReadConfig(&result.readback, command_ms);
  if (result.read()) result.differing = DifferingFields(after, result.readback);
  return result;
}

PasswordChangeResult ChangePassword(DeviceLink& link, const std::string& new_password, int command_ms) {
  PasswordChangeResult result;
  result.write = link.WritePassword(new_password, command_ms);
  if (!Succeeded(result.write)) return result;
  // The switch must come before the read, which would otherwise be sealed with the old password
  // and prove nothing about the new one.
  link.SetPassword(new_password);
  ConfigBlock proof;
  result.proof = link.ReadConfig(&proof, command_ms);
  return result;
}

RebootResult RebootAndReturn(DeviceLink& link, const std::string& ip, int command_ms, int reboot_timeout_ms) {
  RebootResult result;
  link.Step(FleetStep::REBOOT);
  const auto sent = link.Now();
  const std::int64_t sent_us = link.NowMicroseconds();
  result.command = link.Reboot(command_ms);
  if (result.command == CommandOutcome::NOT_SENT) return result;
  // Without an acknowledgement the device may still have rebooted (the acknowledgement lost, or a
  // refusal that anyone could have forged): it is watched for all the same, from the moment the
  // command left, when it may have gone down.
  const auto from = result.acknowledged() ? link.Now() : sent;
  const std::int64_t from_us = result.acknowledged() ? link.NowMicroseconds() : sent_us;
  link.Step(FleetStep::REBOOTING);
  const AwaitResult back = link.AwaitAnswer(ip, from + std::chrono::milliseconds(REBOOT_SETTLE_MS),
                                            from + std::chrono::milliseconds(reboot_timeout_ms));
  result.back = back.end;
  if (back.end == AwaitEnd::ANSWERED) {
    result.gone_seconds = static_cast<double>(back.answer.at_us - from_us) / 1e6;
    result.ip = back.answer.ip;
  } else if (back.end == AwaitEnd::TIMED_OUT && back.seen) {
    result.seen = true;
    result.ip = back.answer.ip;
  }
  return result;
}
