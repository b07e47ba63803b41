// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/fleet_runner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "base/secure_wipe.h"
#include "base/steady_time.h"
#include "fleet/job_queue.h"

// Runs jobs on worker threads and hands what they report to the one thread that owns the engine.
// Start builds a Run, whose queue the workers empty: each takes a job, runs the work on it and
// puts events into a list under events_mutex_. Wake makes an eventfd readable, and the owner then
// calls Poll, which takes the whole list, passes it to the listener and sends a search when a
// waiter needs one. The Run stays alive until Poll finds that finished has reached threads, since
// the workers hold references into it.
struct FleetRunner::Run {
  std::vector<DeviceRecord> records;
  Work work;
  std::unique_ptr<JobQueue> queue;
  int threads = 0;
  std::atomic<int> finished{0};
};

namespace {

std::vector<MacAddress> MacsOf(const std::vector<DeviceRecord>& records) {
  std::vector<MacAddress> macs;
  for (const DeviceRecord& record : records) macs.push_back(record.mac);
  return macs;
}

}  // namespace

FleetRunner::FleetRunner(DeviceEngine& engine)
    : engine_(engine), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), answers_([this] { Wake(); }) {
  answered_ = engine_.Subscribe([this](EngineEvent& event) {
    if (event.kind == EngineEventKind::DEVICE_CHANGED && event.device >= 0) Answered(engine_.device(event.device));
  });
}

FleetRunner::~FleetRunner() {
  // Stopping comes first, so that jobs waiting for a device and threads waiting in the queue
  // return; End would otherwise wait for them.
  Stop(true);
  // A job's thread still wakes this one after its last job is counted: it must have ended before the
  // descriptor it writes to is closed.
  workers_.End();
  WipeString(password_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void FleetRunner::SetPassword(const std::string& password) {
  WipeString(password_);
  password_ = password;
}

void FleetRunner::Wake() {
  if (wake_fd_ >= 0) eventfd_write(wake_fd_, 1);
}

bool FleetRunner::stopped() const { return stopping_.load() || (flag_ != nullptr && flag_->load()); }

void FleetRunner::Stop(bool cut_short) {
  stopping_.store(true);
  if (cut_short) {
    cut_short_.store(true);
    answers_.Stop();
  }
  // Threads asleep in the queue's Next look at stopping_ only when woken, which this does.
  if (run_ != nullptr) run_->queue->Stop();
  Wake();
}

void FleetRunner::EndRun() {
  if (run_ == nullptr) return;
  Stop(true);
  {
    std::unique_lock<std::mutex> lock(finished_mutex_);
    finished_.wait(lock, [this] { return run_->finished.load() >= run_->threads; });
  }
  run_.reset();
  std::lock_guard<std::mutex> lock(events_mutex_);
  events_.clear();
  blocks_waiting_ = false;
}

void FleetRunner::ClearStop() {
  if (run_ != nullptr) return;
  stopping_.store(false);
  cut_short_.store(false);
  answers_.Resume();
}

bool FleetRunner::Start(std::vector<DeviceRecord> devices, int parallel, Work work) {
  if (run_ != nullptr) return false;
  run_ = std::make_unique<Run>();
  Run& run = *run_;
  run.records = std::move(devices);
  run.work = std::move(work);
  run.queue = std::make_unique<JobQueue>(MacsOf(run.records), [this] { return stopped(); });
  run.threads = std::max(1, std::min(parallel, static_cast<int>(run.records.size())));
  started_.assign(run.records.size(), false);
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_.clear();
    pending_blocks_.assign(run.records.size(), -1);
    blocks_waiting_ = false;
  }
  // A device a job works on is never crowded out of the table by others (its reboot is seen through).
  for (const DeviceRecord& record : run.records) engine_.KeepDevice(record.mac);
  if (run.records.empty()) {
    // Nothing to do: the run ends at the next Poll.
    run.threads = 0;
    Wake();
    return true;
  }

  const std::function<bool()> stopping = [this] { return stopped(); };
  workers_.Run(run.threads, [this, &run, stopping] {
    const EngineLink::Parts parts{engine_, answers_, stopping, cut_short_, [this](const JobEvent& e) { Report(e); }};
    std::size_t job;
    while (run.queue->Next(&job)) {
      JobEvent event;
      event.job = job;
      event.kind = JobEventKind::BEGAN;
      event.at = Clock::now();
      Report(event);
      {
        EngineLink link(parts, job, run.records[job], password_);
        run.work(link, job);
      }
      event.kind = JobEventKind::ENDED;
      event.at = Clock::now();
      Report(event);
      run.queue->Done(job);
    }
    // The last this task touches of the run.
    {
      std::lock_guard<std::mutex> lock(finished_mutex_);
      ++run.finished;
    }
    finished_.notify_all();
    Wake();
  });
  return true;
}

void FleetRunner::Report(const JobEvent& event) {
  bool wake = true;
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    if (event.kind == JobEventKind::BLOCKS) {
      // A newer count replaces one the owner has not taken yet.
      std::ptrdiff_t& pending = pending_blocks_[event.job];
      if (pending >= 0) {
        events_[static_cast<std::size_t>(pending)] = event;
      } else {
        pending = static_cast<std::ptrdiff_t>(events_.size());
        events_.push_back(event);
      }
      const Clock::time_point now = Clock::now();
      // With a wake at 0 ms, a count at 40 ms only sets blocks_waiting_, and NextPollMs then asks
      // for a Poll about 60 ms later, so a last count is not left lying.
      wake = now - last_blocks_wake_ >= BLOCKS_INTERVAL;
      if (wake) {
        last_blocks_wake_ = now;
        blocks_waiting_ = false;
      } else {
        blocks_waiting_ = true;
      }
    } else {
      events_.push_back(event);
    }
  }
  if (wake) Wake();
}

