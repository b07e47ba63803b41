// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: a private test network and the device emulator, for tests of kind "net".
//
// Every test program of kind net runs inside its own network and mount namespace
// (tests/harness/in-netns), which holds only a loopback interface. TestNetwork adds, inside
// that namespace, a veth pair: the tool's end ("tvtool0", default 10.77.0.1/24) stays in the
// test's namespace, the devices' end ("tvdev0", 10.77.0.2/24) moves into a second namespace
// ("tvdev"). EmulatorProcess runs torvexa-device-emulator inside "tvdev" (or any namespace),
// with its JSON-lines log and its state directory in a temporary folder, and reads both back.
// DeviceTestBed bundles the two.
//
// Everything refuses to start outside the private namespace, and everything is undone by the
// destructors, so a failing assertion (which returns from the test body) leaves nothing behind.
// The emulator also gets SIGTERM if the test process dies (PR_SET_PDEATHSIG), and the
// namespaces vanish with the test process anyway.
//
// Typical use:
//
//   testsupport::DeviceTestBed bed;
//   ASSERT_TRUE(bed.Start({"--devices", "2", "--password", "secret"})) << bed.error();
//   ... send from a socket bound to bed.network().ToolAddress() ...
//   testsupport::EmulatorLogEntry entry;
//   ASSERT_TRUE(bed.emulator().WaitForLog(
//       [](const testsupport::EmulatorLogEntry& e) { return e.cmd == 1; },
//       std::chrono::seconds(5), &entry));
//   EXPECT_EQ(entry.verified, 1);
//   testsupport::EmulatedDeviceState state = bed.emulator().ReadState(0);
//
// Helpers are called from one test thread; they are not meant to be shared between threads.
// Start the emulator from a thread that lives as long as the emulator should: the kernel's
// parent-death signal follows the thread that forked it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// True inside the namespace made by tests/harness/in-netns (it exports TORVEXA_IN_NETNS=1).
bool InPrivateNetworkNamespace();

// Runs a program (looked up in PATH) without a shell and waits for it. Standard output and
// error are collected into *output when given, else passed through. Returns the exit status,
// or -1 when it could not run or was killed. Refuses (-1) outside the private namespace.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// Calls condition every few milliseconds until it holds or timeout has passed. Returns its
// last result. For GUI tests, use a wait that iterates the main loop instead.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Adds the route that lets a limited broadcast (255.255.255.255) leave through the loopback
// interface of the test's namespace, where the loopback is the only interface: without it a
// broadcast has no route at all. Returns false when the private namespace is missing or ip fails.
bool RouteBroadcastToLoopback();

struct TestNetworkOptions {
  // Addresses of the tool's end, in this order (the first is the interface's primary one).
  std::vector<std::string> tool_addresses{"10.77.0.1/24"};
  std::string device_address = "10.77.0.2/24";
  std::string tool_interface = "tvtool0";
  std::string device_interface = "tvdev0";
  std::string device_namespace = "tvdev";
};

class TestNetwork {
 public:
  explicit TestNetwork(TestNetworkOptions options = {});
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // Creates the namespace, the pair and the addresses and brings both ends up. On failure
  // undoes what it made and returns false (error() says why). Refuses outside the private
  // namespace.
  bool Up();
  // Removes the pair and the device namespace. Safe to call more than once.
  void Down();
  bool is_up() const { return up_; }

  // Another address on the tool's end ("10.77.5.1/24").
  bool AddToolAddress(const std::string& cidr);

  // Address i of the tool's end without its prefix length, e.g. "10.77.0.1".
  std::string ToolAddress(size_t i = 0) const;
  std::string DeviceAddress() const;
  const TestNetworkOptions& options() const { return options_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& what);

  TestNetworkOptions options_;
  bool up_ = false;
  bool namespace_made_ = false;
  bool link_made_ = false;
  std::string error_;
};

