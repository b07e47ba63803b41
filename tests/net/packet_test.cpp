// SPDX-License-Identifier: GPL-3.0-or-later
// Datagram layout, command builders and the classification of received datagrams.
#include "net/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Views the packet as wire bytes, so the tests can check absolute offsets instead of trusting the
// field names.
const uint8_t* Raw(const NetPacket& packet) { return reinterpret_cast<const uint8_t*>(&packet); }

// The 17 characters and 5 zeros fill packet bytes 0..21, right up to the command at byte 22.
const uint8_t kProductId[PRODUCT_ID_SIZE] = {'T', 'O', 'R', 'V', 'E', 'X', 'A', '_', 'I', 'D', '_',
                                             'R', 'E', 'A', 'D', 'E', 'R', 0,   0,   0,   0,   0};

// The product id is longer than the 16 bytes in front of the device address, so its last letter,
// 'R', lands at byte 16, where other commands carry the address.
TEST(NetPacket, SearchRequestIsProductIdThenCommandFourThenZeros) {
  NetPacket packet;
  std::memset(&packet, 0xAA, sizeof(packet));  // stale content must not survive
  BuildSearchRequest(&packet, kProductId);

  std::vector<uint8_t> expected(NET_PACKET_SIZE, 0);
  std::memcpy(expected.data(), "TORVEXA_ID_READE", 16);
  expected[16] = 'R';
  expected[22] = 0x04;
  EXPECT_EQ(std::vector<uint8_t>(Raw(packet), Raw(packet) + NET_PACKET_SIZE), expected);
  EXPECT_EQ(PacketCmd(packet), CMD_SEARCH);
}

TEST(NetPacket, U16FieldsAreLittleEndianOnTheWire) {
  NetPacket packet{};
  SetPacketCmd(&packet, 0x1234);
  // 1407 is 0x057F, so byte 24 holds 0x7F and byte 25 holds 0x05; a value below 256 would not show
  // a swapped order.
  SetPacketParam(&packet, 1407);
  EXPECT_EQ(Raw(packet)[22], 0x34);
  EXPECT_EQ(Raw(packet)[23], 0x12);
  EXPECT_EQ(Raw(packet)[24], 0x7F);
  EXPECT_EQ(Raw(packet)[25], 0x05);
  EXPECT_EQ(PacketCmd(packet), 0x1234);
  EXPECT_EQ(PacketParam(packet), 1407);
}

// One signature for all builders lets captureless lambdas sit in a table; those without a payload
// ignore the second argument.
struct BuilderCase {
  const char* name;
  void (*build)(NetPacket* packet, const uint8_t* payload);
  uint16_t cmd;
  uint16_t param;
  bool carries_payload;
};

// Reboot and erase share command 3 and differ only in the parameter. Block 1407 needs both
// parameter bytes, while 31 fits in the low one.
const BuilderCase kBuilders[] = {
    {"read config", [](NetPacket* p, const uint8_t*) { BuildReadConfig(p); }, 2, 0x11, false},
    {"write config", [](NetPacket* p, const uint8_t* d) { BuildWriteConfig(p, d); }, 1, 0, true},
    {"reboot", [](NetPacket* p, const uint8_t*) { BuildReboot(p); }, 3, 0x00, false},
    {"erase firmware", [](NetPacket* p, const uint8_t*) { BuildEraseFirmware(p); }, 3, 0xA5, false},
    {"image block", [](NetPacket* p, const uint8_t* d) { BuildWriteBlock(p, 1407, d); }, 5, 1407, true},
    {"directory block", [](NetPacket* p, const uint8_t* d) { BuildWriteBlock(p, 31, d); }, 5, 31, true},
};

// Every command starts all zero, so nothing of a previous packet leaks into the next one; the
// device is filled in afterwards.
TEST(NetPacket, BuildersSetCodesPayloadAndTarget) {
  uint8_t payload[NET_PAYLOAD_SIZE];
  // Since 7 is odd, the 256 values are all different, so a shifted or truncated copy cannot match.
  for (size_t i = 0; i < sizeof(payload); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  const uint8_t mac[NET_MAC_SIZE] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  const uint8_t token[NET_TOKEN_SIZE] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5};

  for (const BuilderCase& c : kBuilders) {
    SCOPED_TRACE(c.name);
    NetPacket packet;
    std::memset(&packet, 0xAA, sizeof(packet));
    c.build(&packet, payload);
    // The target has to follow the build, which clears the whole packet and would wipe an address
    // or token set earlier.
    SetPacketTarget(&packet, mac, token);

    // The expected image is written by offset, without the packet helpers, so an error in them
    // cannot hide on both sides. Bytes 0..15 stay zero here.
    std::vector<uint8_t> expected(NET_PACKET_SIZE, 0);
    std::memcpy(&expected[16], mac, 6);
    expected[22] = static_cast<uint8_t>(c.cmd);
    expected[23] = static_cast<uint8_t>(c.cmd >> 8);
    expected[24] = static_cast<uint8_t>(c.param);
    expected[25] = static_cast<uint8_t>(c.param >> 8);
    std::memcpy(&expected[26], token, 6);
    if (c.carries_payload) std::memcpy(&expected[32], payload, NET_PAYLOAD_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(Raw(packet), Raw(packet) + NET_PACKET_SIZE), expected);
  }
}

