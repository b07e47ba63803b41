// SPDX-License-Identifier: GPL-3.0-or-later
// The watcher's rounds against networks of the test's own behind the engine's real device table
// (scripted_network.h): forged floods of new MACs, many devices at one address with a stop in the
// middle of their answers, and two devices behind one MAC.
#include "fleet/watch_rounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "fleet/metrics_text.h"
#include "tests/fleet/scripted_network.h"

namespace {

using watchtest::Answer;
using watchtest::FamilyMac;
using watchtest::Ip;
using watchtest::ScriptedNetwork;


// The rounds run to the end of the script (or the stop), every event kept with the round it came in.
struct WatchRun {
  struct Seen {
    std::size_t round;
    WatchEvent event;
  };
  WatchRun(ScriptedNetwork& network, DeviceTracker& tracker) {
    network.after_round = [&, previous = network.after_round](std::size_t round) {
      current = round + 1;
      if (previous) previous(round);
    };
    WatchHooks hooks;
    hooks.report = [this](std::vector<WatchEvent> events) {
      for (WatchEvent& event : events) seen.push_back({current, std::move(event)});
    };
    std::mutex lock;
    RunWatchRounds(network, tracker, lock, watchtest::SECOND, hooks);
  }
  std::vector<const WatchEvent*> Of(WatchEventKind kind, const std::string& mac = "") const {
    std::vector<const WatchEvent*> found;
    for (const Seen& s : seen) {
      if (s.event.kind == kind && (mac.empty() || s.event.device.last.mac == mac)) found.push_back(&s.event);
    }
    return found;
  }
  // Place of the first such event among all, or -1.
  int Position(WatchEventKind kind, const std::string& mac) const {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].event.kind == kind && seen[i].event.device.last.mac == mac) return static_cast<int>(i);
    }
    return -1;
  }
  std::size_t current = 0;  // the round whose search left last
  std::vector<Seen> seen;
};

bool Tracked(const DeviceTracker& tracker, const std::string& mac) {
  return std::any_of(tracker.devices().begin(), tracker.devices().end(),
                     [&](const WatchedDevice& device) { return device.last.mac == mac && device.up; });
}

std::string Text(const MacAddress& mac) { return MacText(mac); }

TEST(WatchRounds, AFloodOfForgedMacsNeverPushesOutATrackedDeviceSaysWhatItLeftOutAndIsForgottenOnceSilent) {
  constexpr int CAPACITY = 8;
  const Answer real{FamilyMac(0, 1), 1, Ip(10, 0, 0, 2), "door"};
  const Answer late{FamilyMac(0, 2), 2, Ip(10, 0, 0, 3), "gate"};  // starts answering while the table is full
  std::vector<ScriptedNetwork::Round> rounds(14);
  for (auto& round : rounds) round.push_back(real);
  for (int k = 0; k < 20; ++k) rounds[1].push_back({FamilyMac(1, k), 9, Ip(10, 0, 1, k), "forged"});
  for (std::size_t r = 3; r < rounds.size(); ++r) rounds[r].push_back(late);
  ScriptedNetwork network(CAPACITY, rounds);
  DeviceTracker tracker(TrackerLimits{5 * watchtest::SECOND});
  std::vector<std::size_t> sizes;
  std::string metrics_at_round_4;
  network.after_round = [&](std::size_t round) {
    sizes.push_back(tracker.devices().size());
    EXPECT_TRUE(Tracked(tracker, Text(real.mac))) << "round " << round;
    if (round == 4) metrics_at_round_4 = MetricsText(tracker, 0);
  };
  const WatchRun run(network, tracker);

  // 7 forged devices found room beside the real one; 13 did not, and the round after says so.
  const auto full = run.Of(WatchEventKind::TABLE_FULL);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0]->left_out, 13u);
  // The late device was left out too: said once the flood's round had been followed by one without.
  EXPECT_EQ(full[1]->left_out, 1u);
  EXPECT_NE(metrics_at_round_4.find("\ntorvexa_devices_left_out 1\n"), std::string::npos) << metrics_at_round_4;
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), static_cast<std::size_t>(CAPACITY));

  // The forged ones went silent, were forgotten 5 s after their one answer, and their room went to
  // the late device.
  EXPECT_EQ(run.Of(WatchEventKind::SILENT).size(), 7u);
  EXPECT_EQ(run.Of(WatchEventKind::FORGOTTEN).size(), 7u);
  EXPECT_EQ(tracker.forgotten(), 7u);
  const int appeared = run.Position(WatchEventKind::APPEARED, Text(late.mac));
  ASSERT_GE(appeared, 0) << "the late device was never tracked";
  EXPECT_GT(appeared, run.Position(WatchEventKind::FORGOTTEN, Text(FamilyMac(1, 0))));
  EXPECT_EQ(run.seen[static_cast<std::size_t>(appeared)].round, 7u) << "at its first answer after the forgetting";
  EXPECT_TRUE(Tracked(tracker, Text(late.mac)));
  EXPECT_EQ(network.table().size(), 2);
  EXPECT_EQ(tracker.devices().size(), 2u);
  EXPECT_TRUE(run.Of(WatchEventKind::SILENT, Text(real.mac)).empty());
}

