// SPDX-License-Identifier: GPL-3.0-or-later
// What the receiver thread does with each kind of datagram, fed by a peer on the devices' side of the
// test network: lengths, flags, sealing, whose reply it is and which command it answers; and which
// socket it reads, as the interface in use changes or the interfaces are listed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/seal.h"
#include "tests/support/engine_harness.h"

namespace {

using testsupport::EngineHarness;
using testsupport::kPatienceMs;
using testsupport::PeerMarks;
using testsupport::TestNetwork;
using testsupport::TestNetworkOptions;

const faults::Mac kTargetMac{0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
const faults::Token kTargetToken{9, 8, 7, 6, 5, 4};
const faults::Mac kMarkMac{0x02, 0x10, 0x20, 0x30, 0x40, 0xFF};
const std::uint8_t kMarkIp[4] = {10, 0, 0, 255};

struct Want {
  EngineEventKind kind;
  CommandOutcome outcome = CommandOutcome::ACCEPTED;  // COMMAND_DONE
};

enum class Ask { NOTHING, REBOOT, READ, URI, NEW_PASSWORD };

struct Datagram {
  const char* name;
  Ask ask;  // the command sent to the target just before; NOTHING: whatever is in flight stays
  std::uint16_t cmd;
  std::uint16_t param;
  std::uint8_t mac_last;  // last MAC byte; 0x50 with kTargetToken is the target
  bool other_token;
  const char* seal_with;  // null: sent as built
  size_t length;
  std::vector<Want> events;
};

DeviceRequest Request(Ask ask) {
  switch (ask) {
    case Ask::READ:
      return DeviceRequest::ReadConfig();
    case Ask::URI:
      return DeviceRequest::WriteUri("/u");
    case Ask::NEW_PASSWORD:
      return DeviceRequest::WritePassword("new");
    default:
      return DeviceRequest::Reboot();
  }
}

// The datagram as bytes: header, a payload pattern, and for a search reply an alias and the address
// 10.0.0.<mac_last>.
std::vector<std::uint8_t> Build(const Datagram& d) {
  std::vector<std::uint8_t> bytes(std::max(d.length, NET_PACKET_SIZE), 0);
  NetPacket* packet = reinterpret_cast<NetPacket*>(bytes.data());
  for (size_t i = 0; i < NET_PAYLOAD_SIZE; ++i) packet->data[i] = static_cast<std::uint8_t>(i ^ d.mac_last);
  std::memcpy(packet->dev_mac, kTargetMac.data(), NET_MAC_SIZE);
  packet->dev_mac[5] = d.mac_last;
  std::memcpy(packet->dev_token, kTargetToken.data(), NET_TOKEN_SIZE);
  if (d.other_token) packet->dev_token[0] ^= 0xFF;
  SetPacketCmd(packet, d.cmd);
  SetPacketParam(packet, d.param);
  if (d.cmd == REPLY_SEARCH) {
    std::memset(bytes.data() + SEARCH_ALIAS_OFFSET, 0, SEARCH_ALIAS_SIZE);
    std::memcpy(bytes.data() + SEARCH_ALIAS_OFFSET, "dev", 3);
    const std::uint8_t ip[4] = {10, 0, 0, d.mac_last};
    std::memcpy(bytes.data() + SEARCH_IP_OFFSET, ip, 4);
  }
  if (d.seal_with != nullptr) {
    PasswordBuffer key;
    key.Store(d.seal_with, std::strlen(d.seal_with));
    SealPacket(packet, &key);
  }
  bytes.resize(d.length);
  return bytes;
}

TEST(ReceiverTest, EachKindOfDatagramEndsWhereItBelongs) {
  // The session's password is empty until one is set: replies sealed with "" open.
  using K = EngineEventKind;
  using O = CommandOutcome;
  const std::vector<Datagram> datagrams = {
      {"search reply", Ask::NOTHING, 0x84, 0, 0x01, false, nullptr, 288, {{K::DEVICE_CHANGED}}},
      {"longer search reply: its first 288 bytes", Ask::NOTHING, 0x84, 0, 0x02, false, nullptr, 300,
       {{K::DEVICE_CHANGED}}},
      {"287 bytes", Ask::REBOOT, 0x84, 0, 0x03, false, nullptr, 287, {}},
      {"request, not a reply", Ask::REBOOT, 0x03, 0, 0x50, false, "", 288, {}},
      {"refused search is no search reply", Ask::REBOOT, 0xC4, 0, 0x05, false, nullptr, 288, {}},
      {"refusal from another device", Ask::REBOOT, 0xC3, 0, 0x51, false, nullptr, 288, {}},
      {"refusal from the target", Ask::REBOOT, 0xC3, 0, 0x50, false, nullptr, 288, {{K::COMMAND_DONE, O::REFUSED}}},
      {"opened reply from the target", Ask::REBOOT, 0x83, 0, 0x50, false, "", 288, {{K::COMMAND_DONE, O::ACCEPTED}}},
      {"a second answer answers nothing", Ask::NOTHING, 0x83, 0, 0x50, false, "", 288, {}},
      {"the answer to another control command", Ask::REBOOT, 0x83, 0xA5, 0x50, false, "", 288, {}},
      {"the answer to another command", Ask::REBOOT, 0x81, 0, 0x50, false, "", 288, {}},
      {"a code with a high byte", Ask::REBOOT, 0x0183, 0, 0x50, false, "", 288, {}},
      {"target's MAC with another token", Ask::REBOOT, 0x83, 0, 0x50, true, "", 288, {}},
      {"reply that does not open", Ask::REBOOT, 0x83, 0, 0x50, false, "other", 288, {{K::COMMAND_DONE, O::BAD_REPLY}}},
      {"another device's reply that does not open", Ask::REBOOT, 0x83, 0, 0x51, false, "other", 288, {}},
      {"another device's password acknowledgement", Ask::NEW_PASSWORD, 0x85, 0x10, 0x51, false, "new", 288, {}},
      {"password acknowledgement under the new password", Ask::NEW_PASSWORD, 0x85, 0x10, 0x50, false, "new", 288,
       {{K::COMMAND_DONE, O::PASSWORD_CHANGED}}},
      {"password acknowledgement under the current password", Ask::NEW_PASSWORD, 0x85, 0x10, 0x50, false, "", 288,
       {{K::COMMAND_DONE, O::ACCEPTED}}},
      {"password acknowledgement under neither", Ask::NEW_PASSWORD, 0x85, 0x10, 0x50, false, "forged", 288,
       {{K::COMMAND_DONE, O::BAD_REPLY}}},
      {"unopened password acknowledgement with no password write asked", Ask::URI, 0x85, 0x10, 0x50, false, "new",
       288, {}},
      {"block acknowledgement outside a transfer", Ask::URI, 0x85, 40, 0x50, false, "", 288, {}},
      {"the URI's acknowledgement", Ask::URI, 0x85, 0x12, 0x50, false, "", 288, {{K::COMMAND_DONE, O::ACCEPTED}}},
      {"refused read from the target", Ask::READ, 0xC2, 0x11, 0x50, false, nullptr, 288,
       {{K::COMMAND_DONE, O::REFUSED}}},
      {"another device's configuration", Ask::READ, 0x82, 0x11, 0x51, false, "", 288, {}},
      {"the target's configuration", Ask::READ, 0x82, 0x11, 0x50, false, "", 288,
       {{K::COMMAND_DONE, O::CONFIG_RECEIVED}}},
      {"the target's configuration, longer", Ask::READ, 0x82, 0x11, 0x50, false, "", 400,
       {{K::COMMAND_DONE, O::CONFIG_RECEIVED}}},
  };

  TestNetwork network;
  ASSERT_TRUE(network.Up()) << network.error();
  faults::DeviceSidePeer peer(network.options().device_namespace, network.ToolAddress());
  ASSERT_TRUE(peer.ok());
  EngineHarness h;
  ASSERT_TRUE(h.engine.Start());
  PeerMarks marks(h, peer, kMarkMac, kTargetToken, kMarkIp);

  // The target: a device that answered a search.
  const std::uint8_t target_ip[4] = {10, 0, 0, 0x50};
  ASSERT_TRUE(peer.Send(faults::SearchReply(kTargetMac, kTargetToken, target_ip, "target")));
  ASSERT_TRUE(marks.Pass());
  const int target = h.DeviceIndex(faults::MacText(kTargetMac));
  ASSERT_GE(target, 0);

  for (const Datagram& d : datagrams) {
    SCOPED_TRACE(d.name);
    if (d.ask != Ask::NOTHING) {
      ASSERT_TRUE(h.Send(target, Request(d.ask)));
    }
    const std::vector<std::uint8_t> bytes = Build(d);
    const size_t from = h.events.size();
    ASSERT_TRUE(peer.Send(bytes.data(), bytes.size()));
    ASSERT_TRUE(marks.Pass());
    const std::vector<EngineEvent> got(h.events.begin() + static_cast<long>(from),
                                       h.events.begin() + static_cast<long>(marks.last_mark_event()));
    ASSERT_EQ(got.size(), d.events.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].kind, d.events[i].kind);
      if (got[i].kind == EngineEventKind::DEVICE_CHANGED) {
        EXPECT_TRUE(got[i].added);
        faults::Mac mac = kTargetMac;
        mac[5] = d.mac_last;
        EXPECT_EQ(h.event_devices[from + i].mac, faults::MacText(mac));
        continue;
      }
      EXPECT_EQ(got[i].outcome, d.events[i].outcome);
      EXPECT_EQ(got[i].command, Request(d.ask).command);
      EXPECT_EQ(faults::MacText(faults::Mac{got[i].mac[0], got[i].mac[1], got[i].mac[2], got[i].mac[3],
                                            got[i].mac[4], got[i].mac[5]}),
                faults::MacText(kTargetMac));
      if (got[i].outcome == CommandOutcome::CONFIG_RECEIVED) {
        for (size_t b = 0; b < CONFIG_BLOCK_SIZE; ++b) {
          ASSERT_EQ(got[i].config[b], static_cast<std::uint8_t>(b ^ d.mac_last)) << "opened payload, byte " << b;
        }
      }
    }
  }
  // Only the two search replies added records, besides the target and the mark.
  EXPECT_EQ(h.engine.device_count(), 4);
  EXPECT_EQ(h.engine.device(h.DeviceIndex("02:10:20:30:40:01")).ip, "10.0.0.1");
  EXPECT_EQ(h.engine.device(h.DeviceIndex("02:10:20:30:40:02")).ip, "10.0.0.2");
  EXPECT_EQ(h.engine.device(h.DeviceIndex("02:10:20:30:40:02")).alias, "dev");
}

