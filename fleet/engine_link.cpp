// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/engine_link.h"

#include <cstring>

namespace {

// The transfer gives up by itself after 7 s of silence; this only guards against waiting forever.
constexpr int TRANSFER_GUARD_MS = 30000;
// How often a transfer's wait looks whether the run was cut short.
constexpr int TRANSFER_LOOK_MS = 100;

}  // namespace

EngineLink::EngineLink(const Parts& parts, std::size_t job, const DeviceRecord& record, const std::string& password)
    : parts_(parts), job_(job), mac_(record.mac), interface_(record.interface) {
  DeviceToken token = record.dev_token;
  // A device that answered again during the run (after a reboot) may carry another token by now.
  DeviceAnswer latest;
  if (parts_.answers.Latest(mac_, &latest)) token = latest.token;
  session_ = parts_.engine.OpenSession(SessionDelivery::WAIT);
  session_->SetPassword(password);
  if (!session_->SetDevice(mac_, token, interface_)) {
    parts_.engine.CloseSession(*session_);
    session_.reset();
  }
}

EngineLink::~EngineLink() {
  // A transfer still running (the run was cut short) is no longer driven once its session is closed.
  if (session_ != nullptr) parts_.engine.CloseSession(*session_);
}

void EngineLink::SetPassword(const std::string& password) {
  if (session_ != nullptr) session_->SetPassword(password);
}

void EngineLink::Step(FleetStep step) {
  JobEvent event;
  event.kind = JobEventKind::STEP;
  event.job = job_;
  event.step = step;
  event.at = Clock::now();
  parts_.report(event);
}

CommandOutcome EngineLink::Command(const DeviceRequest& request, int timeout_ms, ConfigBlock* block) {
  if (session_ == nullptr) return CommandOutcome::NOT_SENT;
  EngineEvent done;
  const CommandOutcome outcome = session_->Run(request, timeout_ms, &done);
  if (outcome == CommandOutcome::CONFIG_RECEIVED && block != nullptr) std::memcpy(block, done.config, sizeof *block);
  return outcome;
}

CommandOutcome EngineLink::ReadConfig(ConfigBlock* block, int timeout_ms) {
  return Command(DeviceRequest::ReadConfig(), timeout_ms, block);
}

CommandOutcome EngineLink::WriteConfig(const ConfigBlock& block, int timeout_ms) {
  std::uint8_t data[CONFIG_BLOCK_SIZE];
  std::memcpy(data, &block, sizeof data);
  return Command(DeviceRequest::WriteConfig(data), timeout_ms, nullptr);
}

CommandOutcome EngineLink::Reboot(int timeout_ms) { return Command(DeviceRequest::Reboot(), timeout_ms, nullptr); }

CommandOutcome EngineLink::EraseFirmware(int timeout_ms) {
  return Command(DeviceRequest::EraseFirmware(), timeout_ms, nullptr);
}

CommandOutcome EngineLink::WriteUri(const std::string& uri, int timeout_ms) {
  return Command(DeviceRequest::WriteUri(uri), timeout_ms, nullptr);
}

CommandOutcome EngineLink::WritePassword(const std::string& password, int timeout_ms) {
  return Command(DeviceRequest::WritePassword(password), timeout_ms, nullptr);
}

TransferResult EngineLink::WriteFiles(std::shared_ptr<const FlashImage> image, bool stop_on_refusal) {
  TransferResult result;
  result.total = image->Progress().total;
  if (session_ == nullptr) return result;
  const Clock::time_point started = Clock::now();
  if (!session_->StartTransfer(std::move(image))) return result;
  Clock::time_point last_heard = started;
  int reported = 0;
  for (;;) {
    EngineEvent event;
    // An event already waiting is taken before the run's stop is looked at: a write that finished
    // is reported as finished.
    const bool woken = session_->WaitEvent(event, parts_.cut_short.load() ? 0 : TRANSFER_LOOK_MS);
    if (!woken && parts_.cut_short.load()) {
      result.interrupted = true;
      return result;
    }
    // The session wakes this thread only when the write ends (or a block is refused or garbled): its
    // progress is read meanwhile.
    const BlockProgress progress = session_->Progress();
    if (progress.done != reported) {
      reported = progress.done;
      last_heard = Clock::now();
      if (!woken) ReportBlocks(progress.done, progress.total, last_heard);
    }
    if (!woken) {
      if (Clock::now() - last_heard > std::chrono::milliseconds(TRANSFER_GUARD_MS)) break;
      continue;
    }
    last_heard = Clock::now();
    switch (event.kind) {
      case EngineEventKind::TRANSFER_FINISHED:
      case EngineEventKind::TRANSFER_FAILED: {
        result.done = event.done;
        result.total = event.total;
        result.seconds = std::chrono::duration<double>(last_heard - started).count();
        ReportBlocks(event.done, event.total, last_heard);
        result.finished = event.kind == EngineEventKind::TRANSFER_FINISHED;
        return result;
      }
      case EngineEventKind::TRANSFER_REPLY:
        if (event.outcome == CommandOutcome::REFUSED) {
          result.refused = true;
          if (stop_on_refusal) return result;
        }
        break;
      default:
        break;
    }
  }
  return result;
}

void EngineLink::ReportBlocks(int done, int total, Clock::time_point at) {
  JobEvent blocks;
  blocks.kind = JobEventKind::BLOCKS;
  blocks.job = job_;
  blocks.step = FleetStep::WRITE_FILES;
  blocks.done = done;
  blocks.total = total;
  blocks.at = at;
  parts_.report(blocks);
}

AwaitResult EngineLink::AwaitAnswer(const std::string& ip, Clock::time_point not_before, Clock::time_point deadline) {
  const AwaitResult result = parts_.answers.Await(mac_, ip, not_before, deadline);
  if (result.end == AwaitEnd::ANSWERED && session_ != nullptr) {
    session_->SetDevice(mac_, result.answer.token, interface_);
  }
  return result;
}
