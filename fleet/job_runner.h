// SPDX-License-Identifier: GPL-3.0-or-later
// What runs the jobs of a batch, one a device: FleetRunner over the engine's devices for both front
// ends, or a test's own network of simulated devices on a clock of its own. A rollout knows its runner
// only through this, and waits for other jobs only through WaitUntil, on the runner's clock.
//
// Threads: Start, Stop, stopped, EndRun and Started on the runner's owner's thread (stopped on any);
// Now and WaitUntil on the jobs' threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "device/device_record.h"
#include "fleet/device_link.h"

class JobRunner {
 public:
  using Clock = std::chrono::steady_clock;
  // The work of one job: its device's link and its place in the list. On the job's thread.
  using Work = std::function<void(DeviceLink& link, std::size_t job)>;

  virtual ~JobRunner() = default;

  // Starts a run: `work` once for each device (copies of the table's records), at most `parallel`
  // at once. Returns at once; false when a run is under way.
  virtual bool Start(std::vector<DeviceRecord> devices, int parallel, Work work) = 0;
  // No further job starts, and running jobs start no further step. cut_short: file writes and waits
  // for a device under way end now too.
  virtual void Stop(bool cut_short) = 0;
  virtual bool stopped() const = 0;
  // For an owner that goes while a run is under way: cuts it short and waits until its jobs are done.
  virtual void EndRun() = 0;
  // After the last run: which of its jobs began.
  virtual const std::vector<bool>& Started() const = 0;

  // The clock of the jobs' waits.
  virtual Clock::time_point Now() const { return Clock::now(); }
  // Waits, `lock` held, until `ready` holds (asked again whenever `changed` is notified) or the
  // runner's clock reaches `deadline` (Clock::time_point::max(): no deadline). Returns ready().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                         Clock::time_point deadline, const std::function<bool()>& ready) {
    if (deadline == Clock::time_point::max()) {
      changed.wait(lock, ready);
      return true;
    }
    return changed.wait_until(lock, deadline, ready);
  }
};
