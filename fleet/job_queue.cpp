// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/job_queue.h"

#include <utility>

JobQueue::JobQueue(std::vector<MacAddress> devices, std::function<bool()> stop)
    : devices_(std::move(devices)), stop_(std::move(stop)), started_(devices_.size(), false) {}

bool JobQueue::Next(std::size_t* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Looked at under the lock that hands jobs out, so that no job leaves after the stop was seen.
    if (stopped_ || (stop_ && stop_())) return false;
    while (first_waiting_ < started_.size() && started_[first_waiting_]) ++first_waiting_;
    if (first_waiting_ == started_.size()) return false;
    for (std::size_t i = first_waiting_; i < started_.size(); ++i) {
      if (started_[i] || busy_.count(devices_[i]) != 0) continue;
      started_[i] = true;
      busy_.insert(devices_[i]);
      *job = i;
      return true;
    }
    // Every job left waits for a device that a running job has.
    changed_.wait(lock);
  }
}

void JobQueue::Done(std::size_t job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_.erase(devices_[job]);
  }
  changed_.notify_all();
}

void JobQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool JobQueue::Started(std::size_t job) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_[job];
}
