// SPDX-License-Identifier: GPL-3.0-or-later
// Progress of a run over many devices on a terminal: a line for each running job (its device, its
// step, and for a file write a bar, percent and blocks/s) and a total (jobs done, blocks/s, time
// left), redrawn in place on standard error. Without a terminal nothing is drawn. One device's file
// write is a run of one job, drawn the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "fleet/fleet_progress.h"

// What to draw: a line per running job, at most most_lines in all, the total last. labels[i] names
// job i for people.
std::vector<std::string> ProgressLines(const FleetProgress& progress, const std::vector<std::string>& labels,
                                       FleetProgress::Clock::time_point now, std::size_t most_lines);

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

// A run's progress as a terminal shows it, drawn by the loop that drives the run.
struct RunDisplay {
  // How often it is drawn.
  static constexpr std::chrono::milliseconds INTERVAL{100};

  // expected_blocks: the blocks all jobs will write together (for the time left), 0 when not known.
  RunDisplay(std::vector<std::string> job_labels, long expected_blocks, std::ostream& out, int fd, bool enabled)
      : progress(job_labels.size(), expected_blocks, FleetProgress::Clock::now()),
        labels(std::move(job_labels)),
        display(out, fd, enabled) {}

  // A job's event; a finished file write is drawn whole at once, before its job ends and leaves the
  // display.
  void OnEvent(const JobEvent& event);
  // A pass of the loop: draws when the time has come. Returns the milliseconds until it wants the
  // next pass, -1 when it draws nothing.
  int Tick();

  FleetProgress progress;
  std::vector<std::string> labels;
  ProgressDisplay display;
  FleetProgress::Clock::time_point next_draw = FleetProgress::Clock::now();
};
