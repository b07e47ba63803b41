// SPDX-License-Identifier: GPL-3.0-or-later
// A rollout: planned rows (a plan file's, or a window's choices for the devices ticked), each device
// read first and the whole plan checked, then each row written step by step: the configuration
// (written, followed to its new address, read back), the URI, a new password (proven with a read),
// the files, a reboot (seen back). A row that fails does not stop the others. What came of every row
// is typed; the front ends say it in their words.
//
// Two guards keep a rollout from doing harm that no single row would: a row that takes the address
// another planned device gives up waits until that device has moved (and fails if it did not), so
// two devices never answer at one address; and no more devices are down for a reboot than the run's
// width, a device that did not come back counting as down, after which (unless forced) no further
// reboot starts.
//
// Threads: Locate, Check, Devices and Finish on the owner's thread, between runs; ReadRow and
// WriteRow on the jobs' threads of a FleetRunner run; Stop on the owner's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/guard_rails.h"
#include "device/device_engine.h"
#include "fleet/device_steps.h"
#include "fleet/plan.h"

struct RolloutSettings {
  int command_ms = 2000;         // how long each command waits for its answer
  int search_ms = 2000;          // how long a moved device may take to report its new address
  int reboot_timeout_ms = 60000;  // how long a rebooted device may take to answer again
  int parallel = DEFAULT_JOBS;   // rows at once, and so devices down for a reboot at once
  // The guard rails do not hold a row back, and a device that did not come back does not stop
  // further reboots.
  bool force = false;
  std::shared_ptr<const FlashImage> image;  // for the rows that write files
};

// One row: where its device is, and what came of each of its steps.
struct RolloutRow {
  // Why a row's step did not go ahead though nothing failed on its own device.
  enum class Held {
    NONE,
    ADDRESS_STILL_HELD,  // its new address is still reported by `holder`, whose own move failed
    REBOOTS_STOPPED,     // a rebooted device did not come back: no further reboot starts
    ALL_DOWN,            // forced on, but every reboot slot is held by a device not back, for this
                         // row's whole reboot time
  };

  const PlanRow* row = nullptr;
  int index = -1;       // the device in the engine's table; -1 when it did not answer the search
  DeviceRecord device;  // as the table had it when the rollout located it

  // Read.
  bool read_began = false;
  CommandOutcome read = CommandOutcome::NOT_SENT;
  ConfigBlock before{};
  ConfigBlock after{};  // what the row makes of it
  std::vector<ConfigProblem> problems;

  // Written.
  bool began = false;  // a step of it began
  std::vector<FleetStep> done;          // steps that succeeded, in order
  std::vector<FleetStep> acknowledged;  // steps the device acknowledged (a write or an action took place)
  FleetStep failed = FleetStep::NONE;   // the step that did not succeed, or was not begun once stopped
  // The run was stopped before `failed` reached the device (nothing of it was sent). A step cut
  // short under way says so in its own result (files.interrupted, reboot.back).
  bool interrupted = false;
  Held held = Held::NONE;
  MacAddress holder{};
  ConfigWriteResult config;
  CommandOutcome uri = CommandOutcome::NOT_SENT;
  PasswordChangeResult password;
  TransferResult files;
  RebootResult reboot;
  double seconds = 0;  // reading and writing

  bool found() const { return index >= 0; }
  bool was_read() const { return Succeeded(read); }
  // Read, and not held back by the checks (unless forced).
  bool ready(bool force) const { return was_read() && (force || problems.empty()); }
  // The configuration differs from the device's.
  bool changes_config() const { return !DifferingFields(before, after).empty(); }
  // Every step it asked for done (a row that asks for nothing is done too).
  bool ok() const { return failed == FleetStep::NONE && !interrupted; }
  // Ended before any step (its job never began, or began after the stop).
  bool not_started() const { return !began && interrupted; }
  // The steps the row asks for after its configuration.
  std::vector<FleetStep> planned_steps() const;
};

class Rollout {
 public:
  // rows: the plan, kept by the caller while the rollout lives. global_password: for rows that carry
  // none (UTF-8).
  Rollout(const std::vector<PlanRow>& rows, std::string global_password, RolloutSettings settings);
  ~Rollout();
  Rollout(const Rollout&) = delete;
  Rollout& operator=(const Rollout&) = delete;

  const RolloutSettings& settings() const { return settings_; }
  std::vector<RolloutRow>& rows() { return states_; }
  const std::vector<RolloutRow>& rows() const { return states_; }

  // Where each planned device is in the engine's table, and every device that answered (indexes of
  // the table): the addresses the plan must not take.
  void Locate(const DeviceEngine& engine, const std::vector<int>& answering);

  // The read run: the rows found, as the runner's devices (job i is row rows[i]).
  std::vector<DeviceRecord> ReadDevices(std::vector<std::size_t>* rows) const;
  void ReadRow(std::size_t row, DeviceLink& link);
  // After the reads: each read row's new configuration and its problems, against every other device
  // and the other rows. Returns whether any row has problems.
  bool Check();

  // The write run: the rows ready (every one of them when forced), rows that free an address before
  // those that take it, otherwise in plan order.
  std::vector<DeviceRecord> WriteDevices(std::vector<std::size_t>* rows) const;
  void WriteRow(std::size_t row, DeviceLink& link);

  // After a run: its rows whose jobs never began are marked so (interrupted before they began).
  void Finish(const std::vector<std::size_t>& rows, const std::vector<bool>& started);
  // The run is stopped: rows waiting for another row or for a reboot slot wait no longer.
  void Stop();

 private:
  // The password of a row (UTF-8).
  const std::string& PasswordOf(const RolloutRow& state) const;
  enum class Wait { GO, HELD, FULL, STOPPED };
  // Job threads: waits until row `other` has ended its configuration step: GO when it moved away.
  Wait WaitForMove(std::size_t other);
  void MoveEnded(std::size_t row, bool moved);
  // Job threads: GO when a device may go down for a reboot, HELD once reboots have stopped (unless
  // forced), FULL when forced and no slot came free within the reboot time.
  Wait AcquireRebootSlot();
  void RebootEnded(bool back);

  const std::vector<PlanRow>& plan_;
  std::string global_password_;
  const RolloutSettings settings_;
  std::vector<RolloutRow> states_;
  std::vector<KnownDevice> known_;       // every device that answered, as it answered
  std::vector<std::size_t> waits_for_;  // per row: the row whose device gives up the address it takes, or npos

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<int> moves_;  // per row: -1 not yet ended, 0 did not move, 1 moved
  int down_ = 0;            // devices down for a reboot (not back yet, or never)
  bool reboot_failed_ = false;
  bool stopped_ = false;
};
