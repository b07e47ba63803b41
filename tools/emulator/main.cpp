// SPDX-License-Identifier: GPL-3.0-or-later
// torvexa-device-emulator: plays bridge devices on a UDP port for tests and for trying the tool
// inside a private network namespace.
#include <csignal>
#include <cstdio>
#include <string>

#include "tools/emulator/emulator.h"
#include "tools/emulator/namespace_check.h"
#include "tools/emulator/options.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t dump_requested = 0;
volatile sig_atomic_t reset_requested = 0;

void OnStopSignal(int) { stop_requested = 1; }
void OnDumpSignal(int) { dump_requested = 1; }
void OnResetSignal(int) { reset_requested = 1; }

// The signals stay blocked but while the loop waits (*wait_mask), so each is handled before any
// datagram that arrives after it: a test that sends SIGUSR1 and then a datagram reads the rewritten
// state once it has the reply. Threads started later inherit the block.
void InstallSignals(sigset_t* wait_mask) {
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) sigaddset(&handled, signal);
  sigprocmask(SIG_BLOCK, &handled, wait_mask);
  for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) sigdelset(wait_mask, signal);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = OnDumpSignal;
  sigaction(SIGUSR1, &action, nullptr);
  action.sa_handler = OnResetSignal;
  sigaction(SIGHUP, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  emulator::Options options;
  std::string error;
  int parsed = emulator::ParseOptions(argc, argv, &options, &error);
  if (parsed == 1) {
    std::fputs(emulator::UsageText(), stdout);
    return 0;
  }
  if (parsed == 2) {
    std::puts("torvexa-device-emulator " TORVEXA_VERSION);
    return 0;
  }
  if (parsed < 0) {
    std::fprintf(stderr, "torvexa-device-emulator: %s\n(see --help)\n", error.c_str());
    return 2;
  }
  // Before any socket exists: a refused start sends nothing.
  if (emulator::CheckNetworkNamespace(emulator::ReadNamespaceFacts(), options.lan, &error) != 0) {
    std::fprintf(stderr, "torvexa-device-emulator: %s\n", error.c_str());
    return 3;
  }
  sigset_t wait_mask;
  InstallSignals(&wait_mask);
  emulator::Emulator emulator_instance(options, &stop_requested, &dump_requested, &reset_requested);
  if (emulator_instance.Open(&error) != 0) {
    std::fprintf(stderr, "torvexa-device-emulator: %s\n", error.c_str());
    return 1;
  }
  emulator_instance.Run(&wait_mask);
  return 0;
}
