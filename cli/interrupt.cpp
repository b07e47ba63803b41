// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/interrupt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>

namespace {

// Turns SIGINT, and SIGTERM on request, into a flag to look at and a descriptor to poll. The state
// is global because a signal handler gets no object, so only one InterruptWatch may exist at a
// time.
std::atomic<bool> sigint_seen{false};
std::atomic<int> sigint_fd{-1};
struct sigaction sigint_previous {};
struct sigaction sigterm_previous {};
bool sigterm_watched = false;

// Only what a signal handler may do: a lock-free store and a write.
void OnSigint(int) {
  sigint_seen.store(true);
  const int fd = sigint_fd.load();
  if (fd >= 0) {
    const std::uint64_t one = 1;
    const ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }
}

}  // namespace

InterruptWatch::InterruptWatch(bool terminate_too) {
  sigint_seen.store(false);
  // Opened before the handler is installed, so the first signal finds it; if eventfd fails, the
  // flag still works.
  sigint_fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  struct sigaction action {};
  action.sa_handler = OnSigint;
  sigemptyset(&action.sa_mask);
  // Waits in progress are cut short and look again.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, &sigint_previous);
  sigterm_watched = terminate_too;
  if (terminate_too) sigaction(SIGTERM, &action, &sigterm_previous);
}

InterruptWatch::~InterruptWatch() {
  // The old handlers return before the descriptor is closed, so a later signal does not write to
  // it.
  sigaction(SIGINT, &sigint_previous, nullptr);
  if (sigterm_watched) sigaction(SIGTERM, &sigterm_previous, nullptr);
  const int fd = sigint_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

bool Interrupted() { return sigint_seen.load(); }

const std::atomic<bool>& InterruptFlag() { return sigint_seen; }

int InterruptFd() { return sigint_fd.load(); }
