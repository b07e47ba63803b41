// SPDX-License-Identifier: GPL-3.0-or-later
// Generated rollouts: a handful of devices on a few addresses (some at one address from the start,
// some answering with another's MAC), each with its faults (a wrong password, a configuration write
// refused or not acknowledged, a reboot not acknowledged or answered with a forged refusal, a reboot
// that ends late or never, a new address taken only at the reboot, a port stored wrongly), and a
// plan over them (new addresses that swap, chain and collide, ports, URIs, reboots, a MAC no device
// has), run with a width, sometimes forced, sometimes stopped. And what must hold after any of them,
// read from what the devices logged: no two devices answer at one address unless forced or so from
// the start, never more devices down than the width, every row's verdict agrees with what its
// devices acted on and acknowledged, nothing is reported done that was not seen through.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fleet/rollout.h"
#include "tests/support/test_network.h"

namespace rollouttest {

struct ScenarioDevice {
  int ip = 2;         // 10.77.0.ip
  int mac_of = -1;    // answers with the MAC of this earlier device, with a token of its own
  bool wrong_password = false;
  bool refuses_config = false;
  bool config_ack_lost = false;
  bool reboot_ack_lost = false;
  bool reboot_refusal_forged = false;
  enum class Reboot { QUICK, LATE, NEVER } reboot = Reboot::QUICK;
  int quick_ms = 0;   // QUICK: how long it is down
  bool address_at_reboot = false;
  bool stores_wrong_port = false;
};

struct ScenarioRow {
  int device = 0;  // its MAC's device; -1: a MAC no device has
  int ip = -1;     // a new address 10.77.0.ip, -1: none
  bool port = false;
  bool uri = false;
  bool reboot = false;
};

struct Scenario {
  std::vector<ScenarioDevice> devices;
  std::vector<ScenarioRow> rows;
  int parallel = 1;
  bool force = false;
  int stop_after_ms = -1;  // a stop this long after the start; -1: none
  bool cut_short = false;
  int reply_loss_percent = 0;  // the simulated network only
};

// The time a run may take, for each kind of network.
struct Timing {
  int command_ms;
  int search_ms;
  int reboot_timeout_ms;
  int quick_min_ms, quick_max_ms;  // a QUICK reboot's range
  int late_ms;                     // LATE: comes back after the reboot time
  int stop_max_ms;
};
// Virtual time costs nothing: the defaults of the command line. Real time does: short waits, and
// quick reboots shorter than the settling second, so the first search that counts finds them back.
constexpr Timing SIMULATED_TIMING{2000, 2000, 6000, 400, 5000, 8000, 12000};
constexpr Timing EMULATED_TIMING{1000, 500, 1500, 100, 600, 2200, 2500};

// rapidcheck's draws; `simulated` lets the network lose replies.
Scenario Generate(const Timing& timing, bool simulated);
std::string Describe(const Scenario& s);

// The MAC of device k's family in scenario `family` (each scenario on the emulator has its own, so
// answers of one never count for the next).
MacAddress DeviceMac(const Scenario& s, int device, int family);
std::string PlanCsv(const Scenario& s, int family);
RolloutSettings SettingsOf(const Scenario& s, const Timing& timing);
constexpr char PASSWORD[] = "pw";

// Where every device ended: where it answers now, where it answers once back from a reboot, and
// whether it is down.
struct DeviceEnd {
  std::string now;
  std::string configured;
  bool down = false;
};

// What the scenarios of a run came to, said once the run is over, so that a reader sees what they
// tried: rows by verdict, and the scenarios that met each of the guards.
struct Coverage {
  int scenarios = 0;
  std::map<std::string, int> rows;       // by verdict
  std::map<std::string, int> scenarios_with;  // met a guard, a fault
  void Add(const Scenario& s, const Rollout& rollout);
  std::string Text() const;
};

// What does not hold after the scenario, in words; none when all does. exact: the network loses no
// acknowledgement the devices logged as sent, so the rows must name exactly those acknowledged.
std::vector<std::string> Violations(const Scenario& s, const Rollout& rollout,
                                    const std::vector<testsupport::EmulatorLogEntry>& log,
                                    const std::vector<DeviceEnd>& ends, bool exact);

}  // namespace rollouttest