// One line of the emulator's log, with the fields tests look at. Numeric fields the line does
// not carry are -1; verified is 1 or 0 when a tag was checked and -1 when none was.
struct EmulatorLogEntry {
  std::string line;
  long seq = -1;
  std::string from;  // "address:port" of the sender
  long length = -1;
  long cmd = -1;
  long param = -1;
  std::string mac;    // "AA:BB:CC:DD:EE:FF" of the datagram's bytes 16..21
  std::string token;  // hex of bytes 26..31
  long device = -1;   // index of the device the command was addressed to
  int verified = -1;
  std::string event;    // "down" or "up" when a device went down or came back, "reset" when every
                        // device started over; empty otherwise
  std::string ip;       // down, up: the address the device answers at once back
  std::string outcome;  // search, config-written, config-read, reboot, erase, password-set,
                        // uri-written, block-written, bad-tag, refused, not-addressed,
                        // wrong-product, short, reply-ignored, lost
  long replies = 0;     // replies sent (duplicates counted)
};

// What one emulated device holds, as its state directory shows it. The emulator rewrites it
// before the reply to the command that changed it leaves, so a test that has seen the reply
// reads the new state.
struct EmulatedDeviceState {
  bool found = false;             // the directory existed
  std::vector<uint8_t> config;    // 256 bytes
  std::vector<uint8_t> password;  // device encoding, no terminator
  std::vector<uint8_t> uri;       // 256 bytes as received
  std::vector<uint8_t> flash;     // 1408 blocks of 256 bytes
  std::map<std::string, std::string> status;  // mac, token, ip, alias_hex, reboots, erases

  // Block b of flash (256 bytes), empty when out of range.
  std::vector<uint8_t> FlashBlock(int block) const;
  int Counter(const std::string& name) const;  // reboots, erases; -1 when missing
};

class EmulatorProcess {
 public:
  EmulatorProcess();
  // Stop(), then removes the temporary folder. Folders left by test processes that died are
  // removed by the next Start.
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // Starts the emulator with args (see torvexa-device-emulator --help; --log and --state-dir
  // are added) inside network namespace netns (a name under /run/netns; empty: the test's own
  // namespace) and waits up to 5 s for it to listen. False on failure (error() says why).
  bool Start(const std::vector<std::string>& args, const std::string& netns = "tvdev");
  // SIGTERM and wait. Returns the exit status (0 after a clean stop), -1 if none was running.
  int Stop();
  // Every device starts over as `args` describe them (the options of the devices and their faults,
  // as on the command line: {"--devices", "3", "--set", "1:mute=3"}; as many devices as at the
  // start), its replies not yet sent dropped; waits until the emulator has logged the reset. False
  // on failure (error() says why).
  bool Reset(const std::vector<std::string>& args);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::vector<EmulatorLogEntry> Log() const;
  // Waits until a log line satisfies predicate; copies it to *found.
  bool WaitForLog(const std::function<bool(const EmulatorLogEntry&)>& predicate,
                  std::chrono::milliseconds timeout, EmulatorLogEntry* found = nullptr) const;
  EmulatedDeviceState ReadState(int device) const;
  // The alias bytes each device answers a search with (its status file only: cheap for thousands).
  std::vector<std::string> AliasBytes() const;

  const std::string& log_path() const { return log_path_; }
  const std::string& state_dir() const { return state_dir_; }
  const std::string& error() const { return error_; }

  // $TORVEXA_EMULATOR when set, else the emulator of this build tree.
  static std::string ExecutablePath();

 private:
  // Reads the lines added to the log since the last call.
  const std::vector<EmulatorLogEntry>& RefreshLog() const;
  // The file of --reset-from.
  std::string ResetPath() const;

  pid_t pid_ = -1;
  std::string work_dir_;
  std::string log_path_;
  std::string state_dir_;
  std::string error_;
  mutable std::vector<EmulatorLogEntry> log_cache_;  // lines parsed so far
  mutable size_t log_read_offset_ = 0;
};

// The usual bed of a device test: the test network plus an emulator in the devices' namespace.
class DeviceTestBed {
 public:
  explicit DeviceTestBed(TestNetworkOptions options = {}) : network_(std::move(options)) {}

  // Network up, then the emulator with args. False on failure (error() says why).
  bool Start(const std::vector<std::string>& emulator_args);
  TestNetwork& network() { return network_; }
  EmulatorProcess& emulator() { return emulator_; }
  std::string error() const;

 private:
  TestNetwork network_;      // declared first: destroyed after the emulator
  EmulatorProcess emulator_;
};

}  // namespace testsupport
