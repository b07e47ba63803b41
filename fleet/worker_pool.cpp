// SPDX-License-Identifier: GPL-3.0-or-later
#include "fleet/worker_pool.h"

#include <algorithm>

// Workers share one mutex and condition variable: Grow starts a chain of threads, Run posts a task
// with a count of runs, and workers take runs until End joins them.
WorkerPool::~WorkerPool() { End(); }

void WorkerPool::End() {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ending_ = true;
    changed_.notify_all();
    // No thread is started any more once the chain has seen the end.
    changed_.wait(lock, [this] { return !starting_; });
    // Joined outside the lock, which a worker needs again after its task to see ending_.
    threads.swap(threads_);
  }
  changed_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void WorkerPool::Grow(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  wanted_ = std::max(wanted_, static_cast<std::size_t>(std::max(n, 0)));
  // A chain under way rereads wanted_, so raising it is enough.
  if (starting_ || threads_.size() >= wanted_) return;
  starting_ = true;
  threads_.emplace_back(&WorkerPool::Loop, this);
}

void WorkerPool::Run(int n, const std::function<void()>& task) {
  Grow(n);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = task;
    runs_left_ = n;
  }
  changed_.notify_all();
}

void WorkerPool::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // With wanted_ 3, the third thread finds three and clears starting_.
  if (!ending_ && threads_.size() < wanted_) {
    threads_.emplace_back(&WorkerPool::Loop, this);
  } else {
    starting_ = false;
    changed_.notify_all();
  }
  for (;;) {
    changed_.wait(lock, [this] { return ending_ || runs_left_ > 0; });
    if (ending_) return;
    --runs_left_;
    // Copied under the lock, because a later Run may replace task_ meanwhile.
    const std::function<void()> task = task_;
    lock.unlock();
    task();
    lock.lock();
  }
}
