// SPDX-License-Identifier: GPL-3.0-or-later
// What the device engine tells its owners, in their terms: which command, what came of it, how far a
// transfer has gone. No wire codes: how a command travels and how its reply is recognised is the
// engine's business alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/addresses.h"

// The configuration block a device sends and takes: 256 bytes (its layout belongs to config/).
constexpr std::size_t CONFIG_BLOCK_SIZE = 256;
constexpr std::size_t DEVICE_MAC_SIZE = 6;
constexpr std::size_t DEVICE_TOKEN_SIZE = 6;

enum class DeviceCommand : std::uint8_t {
  READ_CONFIG,
  WRITE_CONFIG,
  REBOOT,
  ERASE_FIRMWARE,
  WRITE_URI,
  WRITE_PASSWORD,
  WRITE_FILES,  // a file transfer: only its refusals and unreadable echoes arrive as TRANSFER_REPLY
};

enum class CommandOutcome : std::uint8_t {
  ACCEPTED,          // the device answered, and its reply opened with the session's password
  CONFIG_RECEIVED,   // READ_CONFIG: the device's configuration block came back and opened (event.config)
  PASSWORD_CHANGED,  // WRITE_PASSWORD: the acknowledgement opened only under the new password, as a
                     // device that took it seals it
  REFUSED,           // the device refused: it could not verify the password
  BAD_REPLY,         // the device answered, but its reply opened under no password the session holds
  NO_REPLY,          // nothing came before the deadline (only from a wait with a deadline)
  NOT_SENT,          // nothing left: no device chosen, no socket, or the session's transfer runs
};

enum class EngineEventKind : std::uint8_t {
  DEVICE_CHANGED,     // a search reply was merged into the device table
  COMMAND_DONE,       // a session's command ended with `outcome`
  TRANSFER_REPLY,     // during a session's transfer the device refused a block (REFUSED) or its echo
                      // opened under no password (BAD_REPLY); the transfer goes on
  TRANSFER_PROGRESS,  // a block of a session's transfer was acknowledged
  TRANSFER_FINISHED,  // every block of the transfer is acknowledged
  TRANSFER_FAILED,    // the device stayed silent too long: the transfer gave up
};

struct EngineEvent {
  EngineEventKind kind = EngineEventKind::DEVICE_CHANGED;

  // Every session event: the session's id and the device it is about.
  std::uint32_t session = 0;
  MacAddress mac{};

  // DEVICE_CHANGED: record index, whether it is new, and the CELL_* bits of what changed.
  int device = -1;
  bool added = false;
  unsigned changed = 0;

  // COMMAND_DONE, TRANSFER_REPLY.
  DeviceCommand command = DeviceCommand::READ_CONFIG;
  CommandOutcome outcome = CommandOutcome::ACCEPTED;
  // CONFIG_RECEIVED: the block as received and opened. A listener may write into it.
  std::uint8_t config[CONFIG_BLOCK_SIZE] = {};

  // TRANSFER_*: blocks acknowledged and blocks in the transfer, counted when the event is delivered.
  int done = 0;
  int total = 0;
};

// Receives events on the thread that asked for them (DeviceEngine::Dispatch). A plain callable: the
// engine knows nothing of who listens.
using EngineListener = std::function<void(EngineEvent& event)>;
