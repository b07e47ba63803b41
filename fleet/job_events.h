// SPDX-License-Identifier: GPL-3.0-or-later
// What the jobs of a run over many devices tell their owner: which job began, which step it goes on
// with, how far its file write is, and that it ended. Typed, so that each front end says it in its
// own words.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// The steps of a job, as its progress shows them.
enum class FleetStep : std::uint8_t {
  NONE,          // begun, no step yet
  READ,          // reading the configuration
  CONFIG,        // writing the configuration and reading it back
  URI,           // writing the URI
  NEW_PASSWORD,  // writing a new password and proving it with a read
  WRITE_FILES,   // writing the page and the message table
  REBOOT,        // sending the reboot
  REBOOTING,     // waiting for the rebooted device to answer a search again
};

enum class JobEventKind : std::uint8_t {
  BEGAN,   // the job was handed out and began
  STEP,    // it goes on with `step`
  BLOCKS,  // its file write has `done` of `total` blocks acknowledged
  ENDED,   // it ended (its work returned)
};

struct JobEvent {
  using Clock = std::chrono::steady_clock;

  JobEventKind kind = JobEventKind::BEGAN;
  std::size_t job = 0;
  FleetStep step = FleetStep::NONE;
  int done = 0;
  int total = 0;
  Clock::time_point at{};
};
