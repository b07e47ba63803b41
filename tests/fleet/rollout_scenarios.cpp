// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/fleet/rollout_scenarios.h"

#include <rapidcheck.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace rollouttest {

namespace {

using testsupport::EmulatorLogEntry;
using Kind = RowVerdict::Kind;

// The addresses plans choose from: few, so that they meet.
constexpr int FIRST_IP = 2;
// Eight addresses for at most five devices. The search for a free address in Generate relies on
// there being more addresses than devices, or it would never end.
constexpr int LAST_IP = 9;

std::string Ip(int last) { return "10.77.0." + std::to_string(last); }

// An integer of [min, max), every one as likely whatever the run's size (rapidcheck's own draws
// keep to the low end of the range while the size is small); shrinks towards min.
int Uniform(int min, int max) { return *rc::gen::resize(rc::kNominalSize, rc::gen::inRange(min, max)); }

// True one time in `one_in`; shrinks to false, so a shrunk scenario keeps only the faults it needs.
bool Seldom(int one_in) { return Uniform(0, one_in) == one_in - 1; }

// Names just the three steps that StepOf can tell from the log; the rest, NONE included, read as
// "other".
const char* StepName(FleetStep step) {
  switch (step) {
    case FleetStep::CONFIG: return "config";
    case FleetStep::URI: return "uri";
    case FleetStep::REBOOT: return "reboot";
    default: return "other";
  }
}

// The step of a command the devices logged, by its code.
FleetStep StepOf(const EmulatorLogEntry& entry) {
  // A configuration read, code 2, is deliberately no step: it ends up as NONE, so reads never
  // count as writes in Violations.
  if (entry.cmd == 1) return FleetStep::CONFIG;
  if (entry.cmd == 3) return FleetStep::REBOOT;
  if (entry.cmd == 5) return FleetStep::URI;
  return FleetStep::NONE;
}

// True when the device carried the command out, whether or not its reply got through. A command it
// turned down is logged with another outcome and does not count.
bool Acted(const EmulatorLogEntry& entry) {
  return entry.outcome == "config-written" || entry.outcome == "reboot" || entry.outcome == "uri-written";
}

}  // namespace