// Lets the devices' side reach every tool address of the test network, not only its own subnet's.
bool RouteToEveryToolAddress(const TestNetwork& network) {
  std::string output;
  return testsupport::RunProgram({"ip", "-n", network.options().device_namespace, "route", "add", "10.77.0.0/16",
                                  "dev", network.options().device_interface},
                                 &output) == 0;
}

// Marks of a peer that sends to one tool address, for the tests that move between addresses.
struct AddressPeer {
  AddressPeer(EngineHarness& h, const TestNetwork& network, size_t address, std::uint8_t mark_last)
      : peer(network.options().device_namespace, network.ToolAddress(address)),
        marks(h, peer, faults::Mac{0x02, 0x44, 0, 0, 0, mark_last}, kTargetToken, kMarkIp) {}
  // Sends a search reply of a device that lives only in this test.
  bool SendDevice(std::uint8_t last) {
    const std::uint8_t ip[4] = {10, 0, 0, last};
    return peer.Send(faults::SearchReply(faults::Mac{0x02, 0x33, 0, 0, 0, last}, kTargetToken, ip, "waiting"));
  }
  faults::DeviceSidePeer peer;
  PeerMarks marks;
};

std::string WaitingMac(std::uint8_t last) { return faults::MacText(faults::Mac{0x02, 0x33, 0, 0, 0, last}); }

