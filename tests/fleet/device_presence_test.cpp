// SPDX-License-Identifier: GPL-3.0-or-later
// Which devices are absent and which report one address: the rule the window draws and the watcher
// reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fleet/device_presence.h"
#include "tests/support/device_records.h"

namespace {

using testsupport::Record;

// Keeps only the presence of each device, in the order given, for cases where the list of shared
// addresses does not matter.
std::vector<Presence> PresenceOf(const std::vector<DeviceRecord>& devices, std::uint64_t searches) {
  std::vector<Presence> presence;
  for (const DevicePresence& state : DevicePresences(devices.data(), static_cast<int>(devices.size()), searches)) {
    presence.push_back(state.presence);
  }
  return presence;
}

TEST(DeviceRows, ADeviceIsAbsentOnceItMissedThreeSearchesInARow) {
  // What counts is the distance between the latest search and the last one answered: 7 - 5 = 2 is
  // still present, 8 - 5 = 3 is absent.
  const struct {
    std::uint64_t answered_at;
    std::uint64_t searches;
    Presence presence;
  } cases[] = {
      {0, 0, Presence::PRESENT},   // nothing sent yet
      {5, 5, Presence::PRESENT},   // answered the latest search
      {5, 7, Presence::PRESENT},   // missed two
      {5, 8, Presence::ABSENT},   // missed three
      {5, 100, Presence::ABSENT},
  };
  for (const auto& c : cases) {
    // With a single device no address can clash, so the result depends on the missed searches
    // alone.
    EXPECT_EQ(PresenceOf({Record(1, "10.0.0.1", c.answered_at)}, c.searches), std::vector<Presence>{c.presence})
        << c.answered_at << " / " << c.searches;
  }
}

TEST(DeviceRows, DevicesReportingTheSameAddressAreMarkedUnlessOneOfThemIsAbsent) {
  // The last argument of Record is the search the device last answered. With 10 searches sent, the
  // fourth device has missed 8 and the others none.
  const std::vector<DeviceRecord> devices = {
      Record(1, "10.0.0.5", 10), Record(2, "10.0.0.6", 10), Record(3, "10.0.0.5", 10),
      Record(4, "10.0.0.6", 2),  // gone quiet: its old address clashes with nobody
  };
  const std::vector<DevicePresence> states = DevicePresences(devices.data(), 4, 10);
  EXPECT_EQ(states[0].presence, Presence::CLASH);
  // same_ip holds positions in the array passed in, not the numbers given to Record: the device
  // made with 3 is at index 2.
  EXPECT_EQ(states[0].same_ip, std::vector<int>{2});
  EXPECT_EQ(states[1].presence, Presence::PRESENT);
  EXPECT_EQ(states[2].presence, Presence::CLASH);
  EXPECT_EQ(states[2].same_ip, std::vector<int>{0});
  EXPECT_EQ(states[3].presence, Presence::ABSENT);
  // The exclusion works both ways: the absent device does not list the one now using its address.
  EXPECT_TRUE(states[3].same_ip.empty());
}

TEST(DeviceRows, EveryDeviceOfOneAddressNamesAllTheOthers) {
  const std::vector<DeviceRecord> devices = {Record(1, "10.0.0.5", 4), Record(2, "10.0.0.7", 4),
                                             Record(3, "10.0.0.5", 4), Record(4, "10.0.0.5", 4)};
  const std::vector<DevicePresence> states = DevicePresences(devices.data(), 4, 4);
  EXPECT_EQ(states[0].same_ip, (std::vector<int>{2, 3}));
  EXPECT_TRUE(states[1].same_ip.empty());
  EXPECT_EQ(states[2].same_ip, (std::vector<int>{0, 3}));
  EXPECT_EQ(states[3].same_ip, (std::vector<int>{0, 2}));
  // A null array is accepted together with a count of zero and gives an empty result.
  EXPECT_TRUE(DevicePresences(nullptr, 0, 4).empty());
}

}  // namespace
