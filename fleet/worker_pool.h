// SPDX-License-Identifier: GPL-3.0-or-later
// Threads kept for the jobs of one command, so that its second run over the devices (apply reads
// every device, then writes) does not start them again, and so that they can be started while the
// command still searches. Starting a thread costs the starter about half a millisecond here; each
// new thread starts the next one, so the owner pays for one.
//
// Threads: Grow, Run, End and the destructor on the owner's thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool();  // End()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // At least n threads from now on; returns at once, they start one another.
  void Grow(int n);
  // Runs `task` once on each of n threads; returns at once. The task says itself when it is done.
  void Run(int n, const std::function<void()>& task);
  // Waits for the tasks under way and ends every thread; nothing runs afterwards.
  void End();

 private:
  // Worker thread: starts the next thread while more are wanted, then runs tasks until the end.
  void Loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::size_t wanted_ = 0;
  bool starting_ = false;  // a thread is starting the next one
  std::function<void()> task_;
  int runs_left_ = 0;  // runs of task_ that no thread has taken yet
  bool ending_ = false;
};
