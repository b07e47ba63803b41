// SPDX-License-Identifier: GPL-3.0-or-later
// Progress of a run over many devices, kept from its jobs' events: each running job's step and
// blocks, and the whole run's jobs done, blocks per second and time left. Front ends draw it in their
// own words (a terminal's lines, a window's status column).
//
// Threads: one thread at a time (the owner's, which takes the runner's events).
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "fleet/job_events.h"

class FleetProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // jobs: how many jobs the run has; expected_blocks: the blocks that all jobs will write together
  // (for the time left), 0 when not known.
  FleetProgress(std::size_t jobs, long expected_blocks, Clock::time_point start);

  void OnEvent(const JobEvent& event);
  void Begin(std::size_t job, Clock::time_point now);
  void Step(std::size_t job, FleetStep step, Clock::time_point now);
  // Blocks of the job's file write acknowledged so far, of total.
  void Blocks(std::size_t job, int done, int total, Clock::time_point now);
  void End(std::size_t job);

  // A running job as it stands.
  struct Job {
    std::size_t job = 0;
    FleetStep step = FleetStep::NONE;
    double seconds_in_step = 0;
    int done = 0;  // blocks of its file write, when total > 0
    int total = 0;
    double blocks_per_second = 0;
    // Since its device last acknowledged a block (or, before the first, since the step began).
    double seconds_since_block = 0;
  };
  // The running jobs, in job order.
  std::vector<Job> Running(Clock::time_point now) const;

  struct Total {
    std::size_t jobs = 0;
    std::size_t ended = 0;
    std::size_t running = 0;
    bool any_block = false;
    long blocks = 0;
    double blocks_per_second = 0;
    double seconds_left = -1;  // -1 while it cannot be told
  };
  Total Totals(Clock::time_point now) const;

 private:
  struct Slot {
    bool running = false;
    FleetStep step = FleetStep::NONE;
    Clock::time_point step_start{};
    Clock::time_point last_block{};
    int done = 0;
    int total = 0;
  };
  // The job's blocks go to the total of finished steps.
  void SettleBlocks(Slot& slot);

  const long expected_blocks_;
  const Clock::time_point start_;
  std::vector<Slot> slots_;
  std::size_t ended_ = 0;
  long settled_blocks_ = 0;  // blocks of file writes no longer running
  Clock::time_point first_block_{};
  bool any_block_ = false;
};
