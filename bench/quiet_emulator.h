// SPDX-License-Identifier: GPL-3.0-or-later
// For the benchmarks that run the program against emulated devices: the emulator started in the
// devices' namespace, without the log and state files the tests read (they would be part of what is
// measured), and stopped with its object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_network.h"

namespace benchsupport {

// The emulator in the devices' namespace, without log or state files; on the CPUs of `cpus` when it is
// not empty, so that a benchmark can keep it off the cores of what it measures.
class Emulator {
 public:
  Emulator(const std::string& netns, std::vector<std::string> args, const cpu_set_t* cpus = nullptr) {
    args.insert(args.begin(), testsupport::EmulatorProcess::ExecutablePath());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(125);
      if (cpus != nullptr && sched_setaffinity(0, sizeof *cpus, cpus) != 0) _exit(124);
      dup2(out[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    if (ns >= 0) close(ns);
    std::string seen;
    char buffer[256];
    pollfd watch{out[0], POLLIN, 0};
    while (seen.find("READY") == std::string::npos && poll(&watch, 1, 10000) > 0) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    ready_ = seen.find("READY") != std::string::npos;
  }
  ~Emulator() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace benchsupport