// Draws the devices first, then the rows that refer to them, then how the batch is run. The draws
// use rapidcheck's dereferenced generators, so this must be called from within a property.
Scenario Generate(const Timing& timing, bool simulated) {
  Scenario s;
  // The upper bound is exclusive: two to five devices.
  const int count = Uniform(2, 6);
  std::set<int> used;
  for (int k = 0; k < count; ++k) {
    ScenarioDevice d;
    d.ip = Uniform(FIRST_IP, LAST_IP + 1);
    // Now and then two devices at one address from the start; otherwise the next free one.
    if (used.count(d.ip) != 0 && !Seldom(4)) {
      while (used.count(d.ip) != 0) d.ip = d.ip == LAST_IP ? FIRST_IP : d.ip + 1;
    }
    used.insert(d.ip);
    // The test on k comes first because the first device has no earlier one to borrow from, and
    // the range would be empty. Device 0 thus keeps a MAC of its own.
    if (k > 0 && Seldom(8)) d.mac_of = Uniform(0, k);
    d.wrong_password = Seldom(12);
    d.refuses_config = Seldom(10);
    d.config_ack_lost = Seldom(12);
    d.reboot_ack_lost = Seldom(6);
    // A lost acknowledgement and a forged refusal exclude each other, as a device either stays
    // silent or answers.
    d.reboot_refusal_forged = !d.reboot_ack_lost && Seldom(8);
    // Of the ten values, 9 is NEVER, 8 is LATE and 0 to 7 are QUICK. Shrinking goes towards 0, so
    // a shrunk scenario falls back on quick reboots.
    const int reboot = Uniform(0, 10);
    d.reboot = reboot == 9 ? ScenarioDevice::Reboot::NEVER : reboot == 8 ? ScenarioDevice::Reboot::LATE : ScenarioDevice::Reboot::QUICK;
    d.quick_ms = Uniform(timing.quick_min_ms, timing.quick_max_ms + 1);
    d.address_at_reboot = Seldom(5);
    d.stores_wrong_port = Seldom(15);
    s.devices.push_back(d);
  }
  // A row for each device (of a MAC of its own) most of the time, in an order of their own.
  std::vector<std::pair<int, ScenarioRow>> ranked;
  std::set<int> targets;
  for (int k = 0; k < count; ++k) {
    // Devices with a borrowed MAC get no row, so no two rows name the same MAC. The row of the
    // MAC's owner stands for both, and Violations gathers their logs together.
    if (s.devices[static_cast<std::size_t>(k)].mac_of >= 0 || Seldom(5)) continue;  // no row for it
    ScenarioRow row;
    row.device = k;
    // 7 to 9 give a random address, 4 to 6 an address some device holds at the start, and 0 to 3
    // leave the address alone.
    const int address = Uniform(0, 10);
    if (address >= 7) {
      row.ip = Uniform(FIRST_IP, LAST_IP + 1);
    } else if (address >= 4) {
      // Another device's address: swaps, chains, takers; often one that two devices report, which
      // the taker may have only once both have left.
      std::vector<int> shared;
      for (const ScenarioDevice& other : s.devices) {
        const int at = other.ip;
        // An address held by two devices is pushed once for each of them, which leaves the draw
        // below even as long as there is just one such address.
        if (std::count_if(s.devices.begin(), s.devices.end(), [at](const ScenarioDevice& d) { return d.ip == at; }) > 1) {
          shared.push_back(at);
        }
      }
      // The emptiness test has to come first, since an index cannot be drawn from an empty range.
      row.ip = !shared.empty() && Seldom(2) ? shared[static_cast<std::size_t>(Uniform(0, static_cast<int>(shared.size())))]
                                            : s.devices[static_cast<std::size_t>(Uniform(0, count))].ip;
    }
    // Two rows giving one address are refused before anything is read: now and then only.
    if (row.ip >= 0 && targets.count(row.ip) != 0 && !Seldom(4)) row.ip = -1;
    // Recorded only after the duplicate has been dropped or let through, so a row that lost its
    // address does not block later ones.
    if (row.ip >= 0) targets.insert(row.ip);
    row.port = Seldom(3);
    row.uri = Seldom(10);
    row.reboot = Seldom(2);
    ranked.emplace_back(Uniform(0, 100), row);
  }
  if (Seldom(10)) {
    ScenarioRow stranger;
    stranger.device = -1;
    // Gives the row something to write, so that it is the unknown MAC that ends it and not an
    // empty change.
    stranger.port = true;
    ranked.emplace_back(Uniform(0, 100), stranger);
  }
  // A plan holds a row at least.
  if (ranked.empty()) {
    // The row keeps its default device 0, which exists in each scenario and has its own MAC.
    ScenarioRow row;
    row.port = true;
    ranked.emplace_back(0, row);
  }
  // Orders by the drawn rank alone; rows of equal rank stay in the order they were added, so the
  // same draws give the same plan.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // An address a device keeps refuses the whole batch: now and then only, so that most batches are
  // written.
  for (auto& ranked_row : ranked) {
    // Example: device 0 is to take .3, where device 1 sits. If device 1 has a row moving it to .4,
    // the address comes free and the row stays. If device 1 has no such row, the address is kept,
    // and two times in three this row loses its new address.
    ScenarioRow& row = ranked_row.second;
    if (row.ip < 0) continue;
    const int wanted = row.ip;
    bool kept = false;
    for (std::size_t k = 0; k < s.devices.size(); ++k) {
      // The row's own device does not count as a holder, since asking for the address it already
      // has takes nothing from another.
      if (s.devices[k].ip != wanted || static_cast<int>(k) == row.device) continue;
      // Rows are changed in place during this pass, so a row that lost its address earlier no
      // longer counts as moving away. A device with a borrowed MAC has no row and so keeps its
      // address.
      const bool moves_away = std::any_of(ranked.begin(), ranked.end(), [&](const auto& other) {
        return other.second.device == static_cast<int>(k) && other.second.ip >= 0 && other.second.ip != wanted;
      });
      kept = kept || !moves_away;
    }
    if (kept && !Seldom(3)) row.ip = -1;
  }
  for (const auto& [rank, row] : ranked) s.rows.push_back(row);
  s.parallel = Uniform(1, 4);
  s.force = Seldom(8);
  if (Seldom(10)) {
    // Stays -1 without a stop, which is what the other functions test for; 0 is a real stop, right
    // at the start.
    s.stop_after_ms = Uniform(0, timing.stop_max_ms);
    s.cut_short = Seldom(2);
  }
  // Tested in this order so that nothing is drawn on the emulated network, where the loss stays 0.
  // The loss is 5 to 39 percent.
  if (simulated && Seldom(4)) s.reply_loss_percent = Uniform(5, 40);
  return s;
}

