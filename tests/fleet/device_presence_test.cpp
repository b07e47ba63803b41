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

// Reduces the row states to their looks, in the order of the devices, for cases where the list of
// clashing rows does not matter.
std::vector<RowLook> Looks(const std::vector<DeviceRecord>& devices, std::uint64_t searches) {
  std::vector<RowLook> looks;
  for (const RowState& state : DeviceRowStates(devices.data(), static_cast<int>(devices.size()), searches)) {
    looks.push_back(state.look);
  }
  return looks;
}

TEST(DeviceRows, ADeviceIsAbsentOnceItMissedThreeSearchesInARow) {
  // The number of missed searches is the latest search less the one last answered: 7 - 5 = 2 is
  // still NORMAL, 8 - 5 = 3 is already ABSENT.
  const struct {
    std::uint64_t answered_at;
    std::uint64_t searches;
    RowLook look;
  } cases[] = {
      {0, 0, RowLook::NORMAL},   // nothing sent yet
      {5, 5, RowLook::NORMAL},   // answered the latest search
      {5, 7, RowLook::NORMAL},   // missed two
      {5, 8, RowLook::ABSENT},   // missed three
      {5, 100, RowLook::ABSENT},
  };
  for (const auto& c : cases) {
    // With a single device no address can clash, so the look depends on the two search numbers
    // alone.
    EXPECT_EQ(Looks({Record(1, "10.0.0.1", c.answered_at)}, c.searches), std::vector<RowLook>{c.look})
        << c.answered_at << " / " << c.searches;
  }
}

TEST(DeviceRows, DevicesReportingTheSameAddressAreMarkedUnlessOneOfThemIsAbsent) {
  const std::vector<DeviceRecord> devices = {
      Record(1, "10.0.0.5", 10), Record(2, "10.0.0.6", 10), Record(3, "10.0.0.5", 10),
      Record(4, "10.0.0.6", 2),  // gone quiet: its old address clashes with nobody
  };
  const std::vector<RowState> states = DeviceRowStates(devices.data(), 4, 10);
  EXPECT_EQ(states[0].look, RowLook::CLASH);
  // The entries are positions in the array, counted from 0, not the numbers given to Record: 2
  // means the third device.
  EXPECT_EQ(states[0].same_ip, std::vector<int>{2});
  // The fourth device reports this address too, but it last answered search 2 of 10, so it is
  // absent and leaves this row unmarked.
  EXPECT_EQ(states[1].look, RowLook::NORMAL);
  EXPECT_EQ(states[2].look, RowLook::CLASH);
  EXPECT_EQ(states[2].same_ip, std::vector<int>{0});
  EXPECT_EQ(states[3].look, RowLook::ABSENT);
  // Absence works both ways: the quiet device is not listed by others and lists nobody itself.
  EXPECT_TRUE(states[3].same_ip.empty());
}

TEST(DeviceRows, EveryDeviceOfOneAddressNamesAllTheOthers) {
  const std::vector<DeviceRecord> devices = {Record(1, "10.0.0.5", 4), Record(2, "10.0.0.7", 4),
                                             Record(3, "10.0.0.5", 4), Record(4, "10.0.0.5", 4)};
  const std::vector<RowState> states = DeviceRowStates(devices.data(), 4, 4);
  // Each row leaves itself out and names the others in ascending order, so three devices on one
  // address give three different lists.
  EXPECT_EQ(states[0].same_ip, (std::vector<int>{2, 3}));
  EXPECT_TRUE(states[1].same_ip.empty());
  EXPECT_EQ(states[2].same_ip, (std::vector<int>{0, 3}));
  EXPECT_EQ(states[3].same_ip, (std::vector<int>{0, 2}));
  // No devices is a valid input: a null pointer with a count of 0 gives an empty result.
  EXPECT_TRUE(DeviceRowStates(nullptr, 0, 4).empty());
}

}  // namespace
