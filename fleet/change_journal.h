// SPDX-License-Identifier: GPL-3.0-or-later
// The journal of a run of changes, for every front end: the run (a batch, an `apply`, one command,
// a window's session), each request's entry written before the request leaves and completed once
// what came of it is known, the configurations read on the way, and how each step's result reads in
// the journal: an outcome with an English message, kept as written (the front ends word it when they
// show it). Over the store's own thread: an entry is waited for, since nothing may leave before it
// is in the file; everything else is handed over and costs the caller nothing.
//
// RolloutJournal is a rollout's: the observer that journals each step of its rows.
//
// Threads: any, but Begin waits for the store: a thread that must never wait (a window's GUI
// thread) uses BeginThen.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fleet/device_steps.h"
#include "fleet/rollout.h"
#include "store/store_worker.h"

class RunJournal {
 public:
  // Starts the run (handed over). Without a worker nothing is kept, and every call succeeds doing
  // nothing.
  RunJournal(StoreWorker* worker, const RunStart& start);
  // No run, only the configurations read (a dry run changes nothing): Begin refuses.
  explicit RunJournal(StoreWorker* worker);
  // Ends the run (handed over), unless End did.
  ~RunJournal();
  // Ends the run now (handed over): nothing more is to be written of it but outcomes and snapshots.
  void End();
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;

  bool keeps() const { return worker_ != nullptr; }
  // The run's id once its start is in the file; 0 before, or when it could not be written.
  RunId id() const { return run_->id.load(); }
  // The same, for a task handed to the worker afterwards, which runs after the start was written:
  // it outlives the journal.
  std::function<RunId()> IdLater() const {
    return [run = run_] { return run->id.load(); };
  }

  // The entry of a request about to leave, waited for until it is in the file. False, with *status,
  // when it could not be written: then the request must not leave. *entry: 0 when nothing is kept.
  bool Begin(const MacAddress& mac, const std::string& ip, const JournalRequest& request, EntryId* entry,
             StoreStatus* status = nullptr);
  // The same without waiting: `written` is told through the worker's replies, on its owner's thread,
  // whether the entry is in the file (nothing may leave before). Without a store it is told at once.
  using Written = std::function<void(EntryId entry, const StoreStatus& status)>;
  void BeginThen(const MacAddress& mac, const std::string& ip, const JournalRequest& request, Written written);
  // What came of it (handed over); the last outcome given stands. Entry 0 does nothing.
  void Complete(EntryId entry, const JournalOutcome& outcome);
  // A configuration read from `mac`, which answered from `answered_from` (handed over). `id`, when
  // given, is set to the snapshot that holds it, on the store's thread.
  void Snapshot(const MacAddress& mac, const std::string& answered_from, const ConfigBlock& block,
                std::shared_ptr<SnapshotId> id = nullptr);
  // A request planned and never sent, with why (handed over), so that the run's journal names every
  // device it was about.
  void NotSent(const MacAddress& mac, const std::string& ip, const JournalRequest& request, const std::string& why);

  // The devices the run is about, in its order (handed over). Nothing without a run.
  void AddDevices(std::vector<RunDevice> devices);
  // How one of them ended (its position, end and message), and where the run's last snapshot of it
  // is: `last_read`, when given, holds the snapshot's id by the time the store takes this (it is
  // written there by Snapshot). Handed over; nothing without a run.
  struct DeviceEnding {
    RunDevice end;
    std::shared_ptr<const SnapshotId> last_read;
  };
  void EndDevices(std::vector<DeviceEnding> endings);

 private:
  // Written on the worker's thread by the run's start; read there by every later call.
  struct RunSlot {
    bool started = false;  // a run was asked for, and not ended yet
    std::atomic<RunId> id{0};
    StoreStatus failure;  // the start's, when it failed (the worker's thread only)
  };
  StoreWorker::Task EntryTask(const MacAddress& mac, const std::string& ip, const JournalRequest& request,
                              EntryId* entry) const;

  StoreWorker* const worker_;
  const bool has_run_;  // made with a run's start
  const std::shared_ptr<RunSlot> run_ = std::make_shared<RunSlot>();
};

// A configuration read from `mac`, which answered from `answered_from`, handed over to the store
// (nothing without a worker). `id`, when given, is set to the snapshot that holds it, on the store's
// thread.
void KeepSnapshot(StoreWorker* worker, const MacAddress& mac, const std::string& answered_from, const ConfigBlock& block,
                  std::shared_ptr<SnapshotId> id = nullptr);

