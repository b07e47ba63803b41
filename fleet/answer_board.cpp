// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/answer_board.h"

#include <algorithm>
#include <utility>

// Matches device answers to blocked waiters under one mutex. Await registers a waiter and calls
// wake_; NextSearch then gives the time to send, Searched records the send, and Answered completes
// waiters whose device and address fit. Stop ends waits early, and Await removes its own entry
// either way.
AnswerBoard::AnswerBoard(std::function<void()> wake) : wake_(std::move(wake)) {}

void AnswerBoard::Answered(const MacAddress& mac, const DeviceAnswer& answer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    latest_[mac] = answer;
    for (Waiter& waiter : waiters_) {
      // With first at 7, an answer stamped 6 belongs to an earlier search and is skipped.
      if (waiter.done || waiter.mac != mac || waiter.first == 0 || answer.search < waiter.first) continue;
      waiter.result.answer = answer;
      waiter.result.seen = true;
      // An answer from another address stays in the result but leaves the waiter pending.
      if (waiter.ip.empty() || waiter.ip == answer.ip) {
        waiter.result.end = AwaitEnd::ANSWERED;
        waiter.done = true;
      }
    }
  }
  changed_.notify_all();
}

AnswerBoard::Clock::time_point AnswerBoard::NextSearch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Clock::time_point due = Clock::time_point::max();
  for (const Waiter& waiter : waiters_) {
    if (!waiter.done) due = std::min(due, waiter.want);
  }
  if (due == Clock::time_point::max()) return due;
  // If a waiter wants 1000 ms and the last search left at 980, this gives 1030.
  return std::max(due, last_search_ + SEARCH_GAP);
}

void AnswerBoard::Searched(std::uint64_t search, Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_search_ = at;
  for (Waiter& waiter : waiters_) {
    // A search sent before the waiter's wanted time neither counts for it nor postpones its next
    // one.
    if (waiter.done || waiter.want > at) continue;
    if (waiter.first == 0) waiter.first = search;
    waiter.want = at + SEARCH_INTERVAL;
  }
}

void AnswerBoard::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

void AnswerBoard::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = false;
}

AwaitResult AnswerBoard::Await(const MacAddress& mac, const std::string& ip, Clock::time_point not_before,
                               Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return AwaitResult{AwaitEnd::STOPPED, {}, false};
  const auto waiter = waiters_.insert(waiters_.end(), Waiter{mac, ip, not_before, 0, false, {}});
  // wake_ runs unlocked, so it may call back into the board. The list iterator survives other
  // waits coming and going, and the predicate catches an answer that arrives meanwhile.
  lock.unlock();
  wake_();
  lock.lock();
  changed_.wait_until(lock, deadline, [&] { return waiter->done || stopped_; });
  AwaitResult result = waiter->result;
  // A completed wait stays ANSWERED even if Stop follows before this thread resumes.
  if (!waiter->done) result.end = stopped_ ? AwaitEnd::STOPPED : AwaitEnd::TIMED_OUT;
  waiters_.erase(waiter);
  return result;
}

bool AnswerBoard::Latest(const MacAddress& mac, DeviceAnswer* answer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = latest_.find(mac);
  if (found == latest_.end()) return false;
  *answer = found->second;
  return true;
}

bool AnswerBoard::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}
