// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the built torvexa-cli as a child process in the test's own network namespace, with the
// emulator of a DeviceTestBed answering on the other side of the test network.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/test_network.h"

namespace clitest {

// The password every emulated device has unless a test says otherwise.
constexpr const char* PASSWORD = "1234";

struct CliRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
  // Standard output as JSON (null when it is not JSON).
  nlohmann::json Json() const;
};

struct CliOptions {
  // Environment over the test's own: each variable replaces the test's of its name
  // (TORVEXA_PASSWORD is removed first unless given here).
  std::map<std::string, std::string> env{{"TORVEXA_PASSWORD", PASSWORD}};
  std::string input;  // standard input; empty: /dev/null
  std::string cwd;    // empty: the test's
};

// Path of the program under test.
std::string CliPath();
CliRun RunCli(const std::vector<std::string>& args, const CliOptions& options = {});

// The program running while the test acts on it (sends it a signal); its output is collected by
// Wait. Killed and reaped when it goes, if it has not ended.
// A process stopped (SIGSTOP) for as long as this lives: it goes on however the scope is left, so
// that it can be stopped for good afterwards.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~Stopped() { kill(pid_, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  pid_t pid_;
};

class CliProcess {
 public:
  CliProcess(const std::vector<std::string>& args, const CliOptions& options = {});
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void Signal(int signal_number) const;
  // Reads its standard output while it runs until a line that `match` accepts comes, looking at each
  // line once, in order; returns it. Empty when the program ended or `patience` (a guard against a
  // hang, never a measure) passed first. Its standard error is read meanwhile and kept.
  std::string WaitForLine(const std::function<bool(const std::string& line)>& match,
                          std::chrono::milliseconds patience = std::chrono::seconds(60));
  // Standard output and error read so far.
  const std::string& out_so_far() const { return out_text_; }
  const std::string& err_so_far() const { return err_text_; }
  // Reads its output until it ends, and its exit status.
  CliRun Wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string input_;
  std::string out_text_;  // read by WaitForLine
  std::string err_text_;
  std::size_t out_looked_at_ = 0;  // lines before this offset were looked at
};

// The program on a terminal of its own (standard input, output and error), without
// TORVEXA_PASSWORD. `dialogue`: each prompt and what is typed once it shows. The screen is
// everything the program wrote to the terminal and everything the terminal echoed, with
// "<typed>" where an answer was typed.
struct TerminalSession {
  int status = -1;
  std::string screen;
};
TerminalSession RunOnTerminal(const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& dialogue);

// A test with the emulator on the test network, files in a scratch folder, and a way to prove
// that a command sent nothing.
class CliTest : public ::testing::Test {
 protected:
  CliTest();
  ~CliTest() override;

  // Test network up and the emulator started with args (plus --password 1234 unless given).
  void StartDevices(std::vector<std::string> args, testsupport::TestNetworkOptions network = {});
  testsupport::EmulatorProcess& emulator() { return bed_->emulator(); }
  testsupport::TestNetwork& network() { return bed_->network(); }

  // A file in the scratch folder; returns its path.
  std::string WriteFile(const std::string& name, const std::string& content);
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The store every program the test runs uses (TORVEXA_STORE), unless the test names another.
  std::string StorePath() const { return Path("fleet.db"); }

  // Every log entry (markers left out) from before a marker datagram that the test sends now. The
  // emulator handles datagrams in order, so whatever an earlier command sent is among them.
  std::vector<testsupport::EmulatorLogEntry> LogUpToNow();
  // Log entries up to now with this outcome.
  int CountOutcome(const std::string& outcome);

  // A command to be refused (as a usage error unless another status is given), a part of its message
  // (empty: any message), and the environment it runs with.
  struct Refusal {
    std::vector<std::string> command;
    std::string message;
    CliOptions options = {};
    int status = 2;
  };
  // Runs each command and expects its status and message; then that nothing reached a device and
  // device 0 keeps its port.
  void ExpectRefusedBeforeSending(const std::vector<Refusal>& refusals);

  std::unique_ptr<testsupport::DeviceTestBed> bed_;
  std::string dir_;
  long last_marker_ = -1;  // log sequence number of the last marker
};

// The emulator's MAC of device k.
std::string Mac(int device);

// Two bytes of a device's block or flash, the low one first.
inline std::uint16_t Le16(const std::vector<std::uint8_t>& bytes, size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace clitest