void FleetRunner::Answered(const DeviceRecord& record) {
  DeviceAnswer answer;
  answer.ip = record.ip;
  answer.token = record.dev_token;
  answer.search = record.last_answer_search;
  answer.at_us = record.last_answer_us;
  answers_.Answered(record.mac, answer);
}

void FleetRunner::SearchNow() {
  std::uint64_t first = 0;
  if (items_.empty()) {
    engine_.Search();
    first = engine_.searches_sent();
  }
  for (int item : items_) {
    engine_.Search(item);
    if (first == 0) first = engine_.searches_sent();
  }
  answers_.Searched(first, Clock::now());
}

int FleetRunner::NextPollMs() const {
  int wait = MillisecondsUntil(answers_.NextSearch());
  std::lock_guard<std::mutex> lock(events_mutex_);
  if (blocks_waiting_) {
    const int blocks = MillisecondsUntil(last_blocks_wake_ + BLOCKS_INTERVAL);
    wait = wait < 0 ? blocks : std::min(wait, blocks);
  }
  return wait;
}

bool FleetRunner::Poll(const Listener& listener) {
  eventfd_t ignored;
  // Emptied before the events are taken: an event added later makes the descriptor readable again
  // instead of losing its wake.
  eventfd_read(wake_fd_, &ignored);
  if (run_ == nullptr) return false;
  // Read before the events are taken: every event of a finished thread is in the list by then.
  const bool finished = run_->finished.load() >= run_->threads;
  std::vector<JobEvent> events;
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events.swap(events_);
    // The indexes pointed into the list just taken; if kept, they would make Report write past the
    // end of the new, empty one.
    std::fill(pending_blocks_.begin(), pending_blocks_.end(), -1);
    if (blocks_waiting_) last_blocks_wake_ = Clock::now();
    blocks_waiting_ = false;
  }
  for (const JobEvent& event : events) {
    if (event.kind == JobEventKind::BEGAN && event.job < started_.size()) started_[event.job] = true;
    listener(event);
  }
  if (finished) {
    run_.reset();
    return false;
  }
  if (Clock::now() >= answers_.NextSearch()) SearchNow();
  return true;
}
