// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/program_folder.h"

#include <unistd.h>

// Reads the /proc/self/exe link and cuts the path at its last slash to get the program's folder.
std::string ExecutableDirOf(const std::string& exe_path) {
  std::string::size_type slash = exe_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return exe_path.substr(0, slash);
}

std::string RunningProgramDir() {
  char path[4096];
  // readlink adds no terminating null, so one byte stays free for it.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length < 0) return std::string();
  path[length] = '\0';
  return ExecutableDirOf(path);
}
