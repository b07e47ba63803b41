// SPDX-License-Identifier: GPL-3.0-or-later
// Fixture of the emulator's net tests: the test bed (network and emulator) and the tool's side made
// of the real endpoint functions, with one request-and-reply helper.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "net/packet.h"
#include "tests/support/test_network.h"
#include "tests/support/tool_endpoint.h"

namespace emulator_testing {

using Bytes = std::vector<uint8_t>;

// Identity of device 0 under the emulator's defaults.
inline const uint8_t MAC0[6] = {0x02, 0x77, 0x00, 0x00, 0x00, 0x01};
inline const uint8_t TOKEN0[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf0};

// Device k adds k to device 0's MAC and token, each taken as one number.
struct DeviceAddress {
  explicit DeviceAddress(size_t k) {
    std::copy(MAC0, MAC0 + 6, mac);
    std::copy(TOKEN0, TOKEN0 + 6, token);
    Add(mac, k);
    Add(token, k);
  }
  static void Add(uint8_t (&bytes)[6], size_t k) {
    for (size_t i = 6; i-- > 0 && k != 0;) {
      const size_t sum = bytes[i] + (k & 0xFF);
      bytes[i] = static_cast<uint8_t>(sum);
      k = (k >> 8) + (sum >> 8);
    }
  }
  uint8_t mac[6];
  uint8_t token[6];
};

inline Bytes Payload(const NetPacket& packet) { return Bytes(packet.data, packet.data + NET_PAYLOAD_SIZE); }

class EmulatorTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& args, const std::string& tool_password) {
    ASSERT_TRUE(bed_.Start(args)) << bed_.error();
    ASSERT_EQ(tool_.Enumerate(), 1);
    tool_.SetPassword(tool_password);
  }

  // Sends a command to device 0 (or mac/token) and waits for the reply that answers it.
  bool Exchange(uint16_t cmd, uint16_t param, const Bytes& data, NetPacket* reply,
                std::chrono::milliseconds timeout = std::chrono::seconds(5), const uint8_t* mac = MAC0,
                const uint8_t* token = TOKEN0) {
    EXPECT_EQ(tool_.SendCommand(cmd, param, data.empty() ? nullptr : data.data(), mac, token),
              static_cast<ssize_t>(NET_PACKET_SIZE));
    return tool_.Receive(reply, timeout, [cmd, param](const NetPacket& p) {
      return (PacketCmd(p) & ~ERROR_FLAG) == (REPLY_FLAG | cmd) && PacketParam(p) == param;
    });
  }

  std::vector<NetPacket> SearchReplies(size_t expected) {
    NetPacket search{};
    SetPacketCmd(&search, CMD_SEARCH);
    EXPECT_EQ(tool_.Send(&search), static_cast<ssize_t>(NET_PACKET_SIZE));
    std::vector<NetPacket> replies;
    NetPacket reply;
    while (replies.size() < expected &&
           tool_.Receive(&reply, std::chrono::seconds(5),
                         [](const NetPacket& p) { return PacketCmd(p) == REPLY_SEARCH; })) {
      replies.push_back(reply);
    }
    return replies;
  }

  testsupport::EmulatedDeviceState State(int device = 0) { return bed_.emulator().ReadState(device); }

  testsupport::DeviceTestBed bed_;
  testsupport::ToolEndpoint tool_;
};

}  // namespace emulator_testing
