// SPDX-License-Identifier: GPL-3.0-or-later
// Runs work on many devices at once without blocking its owner. Each device's job runs on a worker
// thread of its own with a DeviceLink, at most N at once, handed out in list order but never two for
// one device at once; the owner's thread keeps the engine (its device table, its searches) and drives
// the run from whatever loop it has: a poll loop, or a GLib main loop watching wake_fd(). Each job's
// beginning, steps, blocks and end reach the owner as events on its own thread.
//
// The runner borrows the engine: the same engine keeps serving its owner's other commands meanwhile.
// It hears every search answer its owner dispatches (it subscribes to the engine's events), and
// searches while a job waits for its device to answer (at a new address, or back after a reboot).
//
// Threads: every call on the owner's thread (the engine's owner); the work runs on the jobs' threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/device_engine.h"
#include "fleet/answer_board.h"
#include "fleet/engine_link.h"
#include "fleet/job_events.h"
#include "fleet/job_runner.h"
#include "fleet/worker_pool.h"

class FleetRunner final : public JobRunner {
 public:
  using Listener = std::function<void(const JobEvent& event)>;

  // Block progress reaches the owner at most this often per run (the last count always does).
  static constexpr std::chrono::milliseconds BLOCKS_INTERVAL{100};

  explicit FleetRunner(DeviceEngine& engine);
  // Cuts a run under way short and waits for its jobs' threads.
  ~FleetRunner() override;
  FleetRunner(const FleetRunner&) = delete;
  FleetRunner& operator=(const FleetRunner&) = delete;

  // Readable when Poll has something to do: an event, or a job that waits for a search.
  int wake_fd() const { return wake_fd_; }
  // The interface items the runner's searches go out on; none: the engine's item in use.
  void SetSearchItems(std::vector<int> items) { items_ = std::move(items); }
  // The password of jobs that set no other (UTF-8).
  void SetPassword(const std::string& password);
  // A flag set from outside (a signal handler): once it holds, no further job is handed out and
  // running jobs start no further step, as after Stop(false), even before the owner has seen it.
  void WatchFlag(const std::atomic<bool>* flag) { flag_ = flag; }
  // Starts threads for the next run while the owner does something else (a search).
  void Prepare(int parallel) { workers_.Grow(parallel); }

  // Starts a run: `work` once for each device (copies of the table's records), at most `parallel`
  // at once. Returns at once; false when a run is under way. The devices' search replies are taken
  // however full the engine's table is, until the engine clears it.
  bool Start(std::vector<DeviceRecord> devices, int parallel, Work work) override;
  // Call when wake_fd() is readable or NextPollMs() has passed: delivers the jobs' events to
  // `listener` and searches when a job waits for its device. Returns whether the run is still under
  // way; false once its last event was delivered.
  bool Poll(const Listener& listener);
  // Milliseconds until Poll must run again though nothing woke the owner; -1 for none.
  int NextPollMs() const;
  bool Running() const { return run_ != nullptr; }

  // No further job starts, and running jobs start no further step. cut_short: file writes and waits
  // for a device under way end now too (their jobs see them interrupted).
  void Stop(bool cut_short) override;
  // Stop was called, or the watched flag holds.
  bool stopped() const override;
  // For an owner that goes while a run is under way: cuts it short and waits until its jobs' threads
  // are done with it. Its events not yet delivered are dropped.
  void EndRun() override;
  // After a stop and with no run under way: the next run starts afresh.
  void ClearStop();
  // After the last run: which of its jobs began.
  const std::vector<bool>& Started() const override { return started_; }

 private:
  struct Run;
  // A search answer the owner dispatched (EngineEventKind::DEVICE_CHANGED), for jobs that wait.
  void Answered(const DeviceRecord& record);
  // Jobs' threads: an event for the owner.
  void Report(const JobEvent& event);
  void Wake();
  // Sends the search on every item and tells the waiters.
  void SearchNow();

  DeviceEngine& engine_;
  std::vector<int> items_;
  std::string password_;  // UTF-8
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_short_{false};
  const std::atomic<bool>* flag_ = nullptr;
  AnswerBoard answers_;
  EngineSubscription answered_;  // the engine's search answers, to answers_
  std::unique_ptr<Run> run_;  // the run under way
  std::vector<bool> started_;

  std::mutex finished_mutex_;  // a run's threads counted as finished, for EndRun
  std::condition_variable finished_;

  mutable std::mutex events_mutex_;  // guards what follows
  std::vector<JobEvent> events_;
  std::vector<std::ptrdiff_t> pending_blocks_;  // per job: its BLOCKS event in events_, or -1
  bool blocks_waiting_ = false;  // a BLOCKS event waits that did not wake the owner
  Clock::time_point last_blocks_wake_{};

  WorkerPool workers_;  // last: its threads end before what they use goes away
};
