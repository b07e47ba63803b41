// SPDX-License-Identifier: GPL-3.0-or-later
// Generated rollouts (rapidcheck, Debian's librapidcheck-dev) over a simulated network of devices on
// a clock of the test's own: hundreds of scenarios a run, each a second or a minute of simulated time
// that costs only the rollout's own code, and each the same every run. After each one, what must hold
// after any rollout (rollout_scenarios.h). The same scenarios run, fewer of them, against the emulator
// in rollout_emulated_test.cpp.
//
// The scenarios are seeded: the same ones every run (SCENARIOS of them from SEED), unless RC_PARAMS
// says otherwise (RC_PARAMS="seed=N max_success=M"). A failure prints its seed, the scenario shrunk
// to the smallest that still fails, and how to rerun it; once found, it becomes a case of
// rollout_test.cpp.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "config/config_fields.h"
#include "tests/fleet/rollout_scenarios.h"
#include "tests/fleet/simulated_fleet.h"

namespace {

using namespace rollouttest;

constexpr int SCENARIOS = 2000;
constexpr std::uint64_t SEED = 32;

std::vector<SimDeviceSetup> Setups(const Scenario& s) {
  std::vector<SimDeviceSetup> setups;
  for (std::size_t k = 0; k < s.devices.size(); ++k) {
    const ScenarioDevice& d = s.devices[k];
    SimDeviceSetup setup;
    setup.mac = DeviceMac(s, static_cast<int>(k), 0);
    setup.token = DeviceToken{0xa1, 0xb2, 0xc3, 0xd4, 0xe5, static_cast<std::uint8_t>(k)};
    setup.ip = Ipv4Address{10, 77, 0, static_cast<std::uint8_t>(d.ip)};
    setup.password = d.wrong_password ? "other" : PASSWORD;
    if (d.refuses_config) setup.refuse.insert(CMD_CODE_WRITE_CONFIG);
    if (d.config_ack_lost) setup.mute.insert(CMD_CODE_WRITE_CONFIG);
    if (d.reboot_ack_lost) setup.mute.insert(CMD_CODE_CONTROL);
    if (d.reboot_refusal_forged) setup.forged_refusal.insert(CMD_CODE_CONTROL);
    setup.reboot_ms = d.reboot == ScenarioDevice::Reboot::NEVER  ? 3600000
                      : d.reboot == ScenarioDevice::Reboot::LATE ? SIMULATED_TIMING.late_ms
                                                             : d.quick_ms;
    setup.address_at_reboot = d.address_at_reboot;
    setup.store_wrong_port = d.stores_wrong_port;
    setups.push_back(setup);
  }
  return setups;
}

// What the generated scenarios of a run came to.
Coverage coverage;

void CheckScenario(const Scenario& s, std::uint64_t seed, bool generated) {
  RC_LOG() << Describe(s) << "\n";
  VirtualTime time;
  const std::size_t driver = time.Join();
  SimNetwork network(time, Setups(s), seed, s.reply_loss_percent / 100.0);
  std::vector<std::string> violations;
  {
    SimRunner runner(time, network, driver);
    RolloutRequest request;
    std::vector<PlanProblem> problems;
    RC_ASSERT(ParsePlan(PlanCsv(s, 0), &request.rows, &problems));
    request.password.text() = PASSWORD;
    request.settings = SettingsOf(s, SIMULATED_TIMING);
    Rollout rollout(runner, std::move(request));
    const auto start = time.Now();
    rollout.Start(network.Records());
    bool stop_due = s.stop_after_ms >= 0;
    while (!rollout.ended()) {
      const auto until = stop_due ? start + std::chrono::milliseconds(s.stop_after_ms) : VirtualTime::Clock::time_point::max();
      if (!runner.AwaitRunEnd(until)) {
        rollout.Stop(s.cut_short);
        stop_due = false;
        continue;
      }
      rollout.OnRunEnded();
    }
    std::vector<DeviceEnd> ends;
    for (std::size_t k = 0; k < network.size(); ++k) {
      ends.push_back(DeviceEnd{network.AddressNow(k), network.ConfiguredAddress(k), network.Down(k)});
    }
    violations = Violations(s, rollout, network.Log(), ends, true);
    if (generated) coverage.Add(s, rollout);
    if (time.stuck()) violations.insert(violations.begin(), "every job waited for ever");
  }
  time.Leave(driver);
  if (!violations.empty()) RC_FAIL(violations.front());
}

// The scenarios that failed once, each a case of its own from now on: the issue's, and those the
// generator found.
struct FixedScenario {
  const char* name;
  Scenario scenario;
};

ScenarioDevice At(int ip) {
  ScenarioDevice device;
  device.ip = ip;
  device.quick_ms = 1000;
  return device;
}

ScenarioRow Row(int device, int ip, bool reboot = false) {
  ScenarioRow row;
  row.device = device;
  row.ip = ip;
  row.reboot = reboot;
  return row;
}

std::vector<FixedScenario> FixedScenarios() {
  std::vector<FixedScenario> fixed;
  {
    // Devices 0 and 1 answer with one MAC; device 2 is moved to the address of either.
    Scenario s;
    s.devices = {At(2), At(3), At(4)};
    s.devices[1].mac_of = 0;
    for (int ip : {2, 3}) {
      s.rows = {Row(2, ip)};
      fixed.push_back({ip == 2 ? "MovedToTheFirstAddressOfASharedMac" : "MovedToTheSecondAddressOfASharedMac", s});
    }
  }
  {
    // Three devices behind one MAC: the table shows two addresses, the third is taken all the same.
    Scenario s;
    s.devices = {At(2), At(5), At(3), At(4)};
    s.devices[1].mac_of = 0;
    s.devices[3].mac_of = 0;
    s.rows = {Row(2, 2)};
    fixed.push_back({"MovedToTheAddressOfTheFirstOfThreeDevicesBehindOneMac", s});
  }
  {
    // Two devices give up 10.77.0.2, the first refuses its write; a third takes the address.
    Scenario s;
    s.devices = {At(2), At(2), At(4)};
    s.devices[0].refuses_config = true;
    s.rows = {Row(0, 6), Row(1, 7), Row(2, 2)};
    s.parallel = 3;
    fixed.push_back({"TwoGiveUpAnAddressOneIsRefusedAndAThirdTakesIt", s});
  }
  {
    // Four devices reboot without acknowledging it, one at a time.
    Scenario s;
    s.devices = {At(2), At(3), At(4), At(5)};
    for (ScenarioDevice& d : s.devices) d.reboot_ack_lost = true;
    s.devices[1].reboot_ack_lost = false;
    s.devices[1].reboot_refusal_forged = true;
    for (int k = 0; k < 4; ++k) s.rows.push_back(Row(k, -1, true));
    fixed.push_back({"FourRebootsNotAcknowledgedOneAtATime", s});
  }
  {
    // A device that takes its new address at its reboot, and one that takes its old address.
    Scenario s;
    s.devices = {At(2), At(3)};
    s.devices[0].address_at_reboot = true;
    s.parallel = 2;
    for (bool reboot : {true, false}) {
      s.rows = {Row(0, 6, reboot), Row(1, 2)};
      fixed.push_back({reboot ? "TakingTheAddressOfADeviceThatMovesAtItsReboot"
                              : "TakingTheAddressOfADeviceThatMovesOnlyAtARebootThatNeverComes",
                       s});
    }
  }
  return fixed;
}

// A fixed scenario is one case of the same property.
rc::detail::TestParams OneCase() {
  rc::detail::TestParams params;
  params.seed = SEED;
  params.maxSuccess = 1;
  params.disableShrinking = true;
  return params;
}

TEST(RolloutGenerated, TheScenariosThatFailedOnceHold) {
  for (const FixedScenario& fixed : FixedScenarios()) {
    SCOPED_TRACE(fixed.name);
    const auto result = rc::detail::checkProperty(rc::detail::toProperty([&] { CheckScenario(fixed.scenario, 1, false); }),
                                                  rc::detail::TestMetadata{}, OneCase());
    if (!result.template is<rc::detail::SuccessResult>()) {
      std::ostringstream message;
      rc::detail::printResultMessage(result, message);
      ADD_FAILURE() << Describe(fixed.scenario) << "\n" << message.str();
    }
  }
}

rc::detail::TestParams Params() {
  rc::detail::TestParams params = rc::detail::configuration().testParams;
  const char* given = std::getenv("RC_PARAMS");
  const std::string text = given != nullptr ? given : "";
  if (text.find("seed=") == std::string::npos) params.seed = SEED;
  if (text.find("max_success=") == std::string::npos) params.maxSuccess = SCENARIOS;
  return params;
}

TEST(RolloutGenerated, NoTwoDevicesShareAnAddressNoMoreAreDownThanAllowedAndEveryVerdictIsWhatTheDevicesDid) {
  const rc::detail::TestParams params = Params();
  rc::detail::TestMetadata metadata;
  metadata.id = "RolloutGenerated";
  metadata.description = "rollouts over simulated devices";
  std::cout << params.maxSuccess << " scenarios from seed " << params.seed << "\n";
  const auto result = rc::detail::checkProperty(rc::detail::toProperty([] {
                                                  const Scenario s = Generate(SIMULATED_TIMING, true);
                                                  CheckScenario(s, *rc::gen::inRange<std::uint64_t>(1, 1000000), true);
                                                }),
                                                metadata, params);
  std::cout << coverage.Text();
  if (!result.template is<rc::detail::SuccessResult>()) {
    std::ostringstream message;
    rc::detail::printResultMessage(result, message);
    FAIL() << "seed " << params.seed << " (rerun with RC_PARAMS=\"seed=" << params.seed << "\")\n" << message.str();
  }
}

}  // namespace
