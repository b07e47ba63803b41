// SPDX-License-Identifier: GPL-3.0-or-later
// A clock of the test's own for code that runs on several threads and waits for time and for each
// other: the threads that take part run one at a time, each until it waits, and the clock moves on
// only when every one of them waits, to the earliest deadline. A run of a thousand simulated seconds
// takes as long as its code does, and always goes the same way: who runs next is decided by the
// order the threads joined in, never by the machine's scheduler. When every thread waits for
// something that no deadline ends, the run is stuck: that is said (stuck()) and the waits end as if
// their time had come, so the threads can finish.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace rollouttest {

class VirtualTime {
 public:
  using Clock = std::chrono::steady_clock;

  VirtualTime();

  Clock::time_point Now() const;
  std::int64_t NowMicroseconds() const;

  // A thread about to start takes part: returns its number, for Begin on that thread. Called by a
  // thread that takes part; the first to call it takes part itself, and runs.
  std::size_t Join();
  // On the new thread: waits for its first turn.
  void Begin(std::size_t me);
  // The calling thread leaves for good, and passes its turn on.
  void Leave(std::size_t me);
  // The calling thread waits until `ready` holds or the clock reaches `deadline` (max(): none), and
  // returns what `ready` says then. `ready` is asked on whichever thread passes its turn on, so it
  // takes any lock it needs itself.
  bool Wait(std::size_t me, Clock::time_point deadline, const std::function<bool()>& ready);
  void Sleep(std::size_t me, Clock::duration duration);

  // The number of the calling thread (it must take part). Takes no lock.
  static std::size_t Me();
  bool stuck() const;

 private:
  enum class State { RUNNABLE, WAITING, DONE };
  struct Part {
    State state = State::RUNNABLE;
    Clock::time_point deadline = Clock::time_point::max();
    std::function<bool()> ready;
    bool woken_ready = false;  // what ready said when the turn came
  };
  // With mutex_ held: gives the turn to the next thread that may run, moving the clock on if none may.
  void PassTurn(std::unique_lock<std::mutex>& lock);
  void WaitForTurn(std::unique_lock<std::mutex>& lock, std::size_t me);

  mutable std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::vector<Part> parts_;
  std::size_t turn_ = 0;
  // Moved on under mutex_, read without it: code that waits under a lock of its own asks the time.
  std::atomic<Clock::rep> now_;
  bool stuck_ = false;
};

}  // namespace rollouttest
