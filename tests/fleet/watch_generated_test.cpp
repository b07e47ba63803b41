// SPDX-License-Identifier: GPL-3.0-or-later
// The watcher's rounds on generated networks (rapidcheck, Debian's librapidcheck-dev): real devices
// that answer, go quiet for a while and come back, some of them two devices behind one MAC; bursts of
// forged answers with made-up MACs, some all at one address, some repeated for several rounds; a
// table smaller than the flood; and a stop that may come in the middle of a round's answers. After
// every round: the watcher tracks exactly what the engine's table holds, neither holds more than the
// table's room, a tracked real device that answers stays tracked whatever the forged ones do, a real
// device left out is counted, two devices behind one MAC are said once per time they are tracked, no
// event names more than a few other devices, a round's events are in proportion to its answers and
// the devices known; and once a stop came, no answer is taken in and no round leaves.
//
// The scenarios are seeded: the same ones every run (SCENARIOS of them), unless RC_PARAMS says
// otherwise (RC_PARAMS="seed=N max_success=M"). A failure prints its seed, the scenario shrunk to
// the smallest that still fails, and how to rerun it; once found, it becomes a case of
// watch_rounds_test.cpp.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/watch_rounds.h"
#include "tests/fleet/scripted_network.h"

namespace {

using watchtest::Answer;
using watchtest::FamilyMac;
using watchtest::Ip;
using watchtest::ScriptedNetwork;

// Scenarios per run, and the seed they come from.
constexpr int SCENARIOS = 300;
constexpr std::uint64_t SEED = 32;

struct RealDevice {
  int start = 0;        // first round it answers
  int down_from = 0;    // then quiet for down_for rounds from this one
  int down_for = 0;
  bool twin = false;    // a second device answers with its MAC, from another address
  bool by_turns = false;  // the two answer alternate rounds instead of both every round
};

struct Burst {
  int round = 0;
  int count = 0;         // forged MACs, new ones
  int repeat = 1;        // rounds in a row it is sent
  bool one_address = false;
};

struct Scenario {
  int capacity = 0;
  int forget_after_s = 0;
  int rounds = 0;
  std::vector<RealDevice> real;
  std::vector<Burst> bursts;
  int stop_round = -1;  // none
  int stop_after = 0;   // answers of that round before the stop
};

std::string Describe(const Scenario& s) {
  std::ostringstream out;
  out << "capacity " << s.capacity << ", forget after " << s.forget_after_s << " s, " << s.rounds << " rounds";
  for (std::size_t i = 0; i < s.real.size(); ++i) {
    const RealDevice& d = s.real[i];
    out << "\n  real " << i << ": from round " << d.start << ", quiet " << d.down_for << " rounds from " << d.down_from
        << (d.twin ? (d.by_turns ? ", a twin by turns" : ", a twin beside it") : "");
  }
  for (const Burst& b : s.bursts) {
    out << "\n  burst: " << b.count << " forged in round " << b.round << " (" << b.repeat << " rounds)"
        << (b.one_address ? " at one address" : "");
  }
  if (s.stop_round >= 0) out << "\n  stop in round " << s.stop_round << " after " << s.stop_after << " answers";
  return out.str();
}

Scenario Generate() {
  Scenario s;
  s.capacity = *rc::gen::inRange(3, 25);
  s.forget_after_s = *rc::gen::inRange(1, 9);
  s.rounds = *rc::gen::inRange(4, 41);
  const int real = *rc::gen::inRange(1, 6);
  for (int i = 0; i < real; ++i) {
    RealDevice d;
    d.start = *rc::gen::inRange(0, s.rounds);
    d.down_from = *rc::gen::inRange(0, s.rounds);
    d.down_for = *rc::gen::inRange(0, 14);
    d.twin = *rc::gen::inRange(0, 5) == 0;
    d.by_turns = d.twin && *rc::gen::arbitrary<bool>();
    s.real.push_back(d);
  }
  const int bursts = *rc::gen::inRange(0, 4);
  for (int i = 0; i < bursts; ++i) {
    Burst b;
    b.round = *rc::gen::inRange(0, s.rounds);
    b.count = *rc::gen::inRange(1, 3 * s.capacity + 2);
    b.repeat = *rc::gen::inRange(1, 4);
    b.one_address = *rc::gen::arbitrary<bool>();
    s.bursts.push_back(b);
  }
  if (*rc::gen::inRange(0, 3) == 0) {
    s.stop_round = *rc::gen::inRange(0, s.rounds);
    s.stop_after = *rc::gen::inRange(0, 40);
  }
  return s;
}

bool Answers(const RealDevice& d, int round) {
  return round >= d.start && !(round >= d.down_from && round < d.down_from + d.down_for);
}

// The rounds' answers: real devices first, in a shuffled order of the script's own, then the bursts.
std::vector<ScriptedNetwork::Round> Script(const Scenario& s) {
  std::vector<ScriptedNetwork::Round> rounds(static_cast<std::size_t>(s.rounds));
  int forged = 0;
  for (const Burst& b : s.bursts) {
    for (int k = 0; k < b.count; ++k, ++forged) {
      const Answer answer{FamilyMac(1, forged), 9, b.one_address ? Ip(10, 9, 9, 9) : Ip(10, 8, forged >> 8, forged & 0xFF),
                          "forged"};
      for (int r = b.round; r < b.round + b.repeat && r < s.rounds; ++r) rounds[static_cast<std::size_t>(r)].push_back(answer);
    }
  }
  for (int r = 0; r < s.rounds; ++r) {
    ScriptedNetwork::Round real;
    for (std::size_t i = 0; i < s.real.size(); ++i) {
      const RealDevice& d = s.real[i];
      if (!Answers(d, r)) continue;
      const int k = static_cast<int>(i);
      const Answer one{FamilyMac(0, k), 1, Ip(10, 0, 0, 2 + k), "real"};
      const Answer twin{FamilyMac(0, k), 2, Ip(10, 0, 1, 2 + k), "twin"};
      if (!d.twin || !d.by_turns || r % 2 == 0) real.push_back(one);
      if (d.twin && (!d.by_turns || r % 2 == 1)) real.push_back(twin);
    }
    // Forged answers may come before real ones in a round: they compete for the same room.
    ScriptedNetwork::Round& round = rounds[static_cast<std::size_t>(r)];
    round.insert(round.begin() + static_cast<std::ptrdiff_t>(round.size() / 2), real.begin(), real.end());
  }
  return rounds;
}

std::set<std::string> TrackedMacs(const DeviceTracker& tracker) {
  std::set<std::string> macs;
  for (const WatchedDevice& device : tracker.devices()) macs.insert(device.last.mac);
  return macs;
}

std::set<std::string> TableMacs(const DeviceTable& table) {
  std::set<std::string> macs;
  for (int i = 0; i < table.size(); ++i) macs.insert(DeviceMacText(table[i]));
  return macs;
}

// Still known (answering or silent, not forgotten).
bool Tracked(const DeviceTracker& tracker, const std::string& mac) {
  return std::any_of(tracker.devices().begin(), tracker.devices().end(),
                     [&](const WatchedDevice& device) { return device.last.mac == mac; });
}

void CheckScenario(const Scenario& s) {
  RC_LOG() << Describe(s) << "\n";
  const std::vector<ScriptedNetwork::Round> rounds = Script(s);
  ScriptedNetwork network(s.capacity, rounds);
  if (s.stop_round >= 0) network.StopDuring(static_cast<std::size_t>(s.stop_round), static_cast<std::size_t>(s.stop_after));
  DeviceTracker tracker(TrackerLimits{s.forget_after_s * watchtest::SECOND});

  std::vector<WatchEvent> round_events;
  std::map<std::string, int> appeared, changed, shared;
  std::set<std::string> tracked_before;  // real devices tracked and up after the last round
  std::size_t real_left_out = 0;        // in the last round
  bool stop_seen = false;
  std::vector<std::string> failures;
  const auto check = [&](bool holds, const std::string& what) {
    if (!holds && failures.empty()) failures.push_back(what);
  };

  network.after_round = [&](std::size_t r) {
    const std::string round = "round " + std::to_string(r) + ": ";
    stop_seen = stop_seen || network.StopAsked();
    // What the previous round left out of the real devices is counted as this round left.
    check(tracker.left_out() >= real_left_out, round + "real devices left out but not counted");
    if (!stop_seen) check(TrackedMacs(tracker) == TableMacs(network.table()), round + "the watcher and the table differ");
    check(tracker.devices().size() <= static_cast<std::size_t>(s.capacity), round + "more devices tracked than room");
    check(network.table().size() <= s.capacity, round + "the table grew past its room");
    std::size_t answers = rounds[r].size();
    check(round_events.size() <= 4 * answers + 3 * static_cast<std::size_t>(s.capacity) + 1,
          round + std::to_string(round_events.size()) + " events for " + std::to_string(answers) + " answers");
    std::set<std::string> forgotten;
    for (const WatchEvent& event : round_events) {
      check(event.clash_with.size() <= CLASH_WITH_SHOWN, round + "an ip-clash names too many");
      const std::string& mac = event.device.last.mac;
      if (event.kind == WatchEventKind::FORGOTTEN) {
        forgotten.insert(mac);
        // Only after the limit's silence.
        check(event.silent_us >= s.forget_after_s * watchtest::SECOND, round + mac + " forgotten too soon");
      }
      if (event.kind == WatchEventKind::APPEARED) ++appeared[mac];
      if (event.kind == WatchEventKind::CHANGED) ++changed[mac];
      if (event.kind == WatchEventKind::SHARED_MAC) ++shared[mac];
    }
    round_events.clear();
    if (stop_seen) return;
    std::set<std::string> tracked_now;
    real_left_out = 0;
    for (std::size_t i = 0; i < s.real.size(); ++i) {
      const std::string mac = MacText(FamilyMac(0, static_cast<int>(i)));
      if (!Answers(s.real[i], static_cast<int>(r))) continue;
      const bool tracked = std::any_of(tracker.devices().begin(), tracker.devices().end(),
                                       [&](const WatchedDevice& d) { return d.last.mac == mac && d.up; });
      check(tracked || tracked_before.count(mac) == 0 || forgotten.count(mac) != 0,
            round + "real device " + std::to_string(i) + " pushed out");
      check(tracked || network.table().size() >= s.capacity,
            round + "real device " + std::to_string(i) + " left out of a table with room");
      if (tracked) tracked_now.insert(mac);
      if (!tracked) ++real_left_out;
    }
    // A device quiet this round stays in the table: it may answer again before it is forgotten.
    for (const std::string& mac : tracked_before) {
      if (Tracked(tracker, mac)) tracked_now.insert(mac);
    }
    tracked_before = tracked_now;
  };

  WatchHooks hooks;
  hooks.report = [&](std::vector<WatchEvent> events) {
    for (WatchEvent& event : events) round_events.push_back(std::move(event));
  };
  std::mutex lock;
  RunWatchRounds(network, tracker, lock, watchtest::SECOND, hooks);

  for (std::size_t i = 0; i < s.real.size(); ++i) {
    // Two devices behind one MAC: at most the first switch between them shows as a change, once per
    // time it was tracked; a real device alone never changes.
    const std::string mac = MacText(FamilyMac(0, static_cast<int>(i)));
    check(changed[mac] <= (s.real[i].twin ? appeared[mac] : 0), mac + ": " + std::to_string(changed[mac]) + " changes");
  }
  for (const auto& [mac, count] : shared) check(count <= appeared[mac], mac + ": shared-mac said again");
  if (s.stop_round >= 0 && network.played() > static_cast<std::size_t>(s.stop_round)) {
    check(tracker.replies() == network.handed() - network.handed_after_stop(), "answers taken in after the stop");
    check(tracker.rounds() == static_cast<std::uint64_t>(s.stop_round) + 1, "a round left after the stop");
    check(network.played() == static_cast<std::size_t>(s.stop_round) + 1, "the rounds went on after the stop");
  }
  if (!failures.empty()) RC_FAIL(failures.front());
}

// The seed: RC_PARAMS's when it names one, else SEED; the count likewise.
rc::detail::TestParams Params() {
  rc::detail::TestParams params = rc::detail::configuration().testParams;
  const char* given = std::getenv("RC_PARAMS");
  const std::string text = given != nullptr ? given : "";
  if (text.find("seed=") == std::string::npos) params.seed = SEED;
  if (text.find("max_success=") == std::string::npos) params.maxSuccess = SCENARIOS;
  return params;
}

TEST(WatchGenerated, EveryRealDeviceIsTrackedMemoryStaysBoundedAndAStopIsHonouredUnderAnyAnswersFloodsAndSilences) {
  const rc::detail::TestParams params = Params();
  rc::detail::TestMetadata metadata;
  metadata.id = "WatchGenerated";
  metadata.description = "watch rounds";
  std::cout << params.maxSuccess << " scenarios from seed " << params.seed << "\n";
  const auto result = rc::detail::checkProperty(rc::detail::toProperty([] { CheckScenario(Generate()); }), metadata, params);
  if (!result.template is<rc::detail::SuccessResult>()) {
    std::ostringstream message;
    rc::detail::printResultMessage(result, message);
    FAIL() << "seed " << params.seed << " (rerun with RC_PARAMS=\"seed=" << params.seed << "\")\n" << message.str();
  }
}

}  // namespace
