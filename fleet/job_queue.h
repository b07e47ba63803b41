// SPDX-License-Identifier: GPL-3.0-or-later
// The jobs of a run over many devices, handed out to the threads that run them: always the first
// waiting job in the given order whose device no running job has, so two jobs of one device (a plan
// may name it twice) never run at once and keep their order. Once stopped, nothing more is handed
// out, also once the run's stop flag is set: a job is never handed out after a stop, however the
// stop and the end of a job cross.
//
// Threads: any.
#pragma once

#include <condition_variable>
#include <functional>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "base/addresses.h"

class JobQueue {
 public:
  // devices[i]: the device of job i. stop, when given: nothing is handed out once it holds (asked
  // under the queue's lock, from any thread).
  explicit JobQueue(std::vector<MacAddress> devices, std::function<bool()> stop = nullptr);

  // Waits until a job may start and returns it in *job; false once every job has been handed out,
  // or the queue is stopped.
  bool Next(std::size_t* job);
  // The job has ended: its device is free for the next job of it.
  void Done(std::size_t job);
  // Nothing more is handed out; threads waiting in Next return false.
  void Stop();
  bool Started(std::size_t job) const;

 private:
  const std::vector<MacAddress> devices_;
  const std::function<bool()> stop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> started_;
  std::set<MacAddress> busy_;
  std::size_t first_waiting_ = 0;  // jobs before it have all been handed out
  bool stopped_ = false;
};
