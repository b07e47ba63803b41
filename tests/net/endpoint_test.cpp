// SPDX-License-Identifier: GPL-3.0-or-later
// Endpoints on real sockets, inside the private namespace of the test program: the interfaces,
// receiving, sending to a device, and threads that share the sockets.
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/seal.h"
#include "tests/support/netns_guard.h"
#include "tests/support/test_network.h"
#include "tests/support/tool_endpoint.h"

namespace {

using testsupport::RunProgram;
using testsupport::TestNetwork;
using testsupport::TestNetworkOptions;
using testsupport::ToolEndpoint;

sockaddr_in Address(const char* dotted, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &address.sin_addr);
  return address;
}

std::string BoundAddress(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  return std::string(dotted) + ":" + std::to_string(ntohs(address.sin_port));
}

int SocketOption(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(fd, SOL_SOCKET, option, &value, &length);
  return value;
}

// Plain UDP socket bound to address:port, for capturing and injecting datagrams.
int BoundSocket(const char* dotted, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = Address(dotted, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Readable(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, timeout_ms) == 1;
}

void SendTo(int fd, const char* dotted, uint16_t port, const std::string& bytes) {
  sockaddr_in to = Address(dotted, port);
  ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
}

int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// IPv4 addresses of an interface in the order the system lists them, from `ip`, not getifaddrs.
std::vector<std::string> SystemAddressOrder(const std::string& interface) {
  std::string output;
  RunProgram({"ip", "-4", "-o", "addr", "show", "dev", interface}, &output);
  std::vector<std::string> addresses;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t inet = line.find("inet ");
    if (inet == std::string::npos) continue;
    size_t start = inet + 5;
    addresses.push_back(line.substr(start, line.find('/', start) - start));
  }
  return addresses;
}

TEST(EnumerateInterfaces, LoopbackOnlyGivesOneAnyAddressItem) {
  ASSERT_TRUE(testsupport::InPrivateNetworkNamespace());
  ToolEndpoint tool;
  EXPECT_EQ(tool.Enumerate(), 1);
  EXPECT_EQ(tool.ItemSummaries(), std::vector<std::string>{"any"});
  ASSERT_GE(tool.interface_sockets[0], 0);
  EXPECT_EQ(BoundAddress(tool.interface_sockets[0]), "0.0.0.0:60000");
  EXPECT_EQ(SocketOption(tool.interface_sockets[0], SO_BROADCAST), 1);
  for (int i = 1; i < MAX_INTERFACES; ++i) EXPECT_EQ(tool.interface_sockets[i], -1) << i;
  ASSERT_GE(tool.any_socket, 0);
  EXPECT_EQ(BoundAddress(tool.any_socket), "0.0.0.0:60000");
  EXPECT_EQ(SocketOption(tool.any_socket, SO_BROADCAST), 0);
  // All replies land on this socket, many at once after a search: more room than a plain socket's.
  const int plain = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GT(SocketOption(tool.any_socket, SO_RCVBUF), SocketOption(plain, SO_RCVBUF));
  close(plain);
}

TEST(EnumerateInterfaces, TheAnyAddressItemSendsTheSearchWhenOnlyLoopbackExists) {
  ToolEndpoint tool;
  ASSERT_EQ(tool.Enumerate(), 1);
  // With loopback alone a limited broadcast has no route; this one makes it leave through lo
  // and come back to a listener of this namespace.
  ASSERT_TRUE(testsupport::RouteBroadcastToLoopback());
  int capture = BoundSocket("0.0.0.0", DEVICE_PORT);
  ASSERT_GE(capture, 0);

  NetPacket search{};
  std::memset(&search, 0xEE, 22);  // the sender must overwrite these
  SetPacketCmd(&search, CMD_SEARCH);
  ASSERT_EQ(tool.Send(&search), static_cast<ssize_t>(NET_PACKET_SIZE));

  ASSERT_TRUE(Readable(capture, 5000));
  uint8_t bytes[2048];
  sockaddr_in source{};
  socklen_t source_length = sizeof source;
  ssize_t n = recvfrom(capture, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&source), &source_length);
  ASSERT_EQ(n, static_cast<ssize_t>(NET_PACKET_SIZE));
  EXPECT_EQ(ntohs(source.sin_port), HOST_PORT);
  uint8_t expected[NET_PACKET_SIZE] = {};
  std::memcpy(expected, "TORVEXA_ID_READER", 17);
  expected[22] = 4;
  EXPECT_EQ(0, std::memcmp(bytes, expected, NET_PACKET_SIZE));
  close(capture);
}

