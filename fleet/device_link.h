// SPDX-License-Identifier: GPL-3.0-or-later
// One device's line, for the thread that runs that device's job in a run over many devices: its
// commands, its file write, and the searches through which the job sees its device answer again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/addresses.h"
#include "config/config_block.h"
#include "device/device_engine.h"
#include "device/device_record.h"
#include "fleet/answer_board.h"
#include "fleet/job_events.h"

// Whether a command's outcome is a success: the device answered and its reply opened (a configuration
// came back, or a new password was taken).
bool Succeeded(CommandOutcome outcome);

// How a file write ended.
struct TransferResult {
  bool finished = false;     // every block acknowledged
  bool refused = false;      // the device refused a block (wrong password)
  bool interrupted = false;  // the run was cut short while the blocks went
  int done = 0;
  int total = 0;
  double seconds = 0;  // from the start to the last acknowledgement or the give-up
};

// What a job does with its device, whatever carries it: the engine's own link (EngineLink), or a
// test's simulated network. Made, used and destroyed on the job's thread.
class DeviceLink {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~DeviceLink() = default;

  virtual const MacAddress& mac() const = 0;

  // The password that seals its commands, in UTF-8.
  virtual void SetPassword(const std::string& password) = 0;

  // Each waits at most timeout_ms, sending again when that is harmless (CommandSession::Run).
  virtual CommandOutcome ReadConfig(ConfigBlock* block, int timeout_ms) = 0;
  virtual CommandOutcome WriteConfig(const ConfigBlock& block, int timeout_ms) = 0;
  virtual CommandOutcome Reboot(int timeout_ms) = 0;
  virtual CommandOutcome EraseFirmware(int timeout_ms) = 0;
  virtual CommandOutcome WriteUri(const std::string& uri, int timeout_ms) = 0;
  // PASSWORD_CHANGED when the device took the new password (its acknowledgement opens only under
  // it). The link's password is not changed.
  virtual CommandOutcome WritePassword(const std::string& password, int timeout_ms) = 0;
  // Writes the image, which other links may be writing too; every acknowledged block is reported
  // (JobEventKind::BLOCKS). Ends when every block is acknowledged, the transfer gives up or the run is
  // cut short; with stop_on_refusal also at the first refusal.
  virtual TransferResult WriteFiles(std::shared_ptr<const FlashImage> image, bool stop_on_refusal) = 0;

  // Waits until the device answers a search that leaves at `not_before` or later, at `ip` unless it
  // is empty; at most until `deadline`. Its commands carry the token of that answer from then on.
  virtual AwaitResult AwaitAnswer(const std::string& ip, Clock::time_point not_before, Clock::time_point deadline) = 0;

  // The run was stopped: start no further step.
  virtual bool stopped() const = 0;
  // The job goes on with `step` (reported to the owner).
  virtual void Step(FleetStep step) = 0;

  // The clock its waits are on, and (in microseconds) the one of its answers' at_us.
  virtual Clock::time_point Now() const { return Clock::now(); }
  virtual std::int64_t NowMicroseconds() const { return MonotonicMicroseconds(); }
};
