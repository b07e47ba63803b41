// SPDX-License-Identifier: GPL-3.0-or-later
// Each device's state in files, for tests to read: DIR/device<K>/config.bin, password.bin, uri.bin,
// flash.bin and status. The emulator may run as root with DIR under /tmp, so nothing here follows
// a link or keeps a file someone else made: DIR and its folders are this user's and writable by
// no one else, every file is written to a new temporary of mode 0600 that replaces it whole, and
// everything after the checks goes through descriptors of the checked folders.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/emulator/emulated_device.h"

namespace emulator {

class StateWriter {
 public:
  using Reporter = std::function<void(const std::string& failure)>;

  // root "": no state files. report hears every failure to write, in words.
  StateWriter(std::string root, Reporter report);
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  bool enabled() const { return !root_.empty(); }
  // Makes DIR (mode 0700) or takes an existing one that is a real folder of this user's that no
  // one else can write, then device<K> for each device the same way. False with *error.
  bool Prepare(size_t devices, std::string* error);

  // Rewrites the parts named in changes; block: the flash block written, -1 for the whole flash.
  // serving: where the device's web page is served, "" when nowhere.
  void Write(size_t k, const EmulatedDevice& device, unsigned changes, int block, const std::string& serving);
  void WriteAll(size_t k, const EmulatedDevice& device, const std::string& serving) {
    Write(k, device, CHANGED_ALL, -1, serving);
  }

  // Failures reported since the start.
  unsigned long failures() const { return failures_; }

 private:
  // Replaces the file name in device k's folder as a whole. keep_open: the descriptor of the new
  // file, kept for later block writes (-1 when the write failed). file_size: zeros after the bytes
  // up to this size.
  bool WriteFile(size_t k, const std::string& name, const void* bytes, size_t size, int* keep_open = nullptr,
                 size_t file_size = 0);
  void Abandon(size_t k, int fd, const std::string& temporary, const std::string& shown, const char* step);
  void WriteBlock(size_t k, const EmulatedDevice& device, int block);
  void WriteStatus(size_t k, const EmulatedDevice& device, const std::string& serving);
  void Report(const std::string& path, const char* step, int error);
  std::string PathOf(size_t k, const std::string& name) const;

  std::string root_;
  Reporter report_;
  int root_fd_ = -1;
  std::vector<int> device_fds_;
  std::vector<int> flash_fds_;  // each device's flash.bin, open for block writes
  unsigned long failures_ = 0;
};

}  // namespace emulator
