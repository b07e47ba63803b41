// SPDX-License-Identifier: GPL-3.0-or-later
// A rollout: a batch of planned rows (a plan file's, or a window's choices for the devices ticked)
// run end to end on a FleetRunner. Every planned device is located among those that answered, read
// first, and the whole batch checked; only then is each row written step by step: the configuration
// (written, followed to its new address, read back), the URI, a new password (proven with a read),
// the files, a reboot (seen back). A row that fails does not stop the others. Each row ends with a
// typed verdict (rollout_row.h); the front ends choose what to run, show its progress and put the
// verdicts into their words, nothing else.
//
// Two guards keep a rollout from doing harm that no single row would: a row that takes an address
// other planned devices give up waits until each of them has moved, that is until it was seen at its
// new address (and is not written if one was not), so two devices never answer at one address; and
// no more devices are down for a reboot than the run's width: a reboot sent holds its slot until its
// device answers again, acknowledged or not (a lost acknowledgement or a forged refusal may hide one
// that took place), and a device that did not answer again counts as down, after which (unless
// forced) no further reboot starts.
//
// Threads: the rollout is made and driven on the runner's owner's thread (Start, OnJobEvent,
// OnRunEnded, Stop, the listener's calls); its rows are read and written on the jobs' threads, where
// the observer hears each step. A row belongs to its job's thread from the job's beginning to its
// ENDED event, and to the owner's thread otherwise.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/secret_text.h"
#include "device/device_engine.h"
#include "fleet/device_steps.h"
#include "fleet/job_runner.h"
#include "fleet/plan.h"
#include "fleet/rollout_row.h"

// What a batch is asked to do.
enum class RolloutGoal {
  READ,     // read the devices, nothing else (a plan of their configurations)
  DRY_RUN,  // read and check, write nothing
  WRITE,    // read, check, and write what passes
};

struct RolloutSettings {
  RolloutGoal goal = RolloutGoal::WRITE;
  int command_ms = 2000;          // how long each command waits for its answer
  int search_ms = 2000;           // how long a moved device may take to report its new address
  int reboot_timeout_ms = 60000;  // how long a rebooted device may take to answer again
  int parallel = DEFAULT_JOBS;    // rows at once, and so devices down for a reboot at once
  // The guard rails do not hold a row back, two rows may take one address, and a device that did not
  // come back does not stop further reboots.
  bool force = false;
  // For the rows that write files; null with the reason when the page cannot be made into one.
  std::shared_ptr<const FlashImage> image;
  PageImageResult image_result = PAGE_IMAGE_READY;
};

struct RolloutRequest {
  std::vector<PlanRow> rows;
  // For rows that carry none of their own (UTF-8). The rollout is its only holder.
  SecretText password;
  RolloutSettings settings;
};

// The phases of a batch that run on the runner.
enum class RolloutPhase { READ, WRITE };

class Rollout {
 public:
  // What the owner hears of the batch, on its thread.
  class Listener {
   public:
    virtual ~Listener() = default;
    // A run began: its job i works on rows()[rows[i]].
    virtual void RunBegan(RolloutPhase /*phase*/, const std::vector<std::size_t>& /*rows*/) {}
    // An event of the job working on `row`, as the runner delivered it. At ENDED the row is the
    // owner's to read again.
    virtual void RowEvent(RolloutPhase /*phase*/, const JobEvent& /*event*/, std::size_t /*row*/) {}
    // The reads are checked: every read row's problems and new configuration are known.
    virtual void Checked() {}
    // The batch ended (end() says how far it went).
    virtual void Ended() {}
  };
  // What a caller that keeps a record of every change hears, on the row's job thread, where it may
  // read the row.
  class Observer {
   public:
    virtual ~Observer() = default;
    // Step `step` of the row is about to be sent: nothing of it has left yet. A step held back or
    // stopped before it goes never begins. False holds a write back (the row's held is then
    // NOT_RECORDED): what is not on record does not leave. A read goes either way.
    virtual bool StepBegins(std::size_t /*index*/, const RolloutRow& /*row*/, FleetStep /*step*/) { return true; }
    // The step ended, its result in the row (READ: the configuration read in `before`; CONFIG: the
    // one read back in `config.readback`).
    virtual void StepEnded(std::size_t /*index*/, const RolloutRow& /*row*/, FleetStep /*step*/) {}
    // Every planned device was looked for among those that answered (found() and device of each
    // row), and nothing is read yet. On the owner's thread, in Start.
    virtual void Located(const std::vector<RolloutRow>& /*rows*/) {}
    // The row's writes ended: nothing more is done to its device, and `verdict` is the one the batch
    // ends with. On the row's job thread, after its last step. Rows the writes never reached (not
    // found, refused, never begun) are not told: their verdicts are known once the batch ended.
    virtual void RowEnded(std::size_t /*index*/, const RolloutRow& /*row*/, const RowVerdict& /*verdict*/) {}
  };

