// SPDX-License-Identifier: GPL-3.0-or-later
// Ctrl-C during a run over many devices: instead of ending the program at once, SIGINT stops the
// run from starting more, lets what runs end or cut short, and the program reports what was done.
// A program that runs until it is stopped (watch) takes SIGTERM the same way.
//
// Threads: an InterruptWatch is made and destroyed on the program's main thread; Interrupted and
// InterruptFd may be asked from any thread.
#pragma once

#include <atomic>

// While one exists, SIGINT (and with `terminate_too` SIGTERM) sets the flag and wakes whoever polls
// InterruptFd() instead of ending the program. The handlers before it are put back when it goes.
class InterruptWatch {
 public:
  explicit InterruptWatch(bool terminate_too = false);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
};

// Whether SIGINT (or SIGTERM, when watched) came while a watch was in place.
bool Interrupted();
// The flag behind Interrupted(), for threads that look at it without a call.
const std::atomic<bool>& InterruptFlag();
// Readable once it has come; -1 without a watch (poll skips it).
int InterruptFd();