// Faults are named only where set, while the reboot behaviour is told for each device, so a
// failing scenario can be rebuilt from the text.
std::string Describe(const Scenario& s) {
  std::ostringstream out;
  out << s.devices.size() << " devices, --jobs " << s.parallel << (s.force ? ", --force" : "");
  if (s.stop_after_ms >= 0) out << ", stopped after " << s.stop_after_ms << " ms" << (s.cut_short ? ", cut short" : "");
  if (s.reply_loss_percent > 0) out << ", " << s.reply_loss_percent << "% of replies lost";
  for (std::size_t k = 0; k < s.devices.size(); ++k) {
    const ScenarioDevice& d = s.devices[k];
    out << "\n  device " << k << " at " << Ip(d.ip);
    if (d.mac_of >= 0) out << ", the MAC of device " << d.mac_of;
    if (d.wrong_password) out << ", another password";
    if (d.refuses_config) out << ", refuses configurations";
    if (d.config_ack_lost) out << ", configurations not acknowledged";
    if (d.reboot_ack_lost) out << ", reboots not acknowledged";
    if (d.reboot_refusal_forged) out << ", reboots answered with a forged refusal";
    out << (d.reboot == ScenarioDevice::Reboot::NEVER  ? ", never back from a reboot"
            : d.reboot == ScenarioDevice::Reboot::LATE ? ", back late from a reboot"
                                                   : ", down " + std::to_string(d.quick_ms) + " ms at a reboot");
    if (d.address_at_reboot) out << ", takes a new address at its reboot";
    if (d.stores_wrong_port) out << ", stores another port";
  }
  for (std::size_t r = 0; r < s.rows.size(); ++r) {
    const ScenarioRow& row = s.rows[r];
    out << "\n  row " << r << ": " << (row.device < 0 ? std::string("a MAC no device has") : "device " + std::to_string(row.device));
    if (row.ip >= 0) out << ", ip " << Ip(row.ip);
    if (row.port) out << ", port";
    if (row.uri) out << ", uri";
    if (row.reboot) out << ", reboot";
  }
  return out.str();
}

// Bytes three and four carry the family: 300 is 0x012C and gives 0x01, 0x2C. Families 65536 apart
// would share their MACs. The last byte is the device number plus one, so 1 to 5 for generated
// devices, which never meets the 0xEE of the unknown MAC.
MacAddress DeviceMac(const Scenario& s, int device, int family) {
  int k = device;
  if (device >= 0 && s.devices[static_cast<std::size_t>(device)].mac_of >= 0) k = s.devices[static_cast<std::size_t>(device)].mac_of;
  const int last = device < 0 ? 0xEE : k + 1;
  return MacAddress{0x02, 0x77, static_cast<std::uint8_t>(family >> 8), static_cast<std::uint8_t>(family), 0x00,
                    static_cast<std::uint8_t>(last)};
}

std::string PlanCsv(const Scenario& s, int family) {
  std::string csv = "mac,ip,port,uri,reboot\n";
  for (const ScenarioRow& row : s.rows) {
    csv += MacText(DeviceMac(s, row.device, family)) + "," + (row.ip >= 0 ? Ip(row.ip) : "") + "," +
           (row.port ? "8080" : "") + "," + (row.uri ? "/api" : "") + "," + (row.reboot ? "yes" : "") + "\n";
  }
  return csv;
}

// The stop, its cutting short and the reply loss are not settings; whoever runs the scenario has
// to apply them.
RolloutSettings SettingsOf(const Scenario& s, const Timing& timing) {
  RolloutSettings settings;
  settings.command_ms = timing.command_ms;
  settings.search_ms = timing.search_ms;
  settings.reboot_timeout_ms = timing.reboot_timeout_ms;
  settings.parallel = s.parallel;
  settings.force = s.force;
  return settings;
}

void Coverage::Add(const Scenario& s, const Rollout& rollout) {
  ++scenarios;
  // A set, so a scenario in which three rows meet the same guard counts once under its label,
  // while the rows by verdict are counted one by one.
  std::set<std::string> met;
  // Indexed by the numeric value of the verdict's kind, so the names must stand in the order in
  // which the enum declares them. A kind added there needs its name here, or the lookup runs past
  // the end.
  const char* kinds[] = {"done",   "ready",          "not found", "shared MAC", "not started",
                         "refused", "wrong password", "failed",    "interrupted", "held"};
  for (std::size_t r = 0; r < rollout.rows().size(); ++r) {
    const RolloutRow& row = rollout.rows()[r];
    const RowVerdict verdict = rollout.Verdict(r);
    ++rows[kinds[static_cast<int>(verdict.kind)]];
    if (verdict.kind == Kind::HELD && verdict.step == FleetStep::CONFIG) met.insert("a taker held");
    if (verdict.kind == Kind::HELD && verdict.step == FleetStep::REBOOT) met.insert("a reboot held");
    // Done without having been seen at the new address: the move is counted here and under "a move
    // done" as well.
    if (verdict.kind == Kind::DONE && row.config.moves && !row.config.seen_at_new_ip) met.insert("moved at its reboot");
    if (verdict.kind == Kind::DONE && row.config.moves) met.insert("a move done");
    if (verdict.possibly_rebooted) met.insert("a reboot possibly sent");
    if (verdict.failure == RowVerdict::Failure::NOT_BACK) met.insert("a device not back");
    for (const ConfigProblem& problem : row.problems) {
      if (problem.kind == ConfigProblem::ADDRESS_TAKEN) met.insert("an address taken");
    }
  }
  if (s.force) met.insert("forced");
  if (s.stop_after_ms >= 0) met.insert("stopped");
  for (const std::string& label : met) ++scenarios_with[label];
}