TEST(EnumerateInterfaces, NamesTheInterfaceAndBindsItsAddress) {
  TestNetwork network;
  ASSERT_TRUE(network.Up()) << network.error();
  ToolEndpoint tool;
  ASSERT_EQ(tool.Enumerate(), 1);
  EXPECT_EQ(tool.ItemSummaries(), std::vector<std::string>{"0 tvtool0 10.77.0.1"});
  EXPECT_EQ(tool.items()[0].netmask.s_addr, htonl(0xFFFFFF00u));
  EXPECT_NE(tool.items()[0].ifindex, 0u);
  EXPECT_EQ(BoundAddress(tool.interface_sockets[0]), "10.77.0.1:60000");
  EXPECT_EQ(SocketOption(tool.interface_sockets[0], SO_BROADCAST), 1);
  EXPECT_EQ(BoundAddress(tool.any_socket), "0.0.0.0:60000");
}

TEST(EnumerateInterfaces, ListsSixteenOfTwentyAddressesSkippingDownAndLoopback) {
  // A down interface with an address, made before the tool's interface so that it would come
  // first in the system's list if it were taken.
  std::string output;
  ASSERT_EQ(RunProgram({"ip", "link", "add", "tvdown0", "type", "veth", "peer", "name", "tvdown1"}, &output), 0)
      << output;
  ASSERT_EQ(RunProgram({"ip", "addr", "add", "10.88.0.1/24", "dev", "tvdown0"}, &output), 0) << output;

  TestNetworkOptions options;
  options.tool_addresses.clear();
  for (int i = 0; i < 20; ++i) options.tool_addresses.push_back("10.77." + std::to_string(i) + ".1/24");
  TestNetwork network(options);
  ASSERT_TRUE(network.Up()) << network.error();
  std::vector<std::string> order = SystemAddressOrder("tvtool0");
  ASSERT_EQ(order.size(), 20u);

  ToolEndpoint tool;
  ASSERT_EQ(tool.Enumerate(), MAX_INTERFACES);
  ASSERT_EQ(tool.items().size(), static_cast<size_t>(MAX_INTERFACES));
  for (int i = 0; i < MAX_INTERFACES; ++i) {
    const std::string address = order[static_cast<size_t>(i)];
    EXPECT_EQ(tool.ItemSummaries()[static_cast<size_t>(i)], std::to_string(i) + " tvtool0 " + address);
    ASSERT_GE(tool.interface_sockets[i], 0);
    EXPECT_EQ(BoundAddress(tool.interface_sockets[i]), address + ":60000");
  }
  for (const InterfaceAddress& item : tool.items()) {
    EXPECT_EQ(item.name, "tvtool0");
    EXPECT_NE(item.address, "127.0.0.1");
  }
  RunProgram({"ip", "link", "del", "tvdown0"}, &output);
}

TEST(EnumerateInterfaces, ReenumeratingClosesThePreviousSockets) {
  TestNetwork network;
  ASSERT_TRUE(network.Up()) << network.error();
  ToolEndpoint tool;
  ASSERT_EQ(tool.Enumerate(), 1);
  const int after_first = OpenDescriptorCount();
  ASSERT_EQ(tool.Enumerate(), 1);
  EXPECT_EQ(OpenDescriptorCount(), after_first);
  EXPECT_EQ(BoundAddress(tool.any_socket), "0.0.0.0:60000");
}

