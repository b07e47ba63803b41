// SPDX-License-Identifier: GPL-3.0-or-later
// The watcher's tracker on a clock of the test's own: rounds leave once a second (or as a case
// says), answers come when the case says, and every event is checked with its time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/device_tracker.h"

namespace {

constexpr std::int64_t SECOND = 1000000;

DeviceSighting Sighting(int k, const std::string& ip, const std::string& alias = "reader",
                        const std::string& version = "2.3", const std::string& interface = "eth0") {
  DeviceSighting sighting;
  sighting.mac = "02:77:00:00:00:0" + std::to_string(k);
  sighting.ip = ip;
  sighting.alias = alias;
  sighting.version = version;
  sighting.interface = interface;
  return sighting;
}

// "kind mac @seconds", for comparing whole sequences of events at once.
std::vector<std::string> Describe(const std::vector<WatchEvent>& events) {
  std::vector<std::string> lines;
  for (const WatchEvent& event : events) {
    lines.push_back(std::string(WatchEventName(event.kind)) + " " + event.device.last.mac + " @" +
                    std::to_string(event.at_us / 1000) + "ms");
  }
  return lines;
}

// Rounds leave at whole seconds; answers 5 ms after the round they answer.
class Network {
 public:
  // Round `n` (0, 1, 2, ...) leaves at n seconds.
  void Round(int n) { tracker.RoundLeft(n * SECOND); }
  void Answer(int round, const DeviceSighting& sighting, int late_ms = 5) {
    tracker.Answered(sighting, round * SECOND + late_ms * 1000);
  }
  std::vector<std::string> Events() { return Describe(tracker.TakeEvents()); }

