// What SendToDevice puts on the wire, checked by the emulator on the other end of the test
// network, and the choice of the sending interface.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "net/seal.h"
#include "tests/support/netns_guard.h"
#include "tests/support/test_network.h"
#include "tests/support/tool_endpoint.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DeviceTestBed;
using testsupport::EmulatorLogEntry;
using testsupport::EmulatorProcess;
using testsupport::TestNetwork;
using testsupport::TestNetworkOptions;
using testsupport::ToolEndpoint;

const uint8_t MAC[6] = {0x02, 0x77, 0x00, 0x00, 0x00, 0x01};
const uint8_t TOKEN[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf0};

bool IsReplyTo(const NetPacket& packet, uint16_t cmd) {
  return (PacketCmd(packet) & ~ERROR_FLAG) == (REPLY_FLAG | cmd);
}

// The exact bytes of a search are checked on loopback (endpoint_test.cpp); here a device answers it.
TEST(SendToDevice, SearchLeavesFromTheInterfaceAddressAndTheDeviceAnswers) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({})) << bed.error();
  ToolEndpoint tool;
  ASSERT_EQ(tool.Enumerate(), 1);

  NetPacket search{};
  SetPacketCmd(&search, CMD_SEARCH);
  ASSERT_EQ(tool.Send(&search), static_cast<ssize_t>(NET_PACKET_SIZE));

  EmulatorLogEntry entry;
  ASSERT_TRUE(bed.emulator().WaitForLog([](const EmulatorLogEntry& e) { return e.cmd == CMD_SEARCH; }, 5s, &entry));
  // The emulator answers only a search with the right identifier.
  EXPECT_EQ(entry.outcome, "search");
  EXPECT_EQ(entry.from, "10.77.0.1:60000");
  NetPacket reply;
  ASSERT_TRUE(tool.Receive(&reply, 5s, [](const NetPacket& p) { return PacketCmd(p) == REPLY_SEARCH; }));
  EXPECT_EQ(0, std::memcmp(reply.dev_mac, MAC, 6));
}

TEST(SendToDevice, CommandLeavesSealedAndTheDeviceVerifiesIt) {
  DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "s3cret"})) << bed.error();
  ToolEndpoint tool;
  ASSERT_EQ(tool.Enumerate(), 1);
  tool.SetPassword("s3cret");

  NetPacket command;
  BuildReadConfig(&command);
  SetPacketTarget(&command, MAC, TOKEN);
  const NetPacket plain = command;
  ASSERT_EQ(tool.Send(&command), static_cast<ssize_t>(NET_PACKET_SIZE));
  // The caller's packet is sealed in place: tag written, header left clear.
  EXPECT_NE(0, std::memcmp(command.tag, plain.tag, NET_TAG_SIZE));
  EXPECT_EQ(0, std::memcmp(command.dev_mac, plain.dev_mac, 16));
  NetPacket opened = command;
  EXPECT_EQ(OpenPacket(&opened, &tool.password), 0);

  EmulatorLogEntry entry;
  ASSERT_TRUE(bed.emulator().WaitForLog([](const EmulatorLogEntry& e) { return e.cmd == CMD_READ_CONFIG; }, 5s, &entry));
  EXPECT_EQ(entry.verified, 1);
  EXPECT_EQ(entry.outcome, "config-read");
  NetPacket reply;
  ASSERT_TRUE(tool.Receive(&reply, 5s, [](const NetPacket& p) { return IsReplyTo(p, CMD_READ_CONFIG); }));
  EXPECT_EQ(PacketCmd(reply), REPLY_READ_CONFIG);
  EXPECT_EQ(OpenPacket(&reply, &tool.password), 0);
}

TEST(SendToDevice, NoSocketInTheCurrentSlotSendsNothing) {
  ToolEndpoint tool;  // table all -1
  NetPacket search{};
  SetPacketCmd(&search, CMD_SEARCH);
  EXPECT_EQ(tool.Send(&search), -1);
  tool.current_interface = MAX_INTERFACES;  // out of the table
  EXPECT_EQ(tool.Send(&search), -1);
  tool.current_interface = -1;
  EXPECT_EQ(tool.Send(&search), -1);
}

// A limited broadcast from a socket bound to an interface address leaves through that
// interface only: each device namespace hears the searches of its own item.
TEST(SendToDevice, BroadcastLeavesThroughTheInterfaceOfTheChosenItem) {
  DeviceTestBed first;
  ASSERT_TRUE(first.Start({})) << first.error();
  TestNetworkOptions other_options;
  other_options.tool_interface = "tvother0";
  other_options.device_interface = "tvother1";
  other_options.device_namespace = "tvother";
  other_options.tool_addresses = {"10.78.0.1/24"};
  other_options.device_address = "10.78.0.2/24";
  DeviceTestBed second(other_options);
  ASSERT_TRUE(second.Start({"--mac", "02:78:00:00:00:01"})) << second.error();

  ToolEndpoint tool;
  ASSERT_EQ(tool.Enumerate(), 2);
  ASSERT_EQ(tool.ItemSummaries(), (std::vector<std::string>{"0 tvtool0 10.77.0.1", "1 tvother0 10.78.0.1"}));

  auto searches = [](EmulatorProcess& emulator) {
    int count = 0;
    for (const EmulatorLogEntry& e : emulator.Log()) count += e.cmd == CMD_SEARCH;
    return count;
  };
  for (int item : {1, 0, 1}) {
    tool.current_interface = item;
    NetPacket search{};
    SetPacketCmd(&search, CMD_SEARCH);
    ASSERT_EQ(tool.Send(&search), static_cast<ssize_t>(NET_PACKET_SIZE));
  }
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return searches(first.emulator()) == 1 && searches(second.emulator()) == 2; }, 30s));
  // Nothing more arrives late on either side: one more search on each, and the counts move by one.
  for (int item : {0, 1}) {
    tool.current_interface = item;
    NetPacket search{};
    SetPacketCmd(&search, CMD_SEARCH);
    ASSERT_EQ(tool.Send(&search), static_cast<ssize_t>(NET_PACKET_SIZE));
  }
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return searches(first.emulator()) >= 2 && searches(second.emulator()) >= 3; }, 30s));
  EXPECT_EQ(searches(first.emulator()), 2);
  EXPECT_EQ(searches(second.emulator()), 3);
  for (const EmulatorLogEntry& e : second.emulator().Log()) EXPECT_EQ(e.from, "10.78.0.1:60000");
}

}  // namespace