// Datagrams to an address whose item is not in use wait in its socket; choosing the item reads them
// at the next receive, and the item left stops being read.
TEST(ReceiverTest, ChoosingAnInterfaceItemTakesEffectAtTheNextReceive) {
  TestNetworkOptions options;
  options.tool_addresses = {"10.77.0.1/24", "10.77.5.1/24"};
  testsupport::DeviceTestBed bed(options);
  ASSERT_TRUE(bed.Start({})) << bed.error();
  ASSERT_TRUE(RouteToEveryToolAddress(bed.network()));
  EngineHarness h;
  ASSERT_TRUE(h.engine.Start());
  ASSERT_EQ(h.engine.Interfaces()->items.size(), 2u);
  ASSERT_EQ(h.engine.current_interface(), 0);
  AddressPeer first(h, bed.network(), 0, 0xA0);
  AddressPeer second(h, bed.network(), 1, 0xA1);

  ASSERT_TRUE(second.SendDevice(1));
  ASSERT_TRUE(first.marks.Pass());
  EXPECT_EQ(h.answers.count(WaitingMac(1)), 0u) << "read from an item not in use";

  ASSERT_TRUE(h.engine.SelectInterface(1));
  EXPECT_EQ(h.engine.current_interface(), 1);
  ASSERT_TRUE(h.WaitFor([&] { return h.answers.count(WaitingMac(1)) > 0; }, kPatienceMs));
  ASSERT_TRUE(first.SendDevice(2));
  ASSERT_TRUE(second.marks.Pass());
  EXPECT_EQ(h.answers.count(WaitingMac(2)), 0u) << "the item left is still read";

  // Searches leave from the address in use; the devices' broadcast answers come in whatever it is.
  ASSERT_TRUE(h.SearchSeen(bed.emulator()));
  EXPECT_EQ(testsupport::LogOf(bed.emulator(), CMD_SEARCH).back().from, "10.77.5.1:" + std::to_string(HOST_PORT));
  ASSERT_TRUE(h.Settle(bed.emulator()));
  EXPECT_GE(h.DeviceIndex(testsupport::DefaultMac(0)), 0);

  // Items without a socket are refused and change nothing.
  for (int index : {2, -1, MAX_INTERFACES}) {
    EXPECT_FALSE(h.engine.SelectInterface(index)) << index;
    EXPECT_EQ(h.engine.current_interface(), 1);
  }
}