  DeviceTracker tracker;
};

TEST(DeviceTracker, ADeviceIsSilentOnceItMissedThreeRoundsAndBackWhenItAnswersAgain) {
  Network net;
  const DeviceSighting reader = Sighting(1, "10.0.0.2");
  net.Round(0);
  net.Answer(0, reader);
  EXPECT_EQ(net.Events(), std::vector<std::string>{"appeared 02:77:00:00:00:01 @5ms"});
  // It misses rounds 1, 2 and 3: declared silent as round 4 leaves, not before.
  for (int round = 1; round <= 3; ++round) {
    net.Round(round);
    EXPECT_TRUE(net.Events().empty()) << "round " << round;
    EXPECT_TRUE(net.tracker.devices()[0].up);
  }
  net.Round(4);
  const std::vector<WatchEvent> silent = net.tracker.TakeEvents();
  ASSERT_EQ(Describe(silent), std::vector<std::string>{"silent 02:77:00:00:00:01 @4000ms"});
  EXPECT_EQ(silent[0].silent_us, 4 * SECOND - 5000) << "since its last answer";
  EXPECT_FALSE(net.tracker.devices()[0].up);
  // Silent stays silent without repeating itself.
  net.Round(5);
  net.Round(6);
  EXPECT_TRUE(net.Events().empty());
  net.Answer(6, reader);
  const std::vector<WatchEvent> back = net.tracker.TakeEvents();
  ASSERT_EQ(Describe(back), std::vector<std::string>{"back 02:77:00:00:00:01 @6005ms"});
  EXPECT_EQ(back[0].silent_us, 6 * SECOND);
  EXPECT_TRUE(net.tracker.devices()[0].up);
  EXPECT_EQ(net.tracker.devices()[0].last_seen_us, 6 * SECOND + 5000);
}

TEST(DeviceTracker, ALateAnswerOrOneMissedRoundInBetweenKeepsADeviceUp) {
  const struct {
    const char* what;
    std::vector<int> answered;  // rounds it answers, of 0..8
  } cases[] = {
      {"every other round", {0, 2, 4, 6, 8}},
      {"two missed at a time", {0, 3, 6}},
      {"every round", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    Network net;
    for (int round = 0; round <= 8; ++round) {
      net.Round(round);
      for (int answered : c.answered) {
        if (answered == round) net.Answer(round, Sighting(1, "10.0.0.2"), 900);
      }
    }
    EXPECT_EQ(net.Events(), std::vector<std::string>{"appeared 02:77:00:00:00:01 @900ms"}) << c.what;
  }
}

TEST(DeviceTracker, ARoundCountsOnceHoweverManyInterfacesItLeftOnAndAnswersCame) {
  Network net;
  // The device answers each round through two interfaces, and once a round through only one.
  for (int round = 0; round <= 6; ++round) {
    net.Round(round);
    net.Answer(round, Sighting(1, "10.0.0.2", "reader", "2.3", "eth0"), 2);
    if (round != 3) net.Answer(round, Sighting(1, "10.0.0.2", "reader", "2.3", "eth1"), 3);
  }
  // The interface it answered through last is known; it is no change of the device itself.
  EXPECT_EQ(net.Events(), std::vector<std::string>{"appeared 02:77:00:00:00:01 @2ms"});
  EXPECT_EQ(net.tracker.devices()[0].last.interface, "eth1");
  EXPECT_EQ(net.tracker.replies(), 13u);
  EXPECT_EQ(net.tracker.rounds(), 7u);
  // Only the first reply after each search is a round trip.
  EXPECT_EQ(net.tracker.round_trips().count(), 7u);
  EXPECT_NEAR(net.tracker.round_trips().sum(), 7 * 0.002, 1e-9);
}

TEST(DeviceTracker, AChangeSaysWhichOfAliasIpAndVersionChangedWithOldAndNew) {
  const struct {
    DeviceSighting after;
    std::vector<DeviceChange> changes;
  } cases[] = {
      {Sighting(1, "10.0.0.2", "门厅"), {{"alias", "reader", "门厅"}}},
      {Sighting(1, "10.0.0.9"), {{"ip", "10.0.0.2", "10.0.0.9"}}},
      {Sighting(1, "10.0.0.2", "reader", "3.0"), {{"version", "2.3", "3.0"}}},
      {Sighting(1, "10.0.0.9", "x\xff", "3.0"),
       {{"alias", "reader", "x\xff"}, {"ip", "10.0.0.2", "10.0.0.9"}, {"version", "2.3", "3.0"}}},
      {Sighting(1, "10.0.0.2", "reader", "2.3", "eth7"), {}},
  };
  for (const auto& c : cases) {
    Network net;
    net.Round(0);
    net.Answer(0, Sighting(1, "10.0.0.2"));
    net.tracker.TakeEvents();
    net.Round(1);
    net.Answer(1, c.after);
    const std::vector<WatchEvent> events = net.tracker.TakeEvents();
    if (c.changes.empty()) {
      EXPECT_TRUE(events.empty()) << c.after.interface;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.after.alias;
    EXPECT_EQ(events[0].kind, WatchEventKind::CHANGED);
    ASSERT_EQ(events[0].changes.size(), c.changes.size());
    for (std::size_t i = 0; i < c.changes.size(); ++i) {
      EXPECT_EQ(events[0].changes[i].field, c.changes[i].field);
      EXPECT_EQ(events[0].changes[i].before, c.changes[i].before);
      EXPECT_EQ(events[0].changes[i].after, c.changes[i].after);
    }
    EXPECT_EQ(events[0].device.last.ip, c.after.ip) << "the event carries the device as it is now";
    EXPECT_EQ(net.tracker.devices()[0].last.alias, c.after.alias);
  }
}

TEST(DeviceTracker, ABackDeviceThatChangedMeanwhileSaysBothInThatOrder) {
  Network net;
  net.Round(0);
  net.Answer(0, Sighting(1, "10.0.0.2"));
  for (int round = 1; round <= 4; ++round) net.Round(round);
  net.tracker.TakeEvents();
  net.Answer(4, Sighting(1, "10.0.0.2", "reader", "3.0"));
  EXPECT_EQ(net.Events(), (std::vector<std::string>{"back 02:77:00:00:00:01 @4005ms", "changed 02:77:00:00:00:01 @4005ms"}));
}

TEST(DeviceTracker, DevicesReportingOneAddressClashUntilOneMovesOrGoesSilent) {
  Network net;
  net.Round(0);
  net.Answer(0, Sighting(1, "10.0.0.2"));
  net.Answer(0, Sighting(2, "10.0.0.3"));
  net.Answer(0, Sighting(3, "10.0.0.2"), 7);
  const std::vector<WatchEvent> first = net.tracker.TakeEvents();
  EXPECT_EQ(Describe(first), (std::vector<std::string>{"appeared 02:77:00:00:00:01 @5ms", "appeared 02:77:00:00:00:02 @5ms",
                                                       "appeared 02:77:00:00:00:03 @7ms", "ip-clash 02:77:00:00:00:01 @7ms",
                                                       "ip-clash 02:77:00:00:00:03 @7ms"}));
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[3].clash_with, std::vector<std::string>{"02:77:00:00:00:03"});
  EXPECT_EQ(first[4].clash_with, std::vector<std::string>{"02:77:00:00:00:01"});
  EXPECT_EQ(first[4].clash_count, 1u);
  EXPECT_FALSE(net.tracker.devices()[1].clash);

  // The second moves onto the same address: it joins the clash; the others already were in it.
  net.Round(1);
  net.Answer(1, Sighting(1, "10.0.0.2"));
  net.Answer(1, Sighting(2, "10.0.0.2"));
  net.Answer(1, Sighting(3, "10.0.0.2"));
  const std::vector<WatchEvent> joined = net.tracker.TakeEvents();
  EXPECT_EQ(Describe(joined),
            (std::vector<std::string>{"changed 02:77:00:00:00:02 @1005ms", "ip-clash 02:77:00:00:00:02 @1005ms"}));
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[1].clash_with, (std::vector<std::string>{"02:77:00:00:00:01", "02:77:00:00:00:03"}));
  EXPECT_EQ(joined[1].clash_count, 2u);

  // The third goes quiet and the second moves away: the first no longer clashes with anyone.
  for (int round = 2; round <= 4; ++round) {
    net.Round(round);
    net.Answer(round, Sighting(1, "10.0.0.2"));
    net.Answer(round, Sighting(2, round == 2 ? "10.0.0.2" : "10.0.0.3"));
  }
  EXPECT_EQ(net.Events(), (std::vector<std::string>{"changed 02:77:00:00:00:02 @3005ms",
                                                    "clash-resolved 02:77:00:00:00:02 @3005ms"}));
  net.Round(5);
  EXPECT_EQ(net.Events(), (std::vector<std::string>{"silent 02:77:00:00:00:03 @5000ms",
                                                    "clash-resolved 02:77:00:00:00:01 @5000ms",
                                                    "clash-resolved 02:77:00:00:00:03 @5000ms"}));
  // Back at the same address: the clash is back too.
  net.Answer(5, Sighting(3, "10.0.0.2"));
  EXPECT_EQ(net.Events(),
            (std::vector<std::string>{"back 02:77:00:00:00:03 @5005ms", "ip-clash 02:77:00:00:00:01 @5005ms",
                                      "ip-clash 02:77:00:00:00:03 @5005ms"}));
}

TEST(DeviceTracker, TheRoundTripIsTheFirstReplyAfterEachSearchAndRoundsWithoutOneAreNotCounted) {
  Network net;
  net.Round(0);
  net.Answer(0, Sighting(1, "10.0.0.2"), 1);   // 0.001 s
  net.Answer(0, Sighting(2, "10.0.0.3"), 40);  // not the first
  net.Round(1);                                // nobody answers
  net.Round(2);
  net.Answer(2, Sighting(2, "10.0.0.3"), 30);  // 0.030 s
  const RoundTripHistogram& histogram = net.tracker.round_trips();
  EXPECT_EQ(histogram.count(), 2u);
  EXPECT_NEAR(histogram.sum(), 0.031, 1e-9);
  // Cumulative: 0.001 falls in le=0.001 and every bucket above; 0.030 from le=0.05 on.
  const std::array<std::uint64_t, 13> expected = {0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2};
  EXPECT_EQ(histogram.cumulative(), expected);
  EXPECT_EQ(net.tracker.replies(), 3u);
}

TEST(DeviceTracker, AnAnswerBeforeAnyRoundStillCountsAsTheDeviceAppearing) {
  // Another program's search can be answered before the watcher's first one leaves.
  Network net;
  net.tracker.Answered(Sighting(1, "10.0.0.2"), 100);
  EXPECT_EQ(net.Events(), std::vector<std::string>{"appeared 02:77:00:00:00:01 @0ms"});
  EXPECT_EQ(net.tracker.round_trips().count(), 0u) << "no search of ours to measure from";
  for (int round = 0; round <= 2; ++round) net.Round(round);
  EXPECT_TRUE(net.Events().empty());
  net.Round(3);
  EXPECT_EQ(net.Events(), std::vector<std::string>{"silent 02:77:00:00:00:01 @3000ms"});
}

}  // namespace
