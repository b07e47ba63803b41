// SPDX-License-Identifier: GPL-3.0-or-later
// The devices' answers to the searches of a run, for the threads that wait for one of them: a
// device that moves to a new address, or one that comes back after a reboot. The engine's owner
// searches when a waiter needs it and posts every answer here; a waiter counts only answers to
// searches that left at or after the time it gave, so a reply to an earlier search never passes for
// a device that came back.
//
// Threads: Answered, Searched, NextSearch and Stop on the engine owner's thread; the rest on any.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "base/addresses.h"

// One search answer, as the device table took it in.
struct DeviceAnswer {
  std::string ip;         // the address it reports
  DeviceToken token{};    // what its commands must carry from now on
  std::uint64_t search = 0;  // searches sent when it answered
  std::int64_t at_us = 0;    // MonotonicMicroseconds() when it answered
};

enum class AwaitEnd { ANSWERED, TIMED_OUT, STOPPED };

struct AwaitResult {
  AwaitEnd end = AwaitEnd::TIMED_OUT;
  // ANSWERED: the answer. Otherwise the last answer to a search it counts, at another address, when
  // `seen`.
  DeviceAnswer answer;
  bool seen = false;
};

class AnswerBoard {
 public:
  using Clock = std::chrono::steady_clock;
  // A device that is waited for is searched for again this long after each search (the command
  // line's searches for devices keep the same pace).
  static constexpr std::chrono::milliseconds SEARCH_INTERVAL{1000};
  // Waits that begin close together share one search: no two leave closer than this.
  static constexpr std::chrono::milliseconds SEARCH_GAP{50};

  // wake: tells the owner's thread that a wait began, which may want a search sooner.
  explicit AnswerBoard(std::function<void()> wake);

  // Owner's thread: an answer merged into the device table.
  void Answered(const MacAddress& mac, const DeviceAnswer& answer);
  // Owner's thread: when the next search should leave; Clock::time_point::max() while nobody waits.
  Clock::time_point NextSearch() const;
  // Owner's thread: a search left at `at`; `search` is the count of searches sent once it had.
  void Searched(std::uint64_t search, Clock::time_point at);
  // Owner's thread: every wait ends now (STOPPED), and every later one at once.
  void Stop();
  // Owner's thread, while nobody waits: waits wait again after a Stop.
  void Resume();

  // Waits until the device answers a search that leaves at `not_before` or later, at `ip` unless it
  // is empty, or until `deadline`.
  AwaitResult Await(const MacAddress& mac, const std::string& ip, Clock::time_point not_before,
                    Clock::time_point deadline);
  // The device's latest answer, if it answered at all.
  bool Latest(const MacAddress& mac, DeviceAnswer* answer) const;
  bool stopped() const;

 private:
  struct Waiter {
    MacAddress mac;
    std::string ip;
    Clock::time_point want;     // when it wants the next search
    std::uint64_t first = 0;    // the first search it counts; 0 until one has left
    bool done = false;
    AwaitResult result;
  };

  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<MacAddress, DeviceAnswer> latest_;
  std::list<Waiter> waiters_;
  Clock::time_point last_search_{};
  bool stopped_ = false;
};
