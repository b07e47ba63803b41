// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/fleet/virtual_time.h"

#include <algorithm>

namespace rollouttest {

namespace {

constexpr std::size_t NOBODY = static_cast<std::size_t>(-1);

// The calling thread's number in the clock it takes part in.
thread_local std::size_t current_part = NOBODY;

}  // namespace

// An hour after the steady clock's zero: far from both ends of its range.
VirtualTime::VirtualTime() : now_((Clock::time_point() + std::chrono::hours(1)).time_since_epoch().count()) {}

VirtualTime::Clock::time_point VirtualTime::Now() const { return Clock::time_point(Clock::duration(now_.load())); }

std::int64_t VirtualTime::NowMicroseconds() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(Now().time_since_epoch()).count();
}

std::size_t VirtualTime::Join() {
  std::lock_guard<std::mutex> lock(mutex_);
  parts_.emplace_back();
  // The first to join is the caller, and runs at once.
  if (parts_.size() == 1) {
    turn_ = 0;
    current_part = 0;
  }
  return parts_.size() - 1;
}

void VirtualTime::Begin(std::size_t me) {
  current_part = me;
  std::unique_lock<std::mutex> lock(mutex_);
  WaitForTurn(lock, me);
}

void VirtualTime::Leave(std::size_t me) {
  std::unique_lock<std::mutex> lock(mutex_);
  parts_[me].state = State::DONE;
  parts_[me].ready = nullptr;
  current_part = NOBODY;
  PassTurn(lock);
}

bool VirtualTime::Wait(std::size_t me, Clock::time_point deadline, const std::function<bool()>& ready) {
  if (ready && ready()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  Part& part = parts_[me];
  part.state = State::WAITING;
  part.deadline = deadline;
  part.ready = ready;
  PassTurn(lock);
  WaitForTurn(lock, me);
  parts_[me].ready = nullptr;
  return parts_[me].woken_ready;
}

void VirtualTime::Sleep(std::size_t me, Clock::duration duration) { Wait(me, Now() + duration, nullptr); }

std::size_t VirtualTime::Me() { return current_part; }

bool VirtualTime::stuck() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stuck_;
}

void VirtualTime::WaitForTurn(std::unique_lock<std::mutex>& lock, std::size_t me) {
  turn_changed_.wait(lock, [&] { return turn_ == me; });
  parts_[me].state = State::RUNNABLE;
}

void VirtualTime::PassTurn(std::unique_lock<std::mutex>&) {
  // In the order they joined: a thread that has not waited yet, then one whose wait is over.
  std::size_t next = NOBODY;
  for (std::size_t i = 0; i < parts_.size() && next == NOBODY; ++i) {
    if (parts_[i].state == State::RUNNABLE) {
      next = i;
      parts_[i].woken_ready = true;
    }
  }
  for (std::size_t i = 0; i < parts_.size() && next == NOBODY; ++i) {
    Part& part = parts_[i];
    if (part.state == State::WAITING && part.ready && part.ready()) {
      next = i;
      part.woken_ready = true;
    }
  }
  if (next == NOBODY) {
    // Nobody may run now: the clock moves on to the earliest deadline.
    Clock::time_point earliest = Clock::time_point::max();
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (parts_[i].state == State::WAITING && parts_[i].deadline < earliest) {
        earliest = parts_[i].deadline;
        next = i;
      }
    }
    if (next == NOBODY) {
      // Every thread waits for ever: stuck. The first that waits goes on as if its time had come.
      for (std::size_t i = 0; i < parts_.size() && next == NOBODY; ++i) {
        if (parts_[i].state == State::WAITING) next = i;
      }
      if (next == NOBODY) return;  // every thread has left
      stuck_ = true;
    } else if (earliest > Now()) {
      now_.store(earliest.time_since_epoch().count());
    }
    parts_[next].woken_ready = parts_[next].ready && parts_[next].ready();
  }
  turn_ = next;
  turn_changed_.notify_all();
}

}  // namespace rollouttest
