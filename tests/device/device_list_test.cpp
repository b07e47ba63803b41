// SPDX-License-Identifier: GPL-3.0-or-later
// The device table against emulated devices on the private test network: records, the events that
// tell an owner which rows and cells to write, the limit of 256 devices, emptying the table, and the
// interface each device answered on.
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/engine_harness.h"

namespace {

using testsupport::DefaultMac;
using testsupport::DeviceTestBed;
using testsupport::EngineHarness;
using testsupport::kPatienceMs;

constexpr unsigned kNewRow = CELL_MAC | CELL_IP | CELL_ALIAS | CELL_VERSION;

TEST(DeviceListTest, AnsweringDevicesGetOneRecordEachAndEventsForEveryCellTheyFill) {
  DeviceTestBed bed;
  // 22 alias bytes without a terminator for device 3: the alias ends before byte 69. The emulator's
  // versions are as a tool shows them: bytes 0,5 for 1.5; 0xFF,0xFF (no version) for 256.255.
  ASSERT_TRUE(bed.Start({"--devices", "4", "--set", "1:version=1.5", "--set", "2:version=256.255", "--set",
                         "3:alias-hex=4142434445464748494a4b4c4d4e4f50515253545556", "--set", "3:version=5.9"}))
      << bed.error();
  EngineHarness h;
  ASSERT_TRUE(h.engine.Start());
  ASSERT_TRUE(h.WaitForDevices(4, kPatienceMs)) << h.engine.device_count();
  ASSERT_TRUE(h.Settle(bed.emulator()));

  struct Expected {
    const char* alias;
    const char* ip;
    const char* version;  // text an owner shows; none for 0xFF 0xFF
    unsigned first_changes;
  };
  const Expected expected[] = {
      {"读卡器", "10.77.0.2", "2.3", kNewRow},
      {"读卡器-1", "10.77.0.3", "1.5", kNewRow},
      {"读卡器-2", "10.77.0.4", nullptr, kNewRow & ~CELL_VERSION},
      {"ABCDEFGHIJKLMNOPQRSTU", "10.77.0.5", "5.9", kNewRow},
  };
  const unsigned tool_ifindex = if_nametoindex(bed.network().options().tool_interface.c_str());
  ASSERT_NE(tool_ifindex, 0u);
  EXPECT_EQ(h.engine.device_count(), 4);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const int index = h.DeviceIndex(DefaultMac(k));
    ASSERT_GE(index, 0);
    const DeviceRecord& record = h.engine.device(index);
    EXPECT_EQ(record.alias, expected[k].alias);
    EXPECT_EQ(record.ip, expected[k].ip);
    if (expected[k].version != nullptr) {
      EXPECT_EQ(DeviceVersionText(record), expected[k].version);
    }
    EXPECT_EQ(record.version[0] == 0xFF && record.version[1] == 0xFF, expected[k].version == nullptr);
    EXPECT_EQ(record.arrival_ifindex, tool_ifindex);
    EXPECT_EQ(record.interface, 0);
    EXPECT_GE(record.last_answer_search, 1u);
    EXPECT_LE(record.last_answer_search, h.engine.searches_sent());

    // The first answer adds the row and fills its cells; every later one leaves them as they are.
    int answers = 0;
    for (size_t i = 0; i < h.events.size(); ++i) {
      if (h.event_devices[i].mac != DefaultMac(k)) continue;
      const EngineEvent& e = h.events[i];
      EXPECT_EQ(e.device, index);
      EXPECT_EQ(e.added, answers == 0);
      EXPECT_EQ(e.changed, answers == 0 ? expected[k].first_changes : 0u) << "answer " << answers;
      ++answers;
    }
    EXPECT_EQ(answers, h.answers[DefaultMac(k)]);
    EXPECT_GE(answers, 2) << "a repeated answer was seen";
  }
}

