// What the device engine tells its owner. Events are values; the owner turns them into whatever
// it shows (the window into its texts, the command-line tool into its output).
#pragma once

#include <cstdint>
#include <functional>

#include "net/packet.h"

enum class EngineEventKind : std::uint8_t {
  DEVICE_CHANGED,     // a search reply was merged into the device table
  CONFIG_RECEIVED,    // the target sent its configuration block (its COMMAND_REPLY follows)
  COMMAND_REPLY,      // the target answered the last command
  BAD_REPLY,          // a sealed reply from the target did not open with the password
  TRANSFER_PROGRESS,  // a block of the running transfer was acknowledged
  TRANSFER_FINISHED,  // every block of the transfer is acknowledged
  TRANSFER_FAILED,    // the device stayed silent too long: the transfer gave up
};

enum class CommandOutcome : std::uint8_t {
  ACCEPTED,  // the reply opened with the password
  REFUSED,   // the device refused (both reply flags): the password is probably wrong
};

struct EngineEvent {
  EngineEventKind kind = EngineEventKind::DEVICE_CHANGED;

  // DEVICE_CHANGED: record index, whether it is new, and the CELL_* bits of what changed.
  int device = -1;
  bool added = false;
  unsigned changed = 0;

  // COMMAND_REPLY, CONFIG_RECEIVED, BAD_REPLY: the reply's command and parameter.
  std::uint16_t cmd = 0;
  std::uint16_t param = 0;
  CommandOutcome outcome = CommandOutcome::ACCEPTED;  // COMMAND_REPLY
  // COMMAND_REPLY, CONFIG_RECEIVED: the reply as received and opened. A listener may write into it.
  NetPacket packet{};

  // TRANSFER_*: blocks acknowledged and blocks in the transfer, counted when the event is delivered.
  int done = 0;
  int total = 0;
};

// Receives the engine's events on the owner's thread, from DeviceEngine::Dispatch. A plain callable:
// the engine knows nothing of who listens.
using EngineListener = std::function<void(EngineEvent& event)>;
