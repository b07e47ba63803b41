// SPDX-License-Identifier: GPL-3.0-or-later
// The store on a thread of its own: the file opened there, and every call to it made there, one
// after another in the order they were handed over. A front end whose thread must never wait (a
// window's GUI thread: a write may wait up to the busy time-out) hands its calls over and goes on,
// hearing of those it asks about through reply_fd(); threads that may wait (a command line's, a
// rollout's jobs) wait only for what must be in the file before they go on (Call), and hand the
// rest over too, so that it costs them nothing.
//
// Threads: any thread may hand calls over; TakeReplies on the owner's thread (the one that watches
// reply_fd). The worker's own thread runs the calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/fleet_store.h"

class StoreWorker {
 public:
  // A call to the store, on the worker's thread.
  using Task = std::function<StoreStatus(FleetStore& store)>;
  // What came of a task, told on the owner's thread.
  using Reply = std::function<void(const StoreStatus& status)>;

  // Starts the thread, which opens the store at `path` before anything else.
  StoreWorker(std::string path, StoreAccess access, StoreOptions options = StoreOptions());
  // Every task handed over runs first; then the store is closed and the thread ends. Replies not
  // taken are dropped.
  ~StoreWorker();
  StoreWorker(const StoreWorker&) = delete;
  StoreWorker& operator=(const StoreWorker&) = delete;

  const std::string& path() const { return path_; }
  // Waits until the store was opened, or failed to be: how that went.
  StoreStatus WaitOpened();
  // Without waiting: false while the opening is under way, else how it went in *status.
  bool Opened(StoreStatus* status) const;

  // Hands `task` over: it runs after every task handed over before it, or, when the store could not
  // be opened, fails with the opening's status without running. With a `reply`, what came of it is
  // told through TakeReplies; a task without one that fails counts among the failures below.
  void Post(Task task, Reply reply = nullptr);
  // The same, and waits for it: what came of it.
  StoreStatus Call(Task task);
  // Waits until every task handed over so far has run.
  void Flush();

  // Tasks handed over without a reply that failed (the opening among them), and the first of them.
  std::size_t failures() const;
  StoreStatus first_failure() const;

  // Readable while replies wait to be told.
  int reply_fd() const { return reply_fd_; }
  // Tells every reply waiting, one at a time, in the order their tasks ran. A reply may hand over
  // more tasks, or run a nested main loop that takes replies meanwhile.
  void TakeReplies();

 private:
  struct Item {
    Task task;
    Reply reply;
    StoreStatus* out = nullptr;  // Call's: where its status goes
  };
  struct Told {
    Reply reply;
    StoreStatus status;
  };
  // The worker's thread.
  void Work();
  // Returns the task's number: it has run once done_ reaches it.
  std::uint64_t Enqueue(Item item);
  void WaitFor(std::uint64_t number);

  const std::string path_;
  const StoreAccess access_;
  StoreOptions options_;
  int reply_fd_ = -1;

  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable queued_;  // a task was handed over, or the worker is to end
  std::condition_variable ran_;     // a task ran, or the opening ended
  std::deque<Item> queue_;
  std::deque<Told> replies_;
  std::uint64_t handed_ = 0;  // tasks handed over so far
  std::uint64_t done_ = 0;    // tasks run (or failed) so far, in order
  bool opened_ = false;
  StoreStatus open_status_;
  std::size_t failures_ = 0;
  StoreStatus first_failure_;
  bool ending_ = false;

  std::unique_ptr<FleetStore> store_;  // the worker thread's alone
  std::thread thread_;                 // last: started once everything above exists
};
