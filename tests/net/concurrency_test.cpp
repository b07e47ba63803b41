// An owner's thread and the receiver thread both send on the interface socket, and the password
// buffer is read by both while one of them rewrites it.
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "net/endpoint.h"
#include "tests/support/netns_guard.h"
#include "tests/support/test_network.h"
#include "tests/support/tool_endpoint.h"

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