// The return value is the number of bytes kept: 300 characters are cut to 255, which leaves the
// last payload byte for the terminating zero.
TEST(NetPacket, TextBlockKeepsAtMost255BytesAndEndsInZero) {
  const std::string long_text(300, 'x');
  NetPacket packet;
  std::memset(&packet, 0xAA, sizeof(packet));
  EXPECT_EQ(BuildTextBlock(&packet, BLOCK_URI, long_text.data(), long_text.size()), 255u);
  EXPECT_EQ(PacketCmd(packet), CMD_WRITE_BLOCK);
  EXPECT_EQ(PacketParam(packet), BLOCK_URI);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data), 255), long_text.substr(0, 255));
  EXPECT_EQ(packet.data[255], 0);

  const std::string password = "密码123";  // any bytes: the caller already converted it
  // The packet still holds the 255 'x' bytes from above, so the zero check below also proves that
  // a shorter text leaves no old tail.
  EXPECT_EQ(BuildTextBlock(&packet, BLOCK_PASSWORD, password.data(), password.size()),
            password.size());
  EXPECT_EQ(PacketParam(packet), BLOCK_PASSWORD);
  EXPECT_EQ(std::memcmp(packet.data, password.data(), password.size()), 0);
  for (size_t i = password.size(); i < NET_PAYLOAD_SIZE; ++i) ASSERT_EQ(packet.data[i], 0) << i;
}

// length is what the classifier is told, and cmd is stored little-endian at bytes 22 and 23.
struct ClassifyCase {
  const char* name;
  size_t length;
  uint16_t cmd;
  DatagramKind expected;
};

// Bit 0x80 marks a reply and 0x40 a refusal, so 0xC4 is command 4 with both. The search reply is
// matched on all 16 bits: 0x0184 has the low byte 0x84 but counts as a sealed reply. 0x8000 lacks
// bit 0x80 and is ignored.
const ClassifyCase kClassifyCases[] = {
    {"287 bytes", 287, 0x84, DatagramKind::IGNORED},
    {"nothing", 0, 0x84, DatagramKind::IGNORED},
    {"288 bytes search reply", 288, 0x84, DatagramKind::SEARCH_REPLY},
    {"300 bytes accepted", 300, 0x84, DatagramKind::SEARCH_REPLY},
    {"request echoed, no reply flag", 288, 0x04, DatagramKind::IGNORED},
    {"block write without reply flag", 288, 0x05, DatagramKind::IGNORED},
    {"refused search is no search reply", 288, 0xC4, DatagramKind::REFUSAL},
    {"config reply", 288, 0x82, DatagramKind::SEALED_REPLY},
    {"refused read", 288, 0xC2, DatagramKind::REFUSAL},
    {"write config reply", 288, 0x81, DatagramKind::SEALED_REPLY},
    {"block acknowledgement", 288, 0x85, DatagramKind::SEALED_REPLY},
    {"refused block", 288, 0xC5, DatagramKind::REFUSAL},
    {"high byte set: not 0x84", 288, 0x0184, DatagramKind::SEALED_REPLY},
    {"high byte set: not 0x85", 288, 0x0185, DatagramKind::SEALED_REPLY},
    {"high byte only", 288, 0x8000, DatagramKind::IGNORED},
};

TEST(ClassifyDatagram, FollowsLengthAndFlags) {
  for (const ClassifyCase& c : kClassifyCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> datagram(c.length + 1, 0);  // one spare byte: the length must decide
    // The zero-length case has a one-byte buffer with no room for a command, so the store is
    // skipped. The 287-byte case does get a valid search reply command, leaving length as the sole
    // reason to ignore it.
    if (datagram.size() >= 24) StoreLe16(&datagram[22], c.cmd);
    EXPECT_EQ(ClassifyDatagram(datagram.data(), c.length), c.expected);
  }
  // The length is a full packet here, so the null pointer alone must lead to IGNORED.
  EXPECT_EQ(ClassifyDatagram(nullptr, 288), DatagramKind::IGNORED);
}

}  // namespace
