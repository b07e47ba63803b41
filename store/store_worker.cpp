// SPDX-License-Identifier: GPL-3.0-or-later
#include "store/store_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

StoreWorker::StoreWorker(std::string path, StoreAccess access, StoreOptions options)
    : path_(std::move(path)),
      access_(access),
      options_(std::move(options)),
      reply_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      thread_(&StoreWorker::Work, this) {}

StoreWorker::~StoreWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  queued_.notify_all();
  thread_.join();
  if (reply_fd_ >= 0) close(reply_fd_);
}

void StoreWorker::Work() {
  std::unique_ptr<FleetStore> store;
  const StoreStatus opened = FleetStore::Open(path_, access_, &store, options_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = true;
    open_status_ = opened;
    if (!opened.ok()) {
      ++failures_;
      first_failure_ = opened;
    }
  }
  ran_.notify_all();
  store_ = std::move(store);
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return !queue_.empty() || ending_; });
      if (queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // Outside the lock: a call may wait for other processes up to the busy time-out.
    const StoreStatus status = store_ != nullptr ? item.task(*store_) : open_status_;
    bool wake_owner = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (item.out != nullptr) {
        *item.out = status;
      } else if (item.reply) {
        wake_owner = replies_.empty();
        replies_.push_back(Told{std::move(item.reply), status});
      } else if (!status.ok() && failures_++ == 0) {
        first_failure_ = status;
      }
      ++done_;
    }
    ran_.notify_all();
    if (wake_owner && reply_fd_ >= 0) eventfd_write(reply_fd_, 1);
  }
  store_.reset();
}

std::uint64_t StoreWorker::Enqueue(Item item) {
  std::uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(item));
    number = ++handed_;
  }
  queued_.notify_one();
  return number;
}

void StoreWorker::WaitFor(std::uint64_t number) {
  std::unique_lock<std::mutex> lock(mutex_);
  ran_.wait(lock, [&] { return done_ >= number; });
}

StoreStatus StoreWorker::WaitOpened() {
  std::unique_lock<std::mutex> lock(mutex_);
  ran_.wait(lock, [this] { return opened_; });
  return open_status_;
}

bool StoreWorker::Opened(StoreStatus* status) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (opened_) *status = open_status_;
  return opened_;
}

void StoreWorker::Post(Task task, Reply reply) { Enqueue(Item{std::move(task), std::move(reply), nullptr}); }

StoreStatus StoreWorker::Call(Task task) {
  StoreStatus status;
  WaitFor(Enqueue(Item{std::move(task), nullptr, &status}));
  // Written under the lock before the task counted as done.
  std::lock_guard<std::mutex> lock(mutex_);
  return status;
}

void StoreWorker::Flush() {
  std::uint64_t last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last = handed_;
  }
  WaitFor(last);
}

std::size_t StoreWorker::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

StoreStatus StoreWorker::first_failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_failure_;
}

void StoreWorker::TakeReplies() {
  eventfd_t ignored;
  if (reply_fd_ >= 0) eventfd_read(reply_fd_, &ignored);
  for (;;) {
    Told told;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (replies_.empty()) return;
      told = std::move(replies_.front());
      replies_.pop_front();
    }
    told.reply(told.status);
  }
}
