// SPDX-License-Identifier: GPL-3.0-or-later
// Generated rollouts (rapidcheck) against the emulator, as a front end drives them: the scenarios of
// rollout_generated_test.cpp, fewer and on real time, so that the simulated network it stands on is
// held to what the engine, the runner and the emulator really do. One emulator process serves every
// scenario of a chunk: it starts over from each scenario's options (SIGHUP), with MACs of the
// scenario's own, so that no late answer of one counts for the next. After each one, what must hold
// after any rollout (rollout_scenarios.h), read from the emulator's log and state. Real time loses
// no acknowledgement but may bring one late, so a row is held to the acknowledgements it claims and
// to what its devices acted on, not to every acknowledgement that left.
//
// Seeded like the simulated ones: CHUNKS chunks of SCENARIOS_PER_CHUNK from SEED + chunk, unless
// RC_PARAMS says otherwise (its seed takes SEED's place, its max_success is each chunk's); a failure prints its seed and the scenario shrunk, and becomes a case of
// rollout_test.cpp.
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidcheck.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "config/config_fields.h"
#include "fleet/fleet_runner.h"
#include "tests/fleet/rollout_scenarios.h"
#include "tests/support/engine_harness.h"

namespace {

using namespace rollouttest;
using testsupport::DeviceTestBed;
using testsupport::EmulatorLogEntry;
using testsupport::kPatienceMs;
using testsupport::NowMs;

constexpr int CHUNKS = 4;
constexpr int SCENARIOS_PER_CHUNK = 10;
constexpr std::uint64_t SEED = 32;
// Every scenario has this many emulated devices; those it does not use wait at addresses of their own.
constexpr int EMULATED = 5;

std::string Ip(int last) { return "10.77.0." + std::to_string(last); }

std::vector<std::string> EmulatorArgs(const Scenario& s, int family) {
  std::vector<std::string> args = {"--devices", std::to_string(EMULATED), "--password", PASSWORD, "--mac",
                                   MacText(DeviceMac(s, 0, family))};
  auto set = [&](std::size_t k, const std::string& field) {
    args.insert(args.end(), {"--set", std::to_string(k) + ":" + field});
  };
  for (std::size_t k = 0; k < EMULATED; ++k) {
    if (k >= s.devices.size()) {
      set(k, "ip=" + Ip(200 + static_cast<int>(k)));
      continue;
    }
    const ScenarioDevice& d = s.devices[k];
    set(k, "ip=" + Ip(d.ip));
    if (d.mac_of >= 0) set(k, "mac=" + MacText(DeviceMac(s, static_cast<int>(k), family)));
    if (d.wrong_password) set(k, "password=other");
    if (d.refuses_config) set(k, "refuse=1");
    if (d.config_ack_lost) set(k, "mute=1");
    if (d.reboot_ack_lost) set(k, "mute=3");
    if (d.reboot_refusal_forged) set(k, "forged-refusal=3");
    set(k, "reboot-ms=" + std::to_string(d.reboot == ScenarioDevice::Reboot::NEVER  ? 3600000
                                         : d.reboot == ScenarioDevice::Reboot::LATE ? EMULATED_TIMING.late_ms
                                                                                : d.quick_ms));
    if (d.address_at_reboot) set(k, "address-at-reboot=1");
    if (d.stores_wrong_port) set(k, "store-wrong=port");
  }
  return args;
}

class EmulatedRollouts : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<DeviceTestBed>();
    ASSERT_TRUE(bed_->Start({"--devices", std::to_string(EMULATED), "--password", PASSWORD})) << bed_->error();
    ASSERT_TRUE(h_.engine.Start());
  }

  // Every device of the scenario in the table, each address of a shared MAC known.
  bool TableHolds(const Scenario& s, int family) {
    for (std::size_t k = 0; k < s.devices.size(); ++k) {
      const MacAddress mac = DeviceMac(s, static_cast<int>(k), family);
      const int index = h_.engine.FindDevice(mac);
      if (index < 0) return false;
      int behind = 0;
      for (std::size_t j = 0; j < s.devices.size(); ++j) behind += DeviceMac(s, static_cast<int>(j), family) == mac;
      const DeviceRecord& record = h_.engine.device(index);
      const std::vector<std::string>& heard = record.shared_ips;
      if (behind > 1 && (!record.shared_mac || std::find(heard.begin(), heard.end(), Ip(s.devices[k].ip)) == heard.end())) {
        return false;
      }
    }
    return true;
  }

  void CheckScenario(const Scenario& s) {
    RC_LOG() << Describe(s) << "\n";
    const int family = ++families_;
    RC_ASSERT(bed_->emulator().Reset(EmulatorArgs(s, family)));
    const std::size_t first = bed_->emulator().Log().size();
    h_.engine.ClearDevices();
    RC_ASSERT(h_.WaitFor([&] { return TableHolds(s, family); }, kPatienceMs, 250));
    // Only this scenario's devices, whatever late answers of the one before came in.
    std::vector<int> answering;
    for (int i = 0; i < h_.engine.device_count(); ++i) {
      const MacAddress& mac = h_.engine.device(i).mac;
      if (mac[2] == static_cast<std::uint8_t>(family >> 8) && mac[3] == static_cast<std::uint8_t>(family)) {
        answering.push_back(i);
      }
    }

    runner_.ClearStop();
    RolloutRequest request;
    std::vector<PlanProblem> problems;
    RC_ASSERT(ParsePlan(PlanCsv(s, family), &request.rows, &problems));
    request.password.text() = PASSWORD;
    request.settings = SettingsOf(s, EMULATED_TIMING);
    Rollout rollout(runner_, std::move(request));
    rollout.Start(h_.engine, answering);
    const std::int64_t start = NowMs();
    const std::int64_t give_up = start + 4 * kPatienceMs;
    bool stop_due = s.stop_after_ms >= 0;
    while (!rollout.ended() && NowMs() < give_up) {
      if (stop_due && NowMs() >= start + s.stop_after_ms) {
        rollout.Stop(s.cut_short);
        stop_due = false;
      }
      const bool running = runner_.Running();
      if (!runner_.Poll([&](const JobEvent& event) { rollout.OnJobEvent(event); }) && running) rollout.OnRunEnded();
      if (rollout.ended()) break;
      int wait = runner_.NextPollMs();
      if (stop_due) {
        const int until_stop = static_cast<int>(std::max<std::int64_t>(0, start + s.stop_after_ms - NowMs()));
        wait = wait < 0 ? until_stop : std::min(wait, until_stop);
      }
      pollfd watch[2] = {{h_.engine.event_fd(), POLLIN, 0}, {runner_.wake_fd(), POLLIN, 0}};
      poll(watch, 2, wait < 0 ? 100 : std::min(wait, 100));
      h_.engine.Dispatch(h_.Recorder());
    }

    const std::vector<EmulatorLogEntry> all = bed_->emulator().Log();
    const std::vector<EmulatorLogEntry> log(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())),
                                            all.end());
    std::vector<DeviceEnd> ends;
    for (std::size_t k = 0; k < s.devices.size(); ++k) {
      const testsupport::EmulatedDeviceState state = bed_->emulator().ReadState(static_cast<int>(k));
      DeviceEnd end;
      end.now = state.status.count("ip") != 0 ? state.status.at("ip") : "";
      end.configured = state.config.size() >= 26 ? std::to_string(state.config[22]) + "." + std::to_string(state.config[23]) +
                                                       "." + std::to_string(state.config[24]) + "." +
                                                       std::to_string(state.config[25])
                                                 : "";
      for (const EmulatorLogEntry& entry : log) {
        if (entry.device == static_cast<long>(k) && !entry.event.empty()) end.down = entry.event == "down";
      }
      ends.push_back(end);
    }
    const std::vector<std::string> violations = Violations(s, rollout, log, ends, false);
    coverage_.Add(s, rollout);
    if (!violations.empty()) RC_FAIL(violations.front());
  }

  std::unique_ptr<DeviceTestBed> bed_;
  testsupport::EngineHarness h_;
  FleetRunner runner_{h_.engine};
  int families_ = 0;
  Coverage coverage_;
};

