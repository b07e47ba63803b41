// SPDX-License-Identifier: GPL-3.0-or-later
// The threads kept for a command's jobs: a run puts its task on n threads at once, a later run
// reuses them, and they end with the pool.
#include "fleet/worker_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Tasks that all wait until `expected` of them run at the same time, noting their threads.
class Gathering {
 public:
  explicit Gathering(int expected) : expected_(expected) {}

  void Join() {
    std::unique_lock<std::mutex> lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return arrived_ >= expected_; });
    ++left_;
    changed_.notify_all();
  }
  void WaitUntilAllLeft() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return left_ == expected_; });
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  const int expected_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int left_ = 0;
  std::set<std::thread::id> threads_;
};

TEST(WorkerPool, RunsATaskOnNThreadsAtOnceAndReusesThemForTheNextRun) {
  WorkerPool pool;
  pool.Grow(4);
  Gathering first(4);
  // Each of the four waits for the others: this returns only if four threads run it at once.
  pool.Run(4, [&] { first.Join(); });
  first.WaitUntilAllLeft();
  const std::set<std::thread::id> threads = first.threads();
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  Gathering second(3);
  pool.Run(3, [&] { second.Join(); });
  second.WaitUntilAllLeft();
  for (const std::thread::id& id : second.threads()) EXPECT_EQ(threads.count(id), 1u) << "a thread of the first run";

  Gathering third(6);
  pool.Run(6, [&] { third.Join(); });
  third.WaitUntilAllLeft();
  EXPECT_EQ(third.threads().size(), 6u);
}

// Threads of this process, as the kernel counts them.
std::size_t ProcessThreads() {
  std::size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
  }
  return count;
}

TEST(WorkerPool, EndsWithThreadsStillStarting) {
  const std::size_t before = ProcessThreads();
  ASSERT_GT(before, 0u);
  for (int round = 0; round < 20; ++round) {
    // Ended at once: the chain of threads that start one another stops, and every thread it started
    // is joined, none left running.
    WorkerPool pool;
    pool.Grow(8);
    pool.End();
    EXPECT_EQ(ProcessThreads(), before) << "round " << round;
    // An ended pool runs nothing.
    bool ran = false;
    pool.Run(1, [&] { ran = true; });
    pool.End();
    EXPECT_FALSE(ran);
  }
}

TEST(WorkerPool, EndWaitsForATaskStillRunningAfterItSaidItWasDone) {
  // A job's thread tells its owner it is done and then still touches the owner's state (it wakes
  // it): the owner ends the pool before it lets that state go.
  WorkerPool pool;
  std::mutex mutex;
  std::condition_variable changed;
  bool counted = false;
  bool released = false;
  bool finished = false;
  pool.Run(1, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    counted = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    finished = true;
  });
  {
    // A task that no thread has taken yet is dropped by End: this one is under way first.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return counted; });
  }
  std::thread releaser([&] {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  });
  pool.End();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(finished);
  }
  releaser.join();
  pool.End();  // a second end has nothing left to wait for
}

}  // namespace