// Entries the system list could hold, without creating interfaces for them.
TEST(EnumerateInterfaceList, TakesOnlyUpNonLoopbackIpv4Entries) {
  sockaddr_in v4 = Address("192.0.2.7", 0);  // not a local address: binding fails
  sockaddr_in v4_loop = Address("127.0.0.1", 0);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  char eth[] = "eth9";
  char lo[] = "lo";
  ifaddrs entries[5] = {};
  entries[0] = ifaddrs{&entries[1], eth, IFF_UP, reinterpret_cast<sockaddr*>(&v6), nullptr, {}, nullptr};
  entries[1] = ifaddrs{&entries[2], lo, IFF_UP | IFF_LOOPBACK, reinterpret_cast<sockaddr*>(&v4_loop), nullptr, {}, nullptr};
  entries[2] = ifaddrs{&entries[3], eth, 0, reinterpret_cast<sockaddr*>(&v4), nullptr, {}, nullptr};
  entries[3] = ifaddrs{&entries[4], eth, IFF_UP, nullptr, nullptr, {}, nullptr};
  entries[4] = ifaddrs{nullptr, nullptr, IFF_UP, reinterpret_cast<sockaddr*>(&v4), nullptr, {}, nullptr};

  int32_t sockets[MAX_INTERFACES];
  for (int32_t& fd : sockets) fd = -1;
  int32_t any = -1;
  std::vector<InterfaceAddress> items;
  int n = EnumerateInterfaceList(entries, sockets, &any, [&](const InterfaceAddress& item) { items.push_back(item); });
  // Only the last entry qualifies; it has no name, and a failed bind does not drop it.
  EXPECT_EQ(n, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].index, 0);
  EXPECT_EQ(items[0].name, "");
  EXPECT_EQ(items[0].address, "192.0.2.7");
  EXPECT_FALSE(items[0].any_address);
  EXPECT_GE(sockets[0], 0);
  EXPECT_EQ(SocketOption(sockets[0], SO_BROADCAST), 1);
  for (int32_t fd : sockets) {
    if (fd >= 0) close(fd);
  }
  if (any >= 0) close(any);
}

class ReceivePacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockaddr_in loopback = Address("127.0.0.1", 0);
    interface_socket_ = OpenHostSocket(&loopback);  // 127.0.0.1:60000
    any_socket_ = OpenHostSocket(nullptr);          // 0.0.0.0:60000
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(interface_socket_, 0);
    ASSERT_GE(any_socket_, 0);
    ASSERT_GE(sender_, 0);
  }
  void TearDown() override {
    close(interface_socket_);
    close(any_socket_);
    close(sender_);
  }
  std::string Receive(int interface_socket, int any_socket, int wake_fd = -1) {
    char buffer[64] = {};
    sockaddr_in source{};
    socklen_t length = sizeof source;
    ssize_t n = ReceivePacket(interface_socket, any_socket, buffer, sizeof buffer,
                              reinterpret_cast<sockaddr*>(&source), &length, wake_fd);
    if (n <= 0) return "<" + std::to_string(n) + ">";
    last_source_port_ = ntohs(source.sin_port);
    return std::string(buffer, static_cast<size_t>(n));
  }
  int interface_socket_ = -1;
  int any_socket_ = -1;
  int sender_ = -1;
  int last_source_port_ = -1;
};

TEST_F(ReceivePacketTest, AnyAddressSocketIsReadFirstAndTheOtherOnTheNextCall) {
  // 127.0.0.1 goes to the socket bound to it; 127.0.0.2 only matches the any-address socket.
  SendTo(sender_, "127.0.0.1", HOST_PORT, "to-interface");
  SendTo(sender_, "127.0.0.2", HOST_PORT, "to-any");
  ASSERT_TRUE(Readable(interface_socket_, 5000));
  ASSERT_TRUE(Readable(any_socket_, 5000));

  EXPECT_EQ(Receive(interface_socket_, any_socket_), "to-any");
  EXPECT_EQ(Receive(interface_socket_, any_socket_), "to-interface");
  sockaddr_in sender_address{};
  socklen_t length = sizeof sender_address;
  getsockname(sender_, reinterpret_cast<sockaddr*>(&sender_address), &length);
  EXPECT_EQ(last_source_port_, ntohs(sender_address.sin_port));
}

TEST_F(ReceivePacketTest, EachSocketAloneStillReceives) {
  SendTo(sender_, "127.0.0.1", HOST_PORT, "only-interface");
  EXPECT_EQ(Receive(interface_socket_, -1), "only-interface");
  SendTo(sender_, "127.0.0.2", HOST_PORT, "only-any");
  EXPECT_EQ(Receive(-1, any_socket_), "only-any");
}

TEST_F(ReceivePacketTest, NothingPendingReturnsZeroAfterTheWait) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Receive(interface_socket_, any_socket_), "<0>");
  const auto waited = std::chrono::steady_clock::now() - start;
  // It did wait rather than return at once; the upper bound is only a sanity limit.
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(ReceivePacketTest, NoSocketsReturnsZeroAtOnce) {
  EXPECT_EQ(Receive(-1, -1), "<0>");
}