bool DeleteToolAddress(const TestNetwork& network, const std::string& cidr) {
  std::string output;
  return testsupport::RunProgram({"ip", "addr", "del", cidr, "dev", network.options().tool_interface}, &output) == 0;
}

// Listing the interfaces again keeps the item in use by its name and address and keeps the sockets of
// items that stay, with what waits in them.
TEST(ReceiverTest, RefreshedInterfacesKeepTheItemInUseAndTheSocketsThatStay) {
  TestNetworkOptions options;
  options.tool_addresses = {"10.77.0.1/24", "10.77.5.1/24", "10.77.6.1/24"};
  TestNetwork network(options);
  ASSERT_TRUE(network.Up()) << network.error();
  ASSERT_TRUE(RouteToEveryToolAddress(network));
  EngineHarness h;
  ASSERT_TRUE(h.engine.Start());
  ASSERT_EQ(h.engine.Interfaces()->items.size(), 3u);
  AddressPeer to5(h, network, 1, 0xA5);
  AddressPeer to6(h, network, 2, 0xA6);
  ASSERT_TRUE(h.engine.SelectInterface(2));

  // Waits in the socket of 10.77.5.1, which is not in use.
  ASSERT_TRUE(to5.SendDevice(5));
  ASSERT_TRUE(to6.marks.Pass());
  EXPECT_EQ(h.answers.count(WaitingMac(5)), 0u);

  EXPECT_FALSE(h.engine.RefreshInterfaces()) << "nothing changed";
  ASSERT_TRUE(DeleteToolAddress(network, "10.77.0.1/24"));
  EXPECT_TRUE(h.engine.RefreshInterfaces());
  {
    const auto set = h.engine.Interfaces();
    ASSERT_EQ(set->items.size(), 2u);
    ASSERT_EQ(h.engine.current_interface(), 1) << "kept by name and address, not by position or name";
    EXPECT_EQ(set->items[1].address, "10.77.6.1");
  }
  // The receiver reads the new set's socket of the item in use.
  ASSERT_TRUE(to6.marks.Pass());
  EXPECT_EQ(h.answers.count(WaitingMac(5)), 0u);

  // The socket of 10.77.5.1 stayed, and what waited in it arrives once its item is chosen.
  ASSERT_TRUE(h.engine.SelectInterface(0));
  ASSERT_TRUE(h.WaitFor([&] { return h.answers.count(WaitingMac(5)) > 0; }, kPatienceMs));

  // The address in use goes: the first item of the same interface takes over.
  ASSERT_TRUE(DeleteToolAddress(network, "10.77.5.1/24"));
  EXPECT_TRUE(h.engine.RefreshInterfaces());
  {
    const auto set = h.engine.Interfaces();
    ASSERT_EQ(set->items.size(), 1u);
    EXPECT_EQ(set->items[0].address, "10.77.6.1");
  }
  EXPECT_EQ(h.engine.current_interface(), 0);
  ASSERT_TRUE(to6.marks.Pass());
}

}  // namespace