  // The runner is borrowed for the batch's runs; listener and observer, when given, outlive the
  // rollout.
  Rollout(JobRunner& runner, RolloutRequest request, Listener* listener = nullptr, Observer* observer = nullptr);
  // A run of it under way is cut short and waited for.
  ~Rollout();
  Rollout(const Rollout&) = delete;
  Rollout& operator=(const Rollout&) = delete;

  // Finds each planned device among `answering` (indexes of the engine's table: the devices that
  // answered, whose addresses the plan must not take), and starts the reads. A batch that the plan's
  // own objections refuse ends here, before anything is sent; one started once the runner was
  // stopped has its rows not found marked as never begun.
  void Start(const DeviceEngine& engine, const std::vector<int>& answering);
  // The same with copies of the records of the devices that answered; a row's index is its device's
  // place among them.
  void Start(const std::vector<DeviceRecord>& answering);
  // Each event the runner's Poll delivers.
  void OnJobEvent(const JobEvent& event);
  // The runner's run ended (its Poll returned false): the batch goes on with its next phase, or ends.
  void OnRunEnded();
  // No further row or step starts; rows waiting for another row or for a reboot slot wait no longer.
  // cut_short: file writes and waits for a device under way end now too.
  void Stop(bool cut_short);

  bool Running() const { return phase_running_; }
  // The phase under way, or the last one.
  RolloutPhase phase() const { return phase_; }
  bool ended() const { return end_ != RolloutEnd::UNDER_WAY; }
  RolloutEnd end() const { return end_; }
  // The runner was stopped (by Stop, or by the flag it watches).
  bool stopped() const { return runner_.stopped(); }
  const RolloutSettings& settings() const { return settings_; }
  const std::vector<PlanRow>& plan() const { return plan_; }
  const std::vector<RolloutRow>& rows() const { return rows_; }
  // The verdict on row `row` as the batch has left it so far.
  RowVerdict Verdict(std::size_t row) const { return VerdictOf(rows_[row], end_, settings_.force); }

 private:
  // Each planned device among those that answered, and every address they report.
  void Locate(const std::vector<DeviceRecord>& answering);
  // The plan's objections, then the reads.
  void Begin();
  // The plan's own objections, before any device is read. Returns whether any holds a row back.
  bool Object();
  void StartRun(RolloutPhase phase);
  void End(RolloutEnd end);
  // Job threads.
  void ReadRow(std::size_t row, DeviceLink& link);
  void WriteRow(std::size_t row, DeviceLink& link);
  // After the reads: each read row's problems, against every other device and the other rows.
  // Returns whether any row has problems.
  bool Check();
  // The rows found (and not behind a shared MAC), for the reads; the rows ready (every one of them
  // when forced), rows that free an address before those that take it, otherwise in plan order.
  std::vector<std::size_t> RowsToRead() const;
  std::vector<std::size_t> RowsToWrite() const;
  // After a run: its rows whose jobs never began are marked so (interrupted before they began).
  void MarkNotBegun();

  // The password of a row (UTF-8).
  const std::string& PasswordOf(const RolloutRow& row) const;
  enum class Wait { GO, HELD, FULL, STOPPED };
  // Job threads: waits until the device of row `other` has moved away or its row has ended: GO when
  // it was seen at its new address.
  Wait WaitForMove(std::size_t other);
  void MoveEnded(std::size_t row, bool moved);
  // Job threads: GO when a device may go down for a reboot, HELD once reboots have stopped (unless
  // forced), FULL when forced and no slot came free within the reboot time.
  Wait AcquireRebootSlot();
  // up: the device answered again (or nothing was sent), and its slot is free.
  void RebootEnded(bool up);

  JobRunner& runner_;
  Listener* const listener_;
  Observer* const observer_;
  const std::vector<PlanRow> plan_;
  const SecretText password_;
  const RolloutSettings settings_;
  std::vector<RolloutRow> rows_;
  std::vector<KnownDevice> known_;  // every address a device that answered reports
  // Per row: the rows whose devices give up the address it takes, each to be seen elsewhere first.
  std::vector<std::vector<std::size_t>> waits_for_;

  RolloutPhase phase_ = RolloutPhase::READ;
  bool phase_running_ = false;
  std::vector<std::size_t> job_rows_;  // the row each job of the run under way works on
  RolloutEnd end_ = RolloutEnd::UNDER_WAY;

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<int> moves_;  // per row: -1 not yet ended, 0 did not move, 1 moved
  int down_ = 0;            // devices down for a reboot (not back yet, or never)
  bool reboot_failed_ = false;
  bool stopped_ = false;
};

// Every device of `answering` and each address it reports (every one of a MAC that several devices
// answer with), for the guard rails.
std::vector<KnownDevice> KnownDevices(const std::vector<DeviceRecord>& answering);
// The same for indexes of the engine's table.
std::vector<KnownDevice> KnownDevices(const DeviceEngine& engine, const std::vector<int>& answering);
// Copies of the records of `answering` (indexes of the engine's table).
std::vector<DeviceRecord> RecordsOf(const DeviceEngine& engine, const std::vector<int>& answering);
