// SPDX-License-Identifier: GPL-3.0-or-later
// The emulator's JSON-lines log, written by the datagram loop and the web thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace emulator {

class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Empty path: no log; "-": standard error.
  bool Open(const std::string& path, std::string* error);

  bool enabled() const { return file_ != nullptr; }
  // One number for every line that has one, in the order they happen.
  unsigned long long NextSeq() { return ++sequence_; }
  // One line, flushed at once so a reader sees it before the reply it describes leaves.
  void Write(const std::string& line);

 private:
  FILE* file_ = nullptr;
  std::mutex mutex_;
  std::atomic<unsigned long long> sequence_{0};
};

}  // namespace emulator
