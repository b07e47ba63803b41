// SPDX-License-Identifier: GPL-3.0-or-later
// Progress of a run over many devices, for a terminal: a line for each running job (its device, its
// step, and for a file write a bar, percent and blocks/s) and a total (jobs done, blocks/s, time
// left), redrawn in place on standard error. Without a terminal nothing is drawn.
//
// Threads: the job's worker calls Begin, Step, Blocks and End; the owner's thread draws. Lines is
// a plain function of what was reported and of `now`.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

class FleetProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // labels[i] names job i for people; expected_blocks: the blocks that all jobs will write together
  // (for the time left), 0 when not known.
  FleetProgress(std::vector<std::string> labels, long expected_blocks, Clock::time_point start);

  void Begin(std::size_t job, Clock::time_point now);
  // The job goes on with `step` ("config", "write-files", "reboot").
  void Step(std::size_t job, const std::string& step, Clock::time_point now);
  // Blocks of the job's file write acknowledged so far, of total.
  void Blocks(std::size_t job, int done, int total, Clock::time_point now);
  void End(std::size_t job);

  // What to draw: a line per running job, at most most_lines in all, the total last.
  std::vector<std::string> Lines(Clock::time_point now, std::size_t most_lines) const;

 private:
  struct Slot {
    bool running = false;
    std::string step;
    Clock::time_point step_start{};
    int done = 0;
    int total = 0;
  };
  // mutex_ held: the job's blocks go to the total of finished steps.
  void SettleBlocks(Slot& slot);

  const std::vector<std::string> labels_;
  const long expected_blocks_;
  const Clock::time_point start_;
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::size_t ended_ = 0;
  long settled_blocks_ = 0;  // blocks of file writes no longer running
  Clock::time_point first_block_{};
  bool any_block_ = false;
};

// Draws lines in place: each drawing replaces the one before. Owner's thread.
class ProgressDisplay {
 public:
  // fd: the terminal's descriptor, for its size; `enabled` false draws nothing.
  ProgressDisplay(std::ostream& out, int fd, bool enabled);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  bool enabled() const { return enabled_; }
  // Lines that fit the terminal's height.
  std::size_t MostLines() const;
  void Draw(const std::vector<std::string>& lines);
  // Takes the lines away, so that what follows starts on a clean line.
  void Clear();

 private:
  std::ostream& out_;
  const int fd_;
  const bool enabled_;
  std::size_t drawn_ = 0;
};
