// SPDX-License-Identifier: GPL-3.0-or-later
// The jobs of a run over many devices, handed out to the threads that run them: always the first
// waiting job in the given order whose device no running job has, so two jobs of one device (a plan
// may name it twice) never run at once and keep their order. Once stopped, nothing more is handed
// out.
//
// Threads: any.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "cli/device_name.h"

class JobQueue {
 public:
  // devices[i]: the device of job i.
  explicit JobQueue(std::vector<MacAddress> devices);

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
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> started_;
  std::set<MacAddress> busy_;
  std::size_t first_waiting_ = 0;  // jobs before it have all been handed out
  bool stopped_ = false;
};