TEST(DeviceListTest, AChangedAddressChangesOnlyThatCellOfThatDevice) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "2", "--password", "pw"})) << bed.error();
  EngineHarness h;
  ASSERT_TRUE(h.engine.Start());
  ASSERT_TRUE(h.WaitForDevices(2, kPatienceMs));
  h.SetPassword("pw");
  const int d0 = h.DeviceIndex(DefaultMac(0));
  const int d1 = h.DeviceIndex(DefaultMac(1));

  // The device takes the address of a configuration write; the alias stays the same.
  std::uint8_t block[CONFIG_BLOCK_SIZE] = {};
  const std::string alias = ToGb18030("读卡器");
  std::memcpy(block, alias.data(), alias.size());
  const std::uint8_t ip[4] = {10, 77, 0, 50};
  std::memcpy(block + 22, ip, 4);
  const size_t from = h.events.size();
  ASSERT_TRUE(h.Send(d0, DeviceRequest::WriteConfig(block)));
  ASSERT_TRUE(h.WaitFor([&] { return h.Has(EngineEventKind::COMMAND_DONE); }, kPatienceMs));
  // Two rounds of answers after the write.
  ASSERT_TRUE(h.Settle(bed.emulator()));
  ASSERT_TRUE(h.Settle(bed.emulator()));

  std::vector<unsigned> changes[2];
  for (size_t i = from; i < h.events.size(); ++i) {
    const EngineEvent& e = h.events[i];
    if (e.kind != EngineEventKind::DEVICE_CHANGED) continue;
    EXPECT_FALSE(e.added);
    ASSERT_TRUE(e.device == d0 || e.device == d1) << e.device;
    changes[e.device == d0 ? 0 : 1].push_back(e.changed);
  }
  ASSERT_GE(changes[0].size(), 2u);
  // Its first answer after the write moves the address; later ones and the other device change nothing.
  size_t moved = 0;
  while (moved < changes[0].size() && changes[0][moved] == 0) ++moved;
  ASSERT_LT(moved, changes[0].size()) << "the new address was never reported";
  EXPECT_EQ(changes[0][moved], CELL_IP);
  for (size_t i = moved + 1; i < changes[0].size(); ++i) EXPECT_EQ(changes[0][i], 0u) << i;
  for (unsigned c : changes[1]) EXPECT_EQ(c, 0u);
  EXPECT_EQ(h.engine.device(d0).ip, "10.77.0.50");
  EXPECT_EQ(h.engine.device(d0).alias, "读卡器");
  EXPECT_EQ(DeviceVersionText(h.engine.device(d0)), "2.3");
  EXPECT_EQ(h.engine.device(d1).ip, "10.77.0.3");
  EXPECT_EQ(h.engine.device_count(), 2);
}

// Devices that exist only as the search replies a peer on the devices' side sends.
faults::Mac FakeMac(int k) { return faults::Mac{0x02, 0x55, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(k)}; }
const faults::Token kFakeToken{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

TEST(DeviceListTest, The257thDeviceIsLeftOutUntilTheTableIsEmptied) {
  DeviceTestBed bed;
  // Answers spread over 300 ms as separate devices send them: 250 replies in one burst overflow the
  // tool's socket buffer, and the same last ones would be lost on every round.
  ASSERT_TRUE(bed.Start({"--devices", "250", "--spread", "300"})) << bed.error();
  faults::DeviceSidePeer peer(bed.network().options().device_namespace, bed.network().ToolAddress());
  ASSERT_TRUE(peer.ok());
  EngineHarness h;
  ASSERT_TRUE(h.engine.Start());
  ASSERT_TRUE(h.WaitForDevices(250, kPatienceMs)) << h.engine.device_count();

  // Six more fill the table; the seventh is one too many, however often it answers.
  const std::uint8_t ip[4] = {10, 77, 0, 200};
  for (int k = 1; k <= 6; ++k) ASSERT_TRUE(peer.Send(faults::SearchReply(FakeMac(k), kFakeToken, ip, "fake")));
  testsupport::PeerMarks marks(h, peer, FakeMac(1), kFakeToken, ip);
  const std::string left_out = faults::MacText(FakeMac(7));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(peer.Send(faults::SearchReply(FakeMac(7), kFakeToken, ip, "one too many")));
    ASSERT_TRUE(marks.Pass());
  }
  EXPECT_EQ(h.engine.device_count(), EngineHarness::TABLE_CAPACITY);
  EXPECT_EQ(h.DeviceIndex(left_out), -1);
  EXPECT_EQ(h.answers.count(left_out), 0u) << "an event named the device left out";
  for (const EngineEvent& e : h.events) ASSERT_LT(e.device, EngineHarness::TABLE_CAPACITY);

  // A known device is still updated while the table is full.
  const std::uint8_t moved[4] = {10, 77, 0, 201};
  const size_t from = h.events.size();
  ASSERT_TRUE(peer.Send(faults::SearchReply(FakeMac(2), kFakeToken, moved, "fake")));
  ASSERT_TRUE(marks.Pass());
  bool updated = false;
  for (size_t i = from; i < h.events.size(); ++i) {
    if (h.event_devices[i].mac != faults::MacText(FakeMac(2))) continue;
    EXPECT_EQ(h.events[i].changed, CELL_IP);
    updated = true;
  }
  EXPECT_TRUE(updated);
  EXPECT_EQ(h.engine.device(h.DeviceIndex(faults::MacText(FakeMac(2)))).ip, "10.77.0.201");

  // Emptied, the table takes it.
  h.engine.ClearDevices();
  EXPECT_EQ(h.engine.device_count(), 0);
  ASSERT_TRUE(peer.Send(faults::SearchReply(FakeMac(7), kFakeToken, ip, "one too many")));
  ASSERT_TRUE(marks.Pass());
  const int index = h.DeviceIndex(left_out);
  ASSERT_GE(index, 0);
  EXPECT_EQ(h.engine.device(index).alias, "one too many");
  EXPECT_EQ(h.answers[left_out], 1);
}