std::string Coverage::Text() const {
  std::ostringstream out;
  out << scenarios << " scenarios; rows:";
  for (const auto& [kind, count] : rows) out << " " << count << " " << kind << ",";
  out << "\nscenarios with";
  for (const auto& [label, count] : scenarios_with) out << " " << label << ": " << count << ",";
  std::string text = out.str();
  // The comma after the last label gives way to the line end.
  text.back() = '\n';
  return text;
}

// Needs one entry in ends for each device, in the order of the scenario, and the log in the order
// things happened, since the counts below replay it. It gathers the violations rather than
// stopping at the first.
std::vector<std::string> Violations(const Scenario& s, const Rollout& rollout, const std::vector<EmulatorLogEntry>& log,
                                    const std::vector<DeviceEnd>& ends, bool exact) {
  std::vector<std::string> violations;
  const auto fail = [&](const std::string& what) { violations.push_back(what); };
  if (!rollout.ended()) fail("the rollout did not end");

  // No two devices answer at one address, now or once back, unless forced or so from the start: every
  // one of them was there from the start.
  for (const auto& address : {&DeviceEnd::now, &DeviceEnd::configured}) {
    // Each pass groups the devices by one of the two addresses in DeviceEnd, picked through a
    // pointer to member.
    std::map<std::string, std::vector<std::size_t>> devices_at;
    for (std::size_t k = 0; k < s.devices.size(); ++k) devices_at[ends[k].*address].push_back(k);
    for (const auto& [ip, devices] : devices_at) {
      // Example: devices 0 and 1 both began at .2 and stay there, which is allowed. If device 2
      // began at .5 and now answers at .2 too, one of the group is a newcomer and the whole group
      // is reported.
      const bool from_start = std::all_of(devices.begin(), devices.end(),
                                          [&, at = ip](std::size_t k) { return Ip(s.devices[k].ip) == at; });
      if (devices.size() > 1 && !s.force && !from_start) {
        fail(std::to_string(devices.size()) + " devices answer at " + ip +
             (address == &DeviceEnd::now ? "" : " once back from a reboot"));
      }
    }
  }

  // Never more devices down than the width.
  int down = 0;
  for (const EmulatorLogEntry& entry : log) {
    // A running count over the log. The first excess ends the loop, so that one overrun is not
    // reported again for each later event.
    down += entry.event == "down" ? 1 : entry.event == "up" ? -1 : 0;
    if (down > s.parallel) {
      fail(std::to_string(down) + " devices down at once with --jobs " + std::to_string(s.parallel));
      break;
    }
  }

  // Each row against what its devices logged.
  for (std::size_t r = 0; r < s.rows.size() && r < rollout.rows().size(); ++r) {
    const ScenarioRow& planned = s.rows[r];
    const RolloutRow& row = rollout.rows()[r];
    const RowVerdict verdict = rollout.Verdict(r);
    const std::string name = "row " + std::to_string(r) + " (verdict " + std::to_string(static_cast<int>(verdict.kind)) +
                             ", step " + StepName(verdict.step) + ")";
    std::set<long> devices;
    // The same family on both sides, as only equality matters. For a MAC no device has the set
    // stays empty, so no log entry counts for that row.
    for (std::size_t k = 0; planned.device >= 0 && k < s.devices.size(); ++k) {
      if (DeviceMac(s, static_cast<int>(k), 0) == DeviceMac(s, planned.device, 0)) devices.insert(static_cast<long>(k));
    }
    std::set<FleetStep> acted, acknowledged, sent;
    long config_acknowledged_at = -1;
    long reboot_at = -1;
    bool read_back = false;
    bool back = false;
    std::string back_at;
    for (const EmulatorLogEntry& entry : log) {
      if (devices.count(entry.device) == 0) continue;
      // Only a return after a reboot that was carried out counts. This must come before the
      // command test below, as such an event may carry no command.
      if (entry.event == "up" && reboot_at >= 0) {
        back = true;
        back_at = entry.ip;
      }
      if (entry.cmd < 0) continue;
      const FleetStep step = StepOf(entry);
      if (step != FleetStep::NONE) sent.insert(step);
      // A read counts as the read-back only if it was answered and came after an acknowledged
      // configuration write; the read made before the writes must not pass for it.
      if (entry.cmd == 2 && entry.outcome == "config-read" && entry.replies > 0 && config_acknowledged_at >= 0) {
        read_back = true;
      }
      if (!Acted(entry)) continue;
      acted.insert(step);
      const ScenarioDevice& d = s.devices[static_cast<std::size_t>(entry.device)];
      // The device reboots yet answers with a refusal, so the step goes into acted but not into
      // acknowledged, although a reply was sent.
      const bool forged = step == FleetStep::REBOOT && d.reboot_refusal_forged;
      if (entry.replies > 0 && !forged) {
        acknowledged.insert(step);
        if (step == FleetStep::CONFIG) config_acknowledged_at = entry.seq;
      }
      if (step == FleetStep::REBOOT) reboot_at = entry.seq;
    }
    const std::set<FleetStep> said(row.acknowledged.begin(), row.acknowledged.end());
    for (FleetStep step : said) {
      if (acknowledged.count(step) == 0) fail(name + ": says " + StepName(step) + " was acknowledged; no device did");
    }
    for (FleetStep step : acted) {
      // Acted on but not heard: the row must know it may have happened.
      const bool known = said.count(step) != 0 || (row.failed == step && !row.interrupted) ||
                         (step == FleetStep::REBOOT && row.reboot.possibly_sent());
      if (!known) fail(name + ": its device acted on " + StepName(step) + ", which the row does not say");
    }
    // With replies lost on the way a device may log an acknowledgement that the row never heard,
    // so equality is demanded only when exact is set.
    if (exact && said != acknowledged) fail(name + ": the acknowledged steps differ from those the devices sent");
    if (verdict.possibly_rebooted && sent.count(FleetStep::REBOOT) == 0) {
      fail(name + ": says it may have rebooted; no reboot reached its device");
    }
    // An interrupted row is exempt, as its verdict already says that it was broken off.
    if (row.reboot.possibly_sent() && !verdict.possibly_rebooted && verdict.kind != Kind::INTERRUPTED) {
      fail(name + ": a reboot left unacknowledged, and the row does not say it may have rebooted");
    }
    switch (verdict.kind) {
      case Kind::READY:
      case Kind::REFUSED:
      case Kind::NOT_FOUND:
      case Kind::SHARED_MAC:
      case Kind::NOT_STARTED:
        // Tests sent and not acted: even a write that the device turned down should not have gone
        // out. Reads are not in the set.
        if (!sent.empty()) fail(name + ": nothing was to be written, yet " + StepName(*sent.begin()) + " reached a device");
        break;
      case Kind::HELD:
        if (verdict.step == FleetStep::CONFIG && !sent.empty()) fail(name + ": held, yet a write reached its device");
        // A row held at its reboot may have had its configuration and URI written before; only the
        // reboot itself is ruled out.
        if (verdict.step == FleetStep::REBOOT && sent.count(FleetStep::REBOOT) != 0) {
          fail(name + ": held before its reboot, yet a reboot reached its device");
        }
        break;
      case Kind::DONE: {
        // Done is seen through: written and read back, acknowledged, back from the reboot.
        if (row.changes_config() && (acknowledged.count(FleetStep::CONFIG) == 0 || !read_back)) {
          fail(name + ": done, but its configuration was not acknowledged and read back");
        }
        if (planned.uri && acknowledged.count(FleetStep::URI) == 0) fail(name + ": done, but its URI was not acknowledged");
        if (planned.reboot && (acknowledged.count(FleetStep::REBOOT) == 0 || !back)) {
          fail(name + ": done, but its device was not seen back from an acknowledged reboot");
        }
        // Compares the address of the last return in the log, and only where a configuration write
        // was due to bring the new address about.
        if (planned.reboot && planned.ip >= 0 && back && back_at != Ip(planned.ip) && row.changes_config()) {
          fail(name + ": done, but its device came back at " + back_at + ", not " + Ip(planned.ip));
        }
        break;
      }
      // Rows that failed, were interrupted or met a wrong password may have got any distance, so
      // only the general checks above apply to them.
      default:
        break;
    }
  }
  return violations;
}

}  // namespace rollouttest