TEST(WatchRounds, AThousandForgedDevicesAtOneAddressCostEventsInProportionAndAStopInTheirAnswersEndsTheRun) {
  constexpr int FORGED = 1000;
  ScriptedNetwork::Round burst;
  for (int k = 0; k < FORGED; ++k) burst.push_back({FamilyMac(2, k), 5, Ip(10, 9, 9, 9), "same"});
  ScriptedNetwork network(4096, {burst, burst, burst});
  // The signal comes after 300 answers of the second round.
  network.StopDuring(1, 300);
  DeviceTracker tracker;
  const WatchRun run(network, tracker);

  EXPECT_EQ(run.Of(WatchEventKind::APPEARED).size(), static_cast<std::size_t>(FORGED));
  // Each device once: the second one's answer puts the first one into the clash too.
  const auto clashes = run.Of(WatchEventKind::IP_CLASH);
  EXPECT_EQ(clashes.size(), static_cast<std::size_t>(FORGED));
  for (const WatchEvent* clash : clashes) {
    EXPECT_LE(clash->clash_with.size(), CLASH_WITH_SHOWN);
    EXPECT_EQ(clash->clash_with.size(), std::min<std::size_t>(clash->clash_count, CLASH_WITH_SHOWN));
  }
  EXPECT_EQ(clashes.back()->clash_count, static_cast<std::size_t>(FORGED - 1));
  EXPECT_EQ(clashes.back()->clash_with.front(), Text(FamilyMac(2, 0))) << "those that answered first";
  EXPECT_EQ(run.seen.size(), static_cast<std::size_t>(2 * FORGED)) << "nothing else, in the second round neither";

  // Nothing after the stop was looked at, and no further round left.
  EXPECT_EQ(tracker.replies(), static_cast<std::size_t>(FORGED + 300));
  EXPECT_EQ(network.handed_after_stop(), static_cast<std::size_t>(FORGED - 300));
  EXPECT_EQ(tracker.rounds(), 2u);
  EXPECT_EQ(network.played(), 2u);
}

TEST(WatchRounds, TwoDevicesBehindOneMacAreSaidOnceAndLabelledNotReportedAsAChangeEveryRound) {
  const MacAddress mac = FamilyMac(0, 7);
  const Answer first{mac, 1, Ip(10, 0, 0, 2), "one"};
  const Answer second{mac, 2, Ip(10, 0, 0, 5), "two"};
  const struct {
    const char* what;
    bool by_turns;  // one answers the even rounds, the other the odd ones; else both every round
    std::size_t changed;  // a change is all that the first switch can show
  } cases[] = {{"both answer every search", false, 0}, {"they answer by turns", true, 1}};
  for (const auto& c : cases) {
    std::vector<ScriptedNetwork::Round> rounds(12);
    for (std::size_t r = 0; r < rounds.size(); ++r) {
      if (!c.by_turns || r % 2 == 0) rounds[r].push_back(first);
      if (!c.by_turns || r % 2 == 1) rounds[r].push_back(second);
    }
    ScriptedNetwork network(16, rounds);
    DeviceTracker tracker;
    const WatchRun run(network, tracker);
    EXPECT_EQ(run.Of(WatchEventKind::SHARED_MAC).size(), 1u) << c.what;
    EXPECT_EQ(run.Of(WatchEventKind::CHANGED).size(), c.changed) << c.what;
    EXPECT_EQ(run.seen.size(), 2 + c.changed) << c.what << ": appeared and shared-mac, nothing more";
    const auto shared = run.Of(WatchEventKind::SHARED_MAC);
    ASSERT_FALSE(shared.empty());
    const std::string other = shared[0]->device.last.other_ip;
    EXPECT_TRUE(other == "10.0.0.2" || other == "10.0.0.5") << other;
    EXPECT_NE(MetricsText(tracker, 0).find("mac=\"" + Text(mac) + "\",ip=\"10.0.0."), std::string::npos);
    EXPECT_NE(MetricsText(tracker, 0).find("shared_mac=\"1\"} 1\n"), std::string::npos) << c.what;
    EXPECT_TRUE(Tracked(tracker, Text(mac)));
  }
}

}  // namespace