TEST_F(ReceivePacketTest, WakeSignalEndsOneWaitAndIsConsumed) {
  const int wake = OpenWakeFd();
  ASSERT_GE(wake, 0);

  SignalWakeFd(wake);
  SignalWakeFd(wake);  // two signals before the wait still end only that one
  EXPECT_EQ(Receive(interface_socket_, any_socket_, wake), "<0>");
  // Left readable, the signal would end every later wait at once and the receiver would spin.
  pollfd pfd{wake, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Receive(interface_socket_, any_socket_, wake), "<0>");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

  // A datagram that is already waiting is not lost to the signal.
  SendTo(sender_, "127.0.0.2", HOST_PORT, "beside-wake");
  ASSERT_TRUE(Readable(any_socket_, 5000));
  SignalWakeFd(wake);
  EXPECT_EQ(Receive(interface_socket_, any_socket_, wake), "beside-wake");
  EXPECT_EQ(poll(&pfd, 1, 0), 0);

  // No sockets: nothing to wait for, the signal is left for the next wait.
  SignalWakeFd(wake);
  EXPECT_EQ(Receive(-1, -1, wake), "<0>");
  EXPECT_EQ(poll(&pfd, 1, 0), 1);
  close(wake);
}

TEST_F(ReceivePacketTest, LongerDatagramIsCutToTheCapacity) {
  SendTo(sender_, "127.0.0.2", HOST_PORT, std::string(100, 'x'));
  EXPECT_EQ(Receive(interface_socket_, any_socket_), std::string(64, 'x'));
}

}  // namespace

// What SendToDevice puts on the wire, checked by the emulator on the other end of the test
// network, and the choice of the sending interface.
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

// An owner's thread and the receiver thread both send on the interface socket, and the password
// buffer is read by both while one of them rewrites it.
namespace {

using namespace std::chrono_literals;
using testsupport::EmulatorLogEntry;

const uint8_t MAC0[6] = {0x02, 0x77, 0x00, 0x00, 0x00, 0x01};
const uint8_t TOKEN0[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf0};

TEST(EndpointConcurrency, TwoSendersAndAReceiverShareTheSockets) {
  testsupport::DeviceTestBed bed;
  ASSERT_TRUE(bed.Start({"--password", "same"})) << bed.error();
  testsupport::ToolEndpoint tool;
  ASSERT_EQ(tool.Enumerate(), 1);
  tool.SetPassword("same");

  constexpr int PER_THREAD = 40;
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::atomic<int> replies{0};
  std::thread receiver([&] {
    uint8_t buffer[2048];
    while (!stop.load()) {
      if (ReceivePacket(tool.interface_sockets[0], tool.any_socket, buffer, sizeof buffer, nullptr,
                        nullptr) >= static_cast<ssize_t>(NET_PACKET_SIZE)) {
        ++replies;
      }
    }
  });
  auto sender = [&](uint16_t first_block) {
    for (int i = 0; i < PER_THREAD; ++i) {
      NetPacket packet;
      uint8_t data[NET_PAYLOAD_SIZE];
      std::memset(data, i, sizeof data);
      BuildWriteBlock(&packet, static_cast<uint16_t>(first_block + i), data);
      SetPacketTarget(&packet, MAC0, TOKEN0);
      if (SendToDevice(tool.interface_sockets, 0, tool.product_id, &tool.password, &packet) ==
          static_cast<ssize_t>(NET_PACKET_SIZE)) {
        ++sent;
      }
      // The password is reloaded with the same text, as each new operation does.
      tool.SetPassword("same");
    }
  };
  std::thread gui(sender, 100);
  std::thread worker(sender, 200);
  gui.join();
  worker.join();
  ASSERT_EQ(sent.load(), 2 * PER_THREAD);

  // Every datagram arrived whole and verified: interleaved sends never mixed two packets.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return bed.emulator().Log().size() >= 2u * PER_THREAD; }, 10s));
  for (const EmulatorLogEntry& e : bed.emulator().Log()) {
    EXPECT_EQ(e.verified, 1) << e.line;
    EXPECT_EQ(e.outcome, "block-written") << e.line;
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return replies.load() == 2 * PER_THREAD; }, 10s));
  stop = true;
  receiver.join();
  EXPECT_EQ(replies.load(), 2 * PER_THREAD);
}

}  // namespace