// Chunk c runs from the seed plus c: RC_PARAMS's seed S replays in chunk 0 the scenarios a failure
// of chunk c printed with the seed S.
rc::detail::TestParams Params(int chunk) {
  rc::detail::TestParams params = rc::detail::configuration().testParams;
  const char* given = std::getenv("RC_PARAMS");
  const std::string text = given != nullptr ? given : "";
  if (text.find("seed=") == std::string::npos) params.seed = SEED;
  params.seed += static_cast<std::uint64_t>(chunk);
  if (text.find("max_success=") == std::string::npos) params.maxSuccess = SCENARIOS_PER_CHUNK;
  return params;
}

TEST_P(EmulatedRollouts, NoTwoDevicesShareAnAddressNoMoreAreDownThanAllowedAndEveryVerdictIsWhatTheDevicesDid) {
  const rc::detail::TestParams params = Params(GetParam());
  rc::detail::TestMetadata metadata;
  metadata.id = "EmulatedRollouts";
  metadata.description = "rollouts over emulated devices";
  const std::int64_t began = NowMs();
  const auto result = rc::detail::checkProperty(
      rc::detail::toProperty([this] { CheckScenario(Generate(EMULATED_TIMING, false)); }), metadata, params);
  std::cout << params.maxSuccess << " scenarios from seed " << params.seed << " in "
            << (NowMs() - began) / 1000.0 << " s\n"
            << coverage_.Text();
  if (!result.template is<rc::detail::SuccessResult>()) {
    std::ostringstream message;
    rc::detail::printResultMessage(result, message);
    FAIL() << "seed " << params.seed << " (rerun with RC_PARAMS=\"seed=" << params.seed
           << "\" and --gtest_filter='*/0')\n" << message.str();
  }
}

INSTANTIATE_TEST_SUITE_P(Chunks, EmulatedRollouts, ::testing::Range(0, CHUNKS));

}  // namespace
