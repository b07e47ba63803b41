// SPDX-License-Identifier: GPL-3.0-or-later
// One device's line to the engine, for the thread that runs that device's job in a run over many
// devices: a command session of its own (so that N devices are talked to from N threads at once, each
// on the interface it answered through), and the owner's searches, through which the job sees its
// device answer again. Made, used and destroyed on the job's thread by FleetRunner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/addresses.h"
#include "config/config_block.h"
#include "device/device_engine.h"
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

class DeviceLink {
 public:
  using Clock = std::chrono::steady_clock;

  // What a link shares with the run it belongs to.
  struct Parts {
    DeviceEngine& engine;
    AnswerBoard& answers;
    std::function<bool()> stopping;      // start no further step
    const std::atomic<bool>& cut_short;  // end transfers and waits under way
    std::function<void(const JobEvent& event)> report;  // to the owner
  };
  // record: the device as the table had it when the job began.
  DeviceLink(const Parts& parts, std::size_t job, const DeviceRecord& record, const std::string& password);
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  const MacAddress& mac() const { return mac_; }

  // The password that seals its commands, in UTF-8.
  void SetPassword(const std::string& password);

  // Each waits at most timeout_ms, sending again when that is harmless (CommandSession::Run).
  CommandOutcome ReadConfig(ConfigBlock* block, int timeout_ms);
  CommandOutcome WriteConfig(const ConfigBlock& block, int timeout_ms);
  CommandOutcome Reboot(int timeout_ms);
  CommandOutcome EraseFirmware(int timeout_ms);
  CommandOutcome WriteUri(const std::string& uri, int timeout_ms);
  // PASSWORD_CHANGED when the device took the new password (its acknowledgement opens only under
  // it). The link's password is not changed.
  CommandOutcome WritePassword(const std::string& password, int timeout_ms);
  // Writes the image, which other links may be writing too; every acknowledged block is reported
  // (JobEventKind::BLOCKS). Ends when every block is acknowledged, the transfer gives up or the run is
  // cut short; with stop_on_refusal also at the first refusal.
  TransferResult WriteFiles(std::shared_ptr<const FlashImage> image, bool stop_on_refusal);

  // Waits until the device answers a search that leaves at `not_before` or later, at `ip` unless it
  // is empty; at most until `deadline`. Its commands carry the token of that answer from then on.
  AwaitResult AwaitAnswer(const std::string& ip, Clock::time_point not_before, Clock::time_point deadline);

  // The run was stopped: start no further step.
  bool stopped() const { return parts_.stopping(); }
  // The job goes on with `step` (reported to the owner).
  void Step(FleetStep step);

 private:
  CommandOutcome Command(const DeviceRequest& request, int timeout_ms, ConfigBlock* block);
  // A file write's blocks, to the owner.
  void ReportBlocks(int done, int total, Clock::time_point at);

  Parts parts_;
  const std::size_t job_;
  MacAddress mac_{};
  int interface_ = INTERFACE_IN_USE;
  std::shared_ptr<CommandSession> session_;  // null when another session has the device
};