// How a step's result reads in the journal.
JournalOutcome ConfigOutcome(const ConfigWriteResult& result);
// A command with one reply (a URI, an erase): acknowledged, or why not.
JournalOutcome ReplyOutcome(CommandOutcome outcome);
JournalOutcome PasswordOutcome(const PasswordChangeResult& result);
JournalOutcome FilesOutcome(const TransferResult& result);
// reboot_timeout_ms: how long the device was waited for.
JournalOutcome RebootOutcome(const RebootResult& result, int reboot_timeout_ms);
// What an outcome these made says beyond its result: a configuration written whose read-back
// differs (a failed config, restore or replace), a rebooted device that did not answer again in
// time (a failed reboot; not one the device refused).
bool ReadBackDiffered(const JournalOutcome& outcome);
bool RebootNotBack(const JournalOutcome& outcome);
// "no reply", "refused: ...": why a command did not succeed (empty for a success).
std::string CommandFailureText(CommandOutcome outcome);

// A rollout's journal, as its observer: the run's devices, every planned row, named once they were
// looked for; each step's entry written before anything of it is sent (a step whose entry cannot be
// written is held back, and so is every later one: the store failed), completed once it ended; every
// configuration read and read back kept as a snapshot, the one read before the writes first; each
// row's end with its last snapshot once its writes ended. Once the batch ended (Ended), the rows the
// writes never reached get their ends, and each planned row that sent nothing an entry not sent,
// with why.
class RolloutJournal final : public Rollout::Observer {
 public:
  // rows: how many rows the rollout's plan has.
  RolloutJournal(RunJournal& journal, std::size_t rows, int reboot_timeout_ms);

  // Before the rollout starts: the configuration step of `row` restores `snapshot`, or gives the row's
  // device the configuration of the unit it replaces (`replaced`, which answered at `replaced_ip`),
  // which is journaled on the replaced unit's MAC as well.
  void RestoreOn(std::size_t row, SnapshotId snapshot);
  void ReplaceOn(std::size_t row, const MacAddress& replaced, const std::string& replaced_ip);
  // The page the rows that write files write (its size and SHA-256 go into their entries).
  void SetPage(const std::string& page);

  bool StepBegins(std::size_t index, const RolloutRow& row, FleetStep step) override;
  void StepEnded(std::size_t index, const RolloutRow& row, FleetStep step) override;
  void Located(const std::vector<RolloutRow>& rows) override;
  void RowEnded(std::size_t index, const RolloutRow& row, const RowVerdict& verdict) override;
  // On the owner's thread, once the rollout ended.
  void Ended(const Rollout& rollout);
  // An entry could not be written: the rows' later steps were held back. *status: why (the first).
  bool failed(StoreStatus* status = nullptr) const;

 private:
  struct RowEntries {
    JournalAction config_action = JournalAction::CONFIG;
    SnapshotId snapshot = 0;
    bool replaces = false;
    MacAddress replaced{};
    std::string replaced_ip;
    EntryId entry = 0;           // the step under way's
    EntryId replaced_entry = 0;  // REPLACE: the entry on the replaced unit's MAC
    bool any = false;            // an entry was written for the row
    std::string failure;         // the message of its last step that failed, or whose end is unknown
    bool ended = false;          // its end was written (RowEnded)
    // The snapshot of the configuration last read from it, written on the store's thread.
    std::shared_ptr<SnapshotId> last_read = std::make_shared<SnapshotId>(0);
  };
  JournalRequest RequestOf(const RowEntries& entries, const RolloutRow& row, FleetStep step) const;
  RunJournal::DeviceEnding EndingOf(std::size_t index, const RolloutRow& row, const RowVerdict& verdict) const;

  RunJournal& journal_;
  const int reboot_timeout_ms_;
  std::vector<RowEntries> rows_;  // each row's, written on its job's thread only
  JournalRequest files_;          // what the rows that write files write
  std::atomic<bool> failed_{false};
  mutable std::mutex failure_mutex_;
  StoreStatus failure_;  // the first entry that could not be written
};

// Why a row of a batch that ended sent nothing, in the journal's English ("did not answer the
// search", "refused by the guard rails: ip 10.77.0.3").
std::string NotSentText(const RowVerdict& verdict, const RolloutRow& row);
// How the device of a row with this verdict ended: a device that did not answer the search or its
// read was not reached; a row the stop came before, or cut short, interrupted; anything else not
// done failed.
DeviceEnd DeviceEndOf(const RowVerdict& verdict);
// The same for a device a run journaled only as not sent (no end of it kept, in a run from before
// the store kept the ends), by the entry's message: it did not answer, the stop came first, or it
// was refused or held back.
DeviceEnd NotSentEnd(const JournalOutcome& outcome);
