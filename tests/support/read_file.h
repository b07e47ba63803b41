// SPDX-License-Identifier: GPL-3.0-or-later
// A whole file as the tests read what a program wrote: its bytes, or nothing when it cannot be read.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
