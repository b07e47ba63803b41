// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/event_log.h"

#include <cerrno>
#include <cstring>

namespace emulator {

// Appends lines to a file or standard error under a mutex, so whole lines from several threads
// don't mix; until a file is open, writes do nothing.
EventLog::~EventLog() {
  if (file_ != nullptr && file_ != stderr) std::fclose(file_);
}

bool EventLog::Open(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  // Append mode keeps what the file already holds.
  file_ = path == "-" ? stderr : std::fopen(path.c_str(), "a");
  if (file_ == nullptr) {
    *error = "cannot open log " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void EventLog::Write(const std::string& line) {
  if (file_ == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

}  // namespace emulator