// A full table takes a device its owner keeps (one a command names), however many others answered
// first: forged replies cannot crowd it out. An owner that does not keep it sees it counted as left
// out.
TEST(DeviceListTest, AKeptDeviceIsTakenIntoAFullTable) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3"})) << bed.error();
  // Two tables of two rows each, both listening to the same answers.
  EngineHarness plain("TORVEXA_ID_READER", 2);
  EngineHarness keeping("TORVEXA_ID_READER", 2);
  MacAddress last{};
  ASSERT_TRUE(ParseMac(DefaultMac(2), &last));
  keeping.engine.KeepDevice(last);
  ASSERT_TRUE(plain.engine.Start());
  ASSERT_TRUE(keeping.engine.Start());
  // Searches until both have heard all three answer at least once.
  ASSERT_TRUE(plain.WaitFor([&] {
    keeping.engine.Dispatch(keeping.Recorder());
    return plain.engine.device_count() == 2 && plain.engine.devices_left_out() == 1 &&
           keeping.engine.device_count() == 3;
  }, kPatienceMs, 250));
  EXPECT_EQ(plain.DeviceIndex(DefaultMac(2)), -1);
  EXPECT_GE(keeping.DeviceIndex(DefaultMac(2)), 2);
  EXPECT_EQ(keeping.engine.devices_left_out(), 0u);
}

// A device is reached through the interface item whose subnet holds its address; a device outside
// every subnet through the first item on the interface its answer came in on.
TEST(DeviceListTest, EachDeviceKnowsTheItemItAnsweredOn) {
  testsupport::TestNetworkOptions options;
  options.tool_addresses = {"10.77.0.1/24", "10.77.5.1/24"};
  DeviceTestBed bed(options);
  ASSERT_TRUE(bed.Start({"--devices", "3", "--set", "1:ip=10.77.5.3", "--set", "2:ip=192.0.2.9"})) << bed.error();
  EngineHarness h;
  ASSERT_TRUE(h.engine.Start());
  ASSERT_EQ(h.engine.Interfaces()->items.size(), 2u);
  ASSERT_TRUE(h.WaitForDevices(3, kPatienceMs));
  const int items[] = {0, 1, 0};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const int index = h.DeviceIndex(DefaultMac(k));
    ASSERT_GE(index, 0);
    EXPECT_EQ(h.engine.device(index).interface, items[k]);
  }
  // The item in use does not decide it.
  ASSERT_TRUE(h.engine.SelectInterface(1));
  h.engine.ClearDevices();
  ASSERT_TRUE(h.WaitForDevices(3, kPatienceMs));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(h.engine.device(h.DeviceIndex(DefaultMac(k))).interface, items[k]) << k;
}

// A headless owner that takes one event at a time: what it has not taken yet of an emptied table must
// not come back naming records that are gone.
TEST(DeviceListTest, EmptyingTheTableDropsDeviceEventsNotYetTaken) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--devices", "3"})) << bed.error();
  DeviceEngine engine("TORVEXA_ID_READER", EngineHarness::TABLE_CAPACITY);
  ASSERT_TRUE(engine.Start());
  // All three answers handed over before the first is taken.
  ASSERT_TRUE(engine.Search() > 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return engine.QueuedItems() >= 3; }, std::chrono::seconds(60)));
  EngineEvent event;
  ASSERT_TRUE(engine.WaitEvent(event, 60000));
  ASSERT_EQ(event.kind, EngineEventKind::DEVICE_CHANGED);
  EXPECT_EQ(engine.device_count(), 3);
  engine.ClearDevices();
  EXPECT_FALSE(engine.WaitEvent(event, 0)) << "a device event of the emptied table came back";
  // The next answers are taken into the empty table and reported again.
  ASSERT_TRUE(engine.Search() > 0);
  ASSERT_TRUE(engine.WaitEvent(event, 60000));
  EXPECT_EQ(event.kind, EngineEventKind::DEVICE_CHANGED);
  EXPECT_TRUE(event.added);
  EXPECT_LT(event.device, engine.device_count());
}

}  // namespace
