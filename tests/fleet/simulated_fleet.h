// SPDX-License-Identifier: GPL-3.0-or-later
// A network of simulated devices on a clock of the test's own (VirtualTime), under the rollout as the
// engine's runner is: SimRunner runs each job on a thread of its own with a SimLink, and the devices
// answer as the emulator's do: a command by MAC and token, under the device's password, acted on and
// acknowledged, refused, acted on and answered with a plain refusal, acted on and not answered, or
// lost on the way back; a reboot that takes the device down for its own time; a device that takes a
// new address only at its reboot. What they received is logged in the emulator's log lines
// (testsupport::EmulatorLogEntry), so one checker reads both. A thousand simulated seconds cost the
// time the rollout's own code takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config_block.h"
#include "fleet/job_runner.h"
#include "tests/fleet/virtual_time.h"
#include "tests/support/test_network.h"

namespace rollouttest {

// Command codes, as the emulator's options name them.
constexpr int CMD_CODE_WRITE_CONFIG = 1;
constexpr int CMD_CODE_READ_CONFIG = 2;
constexpr int CMD_CODE_CONTROL = 3;
constexpr int CMD_CODE_WRITE_BLOCK = 5;

// How long an answer takes, there and back.
constexpr auto ROUND_TRIP = std::chrono::milliseconds(2);

struct SimDeviceSetup {
  MacAddress mac{};
  DeviceToken token{};
  Ipv4Address ip{};
  std::string password;
  std::set<int> refuse;          // refused, not acted on
  std::set<int> mute;            // acted on, never answered
  std::set<int> forged_refusal;  // acted on, answered with a plain refusal
  int reboot_ms = 0;             // how long a reboot keeps it down
  bool address_at_reboot = false;
  bool store_wrong_port = false;  // a configuration is stored with another port
};

class SimNetwork {
 public:
  SimNetwork(VirtualTime& time, std::vector<SimDeviceSetup> devices, std::uint64_t seed, double reply_loss);

  // A command that reached the devices of `mac`; the one with `token` acts. answered: a reply came
  // back (an acknowledgement or a refusal), with its outcome and, for a read, the block.
  struct Reply {
    bool answered = false;
    CommandOutcome outcome = CommandOutcome::NO_REPLY;
    ConfigBlock block{};
  };
  Reply Command(const MacAddress& mac, const DeviceToken& token, const std::string& password, int cmd, int param,
                const ConfigBlock* config);
  // The answers of the devices of `mac` to one search, now: address and token each.
  std::vector<std::pair<std::string, DeviceToken>> Search(const MacAddress& mac);

  // The device table once every device answered: a MAC two devices answer with is shared.
  std::vector<DeviceRecord> Records() const;
  // What the devices logged so far (devices coming back before now included).
  std::vector<testsupport::EmulatorLogEntry> Log();
  // Where device k answers now, and where it will once back from a reboot (its configuration's).
  std::string AddressNow(std::size_t k);
  std::string ConfiguredAddress(std::size_t k);
  bool Down(std::size_t k);
  std::size_t size() const { return devices_.size(); }

 private:
  struct Device {
    SimDeviceSetup setup;
    ConfigBlock config{};
    std::string ip;  // where it answers
    VirtualTime::Clock::time_point down_until{};
    bool down = false;
  };
  // With mutex_ held: devices due back are back, each logged.
  void BringBack();
  bool Lost();
  void Log(int device, int cmd, int param, const char* outcome, int replies);

  VirtualTime& time_;
  std::mutex mutex_;
  std::vector<Device> devices_;
  std::mt19937_64 random_;
  const double reply_loss_;
  std::vector<testsupport::EmulatorLogEntry> log_;
  long seq_ = 0;
};

class SimRunner;

class SimLink final : public DeviceLink {
 public:
  SimLink(SimRunner& runner, std::size_t me, const DeviceRecord& record, const std::string& password);

  const MacAddress& mac() const override { return mac_; }
  void SetPassword(const std::string& password) override { password_ = password; }
  CommandOutcome ReadConfig(ConfigBlock* block, int timeout_ms) override;
  CommandOutcome WriteConfig(const ConfigBlock& block, int timeout_ms) override;
  CommandOutcome Reboot(int timeout_ms) override;
  CommandOutcome EraseFirmware(int timeout_ms) override;
  CommandOutcome WriteUri(const std::string& uri, int timeout_ms) override;
  CommandOutcome WritePassword(const std::string& password, int timeout_ms) override;
  TransferResult WriteFiles(std::shared_ptr<const FlashImage> image, bool stop_on_refusal) override;
  AwaitResult AwaitAnswer(const std::string& ip, Clock::time_point not_before, Clock::time_point deadline) override;
  bool stopped() const override;
  void Step(FleetStep) override {}
  Clock::time_point Now() const override;
  std::int64_t NowMicroseconds() const override;

 private:
  // Sent again after each second of silence while `repeat`, as the engine's sessions do.
  CommandOutcome Command(int cmd, int param, const ConfigBlock* config, ConfigBlock* block, bool repeat,
                         int timeout_ms);

  SimRunner& runner_;
  const std::size_t me_;
  MacAddress mac_{};
  DeviceToken token_{};
  std::string password_;
};

class SimRunner final : public JobRunner {
 public:
  // driver: the number of the thread that drives the rollout (its owner's).
  SimRunner(VirtualTime& time, SimNetwork& network, std::size_t driver);
  ~SimRunner() override;

  bool Start(std::vector<DeviceRecord> devices, int parallel, Work work) override;
  void Stop(bool cut_short) override;
  bool stopped() const override { return stopping_.load(); }
  void EndRun() override;
  const std::vector<bool>& Started() const override { return started_; }
  Clock::time_point Now() const override { return time_.Now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Clock::time_point deadline,
                 const std::function<bool()>& ready) override;

  // The driver: waits until the run under way has ended (true) or the clock reaches `until`.
  bool AwaitRunEnd(Clock::time_point until);

  VirtualTime& time() { return time_; }
  SimNetwork& network() { return network_; }
  bool cut_short() const { return cut_short_.load(); }

 private:
  void Job(std::size_t me);
  bool NextJob(std::size_t me, std::size_t* job);
  bool Finished();
  void Join();

  VirtualTime& time_;
  SimNetwork& network_;
  const std::size_t driver_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_short_{false};
  std::vector<bool> started_;

  std::mutex mutex_;  // guards what follows
  std::vector<DeviceRecord> records_;
  Work work_;
  std::size_t handed_out_ = 0;
  std::vector<bool> taken_;
  std::set<MacAddress> busy_;
  int running_threads_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace rollouttest
