// Each device's state in files, for tests to read: DIR/device<K>/config.bin, password.bin,
// uri.bin, flash.bin and status.
#pragma once

#include <cstddef>
#include <string>

#include "tools/emulator/emulated_device.h"

namespace emulator {

class StateWriter {
 public:
  explicit StateWriter(std::string root);  // "": no state files

  bool enabled() const { return !root_.empty(); }
  bool Prepare(size_t devices);

  // Rewrites the parts named in changes. serving: where the device's web page is served, "" when
  // nowhere.
  void Write(size_t k, const EmulatedDevice& device, unsigned changes, int block, const std::string& serving);
  void WriteAll(size_t k, const EmulatedDevice& device, const std::string& serving) {
    Write(k, device, CHANGED_ALL, -1, serving);
  }

 private:
  std::string DeviceDir(size_t k) const;
  static void WriteBlock(const std::string& path, const EmulatedDevice& device, int block);
  static void WriteStatus(const std::string& dir, const EmulatedDevice& device, const std::string& serving);

  std::string root_;
};

}  // namespace emulator
