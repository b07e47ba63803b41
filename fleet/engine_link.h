// SPDX-License-Identifier: GPL-3.0-or-later
// One device's line to the engine, for the thread that runs that device's job in a run over many
// devices: a command session of its own (so that N devices are talked to from N threads at once, each
// on the interface it answered through), and the owner's searches, through which the job sees its
// device answer again. Made, used and destroyed on the job's thread by FleetRunner.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "device/device_engine.h"
#include "fleet/answer_board.h"
#include "fleet/device_link.h"
#include "fleet/job_events.h"

class EngineLink final : public DeviceLink {
 public:
  // What a link shares with the run it belongs to.
  struct Parts {
    DeviceEngine& engine;
    AnswerBoard& answers;
    std::function<bool()> stopping;      // start no further step
    const std::atomic<bool>& cut_short;  // end transfers and waits under way
    std::function<void(const JobEvent& event)> report;  // to the owner
  };
  // record: the device as the table had it when the job began.
  EngineLink(const Parts& parts, std::size_t job, const DeviceRecord& record, const std::string& password);
  ~EngineLink() override;
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  const MacAddress& mac() const override { return mac_; }
  void SetPassword(const std::string& password) override;
  CommandOutcome ReadConfig(ConfigBlock* block, int timeout_ms) override;
  CommandOutcome WriteConfig(const ConfigBlock& block, int timeout_ms) override;
  CommandOutcome Reboot(int timeout_ms) override;
  CommandOutcome EraseFirmware(int timeout_ms) override;
  CommandOutcome WriteUri(const std::string& uri, int timeout_ms) override;
  CommandOutcome WritePassword(const std::string& password, int timeout_ms) override;
  TransferResult WriteFiles(std::shared_ptr<const FlashImage> image, bool stop_on_refusal) override;
  AwaitResult AwaitAnswer(const std::string& ip, Clock::time_point not_before, Clock::time_point deadline) override;
  bool stopped() const override { return parts_.stopping(); }
  void Step(FleetStep step) override;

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
