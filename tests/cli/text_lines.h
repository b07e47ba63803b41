// SPDX-License-Identifier: GPL-3.0-or-later
// A program's output as the lines a reader sees, for checks line by line.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace clitest {

inline std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace clitest
