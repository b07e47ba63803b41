// SPDX-License-Identifier: GPL-3.0-or-later
// A FleetRunner driven from the GLib main loop: its descriptor watched, and a timer armed whenever it
// wants a turn without being woken (a search for a device a job waits for, or block counts held back
// so that a window is not redrawn for every block). Each turn delivers the runner's events.
//
// Threads: the GUI thread; its sources die with it.
#pragma once

#include <glib.h>

#include <functional>

#include "fleet/fleet_runner.h"

class RunnerSource {
 public:
  struct Hooks {
    FleetRunner::Listener event;       // each event of a job
    std::function<void()> run_ended;   // the run under way ended in this turn
    std::function<void()> turn_ended;  // after each turn
  };

  RunnerSource(FleetRunner& runner, Hooks hooks);
  ~RunnerSource();
  RunnerSource(const RunnerSource&) = delete;
  RunnerSource& operator=(const RunnerSource&) = delete;

  // Watches the runner's descriptor from now on.
  void Attach();
  // Watches nothing any more.
  void Detach();
  // A run was started: its first turn is due within the time it asks for.
  void Arm();

 private:
  static gboolean OnReadable(gint fd, GIOCondition condition, gpointer source);
  static gboolean OnTimer(gpointer source);
  void Turn();

  FleetRunner& runner_;
  Hooks hooks_;
  guint watch_ = 0;
  guint timer_ = 0;
};
