// SPDX-License-Identifier: GPL-3.0-or-later
// The device emulator on the test network, driven through the real endpoint functions.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "net/seal.h"
#include "tests/support/netns_guard.h"
#include "tests/tools/emulator/emulator_fixture.h"
#include "tests/support/read_file.h"

namespace {

using namespace std::chrono_literals;
using emulator_testing::Bytes;
using emulator_testing::EmulatorTest;
using emulator_testing::MAC0;
using emulator_testing::Payload;
using emulator_testing::TOKEN0;
using testsupport::EmulatedDeviceState;
using testsupport::EmulatorLogEntry;

// "前台" in GB18030.
const Bytes FRONT_DESK = {0xC7, 0xB0, 0xCC, 0xA8};

// Byte i is seed + 7 * i modulo 256: seed 3 gives 3, 10, 17 and so on up to 255 at i = 36, then
// wraps to 6. Two different seeds differ at each offset, so a payload stored in the wrong block,
// shifted or cut short does not compare equal by luck.
Bytes Pattern(uint8_t seed) {
  Bytes bytes(NET_PAYLOAD_SIZE);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Pads the text with zeros to a whole payload, the form in which the state directory returns it.
// The text must not be longer than NET_PAYLOAD_SIZE, since the copy takes its full length without
// a check.
Bytes Text(const std::string& text) {
  Bytes bytes(NET_PAYLOAD_SIZE, 0);
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

// Declared here because tests above the definitions use them.
std::string SearchAlias(const NetPacket& reply);
std::string SearchIp(const NetPacket& reply);

TEST_F(EmulatorTest, SearchRepliesCarryEachDevicesIdentity) {
  Start({"--devices", "2", "--alias", "前台", "--firmware-version", "2.7", "--uid", "0102030405060708090a0b0c",
         "--set", "1:ip=192.168.9.9"},
        "");
  std::vector<NetPacket> replies = SearchReplies(2);
  ASSERT_EQ(replies.size(), 2u);
  // The replies may arrive in either order. Device 0's MAC ends in 01, so after the swap the index
  // in replies is also the device number that the loop relies on.
  if (replies[0].dev_mac[5] != 1) std::swap(replies[0], replies[1]);
  for (uint8_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const NetPacket& reply = replies[k];
    const auto* bytes = reinterpret_cast<const uint8_t*>(&reply);
    const uint8_t mac[6] = {0x02, 0x77, 0, 0, 0, static_cast<uint8_t>(1 + k)};
    const uint8_t token[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, static_cast<uint8_t>(0xf0 + k)};
    const uint8_t uid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, static_cast<uint8_t>(12 + k)};
    EXPECT_EQ(0, std::memcmp(reply.dev_mac, mac, 6));
    EXPECT_EQ(0, std::memcmp(reply.dev_token, token, 6));
    EXPECT_EQ(0, std::memcmp(bytes + SEARCH_UID_OFFSET, uid, 12));
    // Device 0 answers with the plain alias and device 1 with "-1" appended. The zero pushed at
    // the end is compared too, which shows that the alias stops there and that nothing of a longer
    // one follows.
    Bytes alias = FRONT_DESK;
    if (k == 1) alias.insert(alias.end(), {'-', '1'});
    alias.push_back(0);
    EXPECT_EQ(Bytes(bytes + SEARCH_ALIAS_OFFSET, bytes + SEARCH_ALIAS_OFFSET + alias.size()), alias);
    EXPECT_EQ(bytes[SEARCH_VERSION_OFFSET], 1) << "2.7 as the tool shows it: the first byte plus one";
    EXPECT_EQ(bytes[SEARCH_VERSION_OFFSET + 1], 7);
  }
  const auto* first = reinterpret_cast<const uint8_t*>(&replies[0]);
  const auto* second = reinterpret_cast<const uint8_t*>(&replies[1]);
  EXPECT_EQ(Bytes(first + SEARCH_IP_OFFSET, first + SEARCH_IP_OFFSET + 4), (Bytes{10, 77, 0, 2}));
  EXPECT_EQ(Bytes(second + SEARCH_IP_OFFSET, second + SEARCH_IP_OFFSET + 4), (Bytes{192, 168, 9, 9}));
}

TEST_F(EmulatorTest, SearchWithAnotherProductIdIsNotAnswered) {
  Start({}, "");
  NetPacket search{};
  SetPacketCmd(&search, CMD_SEARCH);
  tool_.product_id[0] = 'X';
  ASSERT_EQ(tool_.Send(&search), static_cast<ssize_t>(NET_PACKET_SIZE));
  EmulatorLogEntry entry;
  // The log is awaited first, so that the silence checked below is known to follow a search the
  // emulator has already handled. Without this, a slow emulator would pass for one that does not
  // answer.
  ASSERT_TRUE(bed_.emulator().WaitForLog([](const EmulatorLogEntry& e) { return e.cmd == CMD_SEARCH; }, 5s, &entry));
  EXPECT_EQ(entry.outcome, "wrong-product");
  NetPacket reply;
  EXPECT_FALSE(tool_.Receive(&reply, 300ms));
}

TEST_F(EmulatorTest, AnswersEachCommandSealedAndKeepsWhatItWasGiven) {
  Start({"--password", "pw-42"}, "pw-42");
  Bytes config = Pattern(3);
  // Copies eight bytes, the last of them zero. Without that zero the alias would run on into the
  // pattern bytes behind it, and the search at the end could not return plain "NEWNAME".
  std::memcpy(config.data(), "NEWNAME\0", 8);  // alias, zero-terminated
  config[22] = 10, config[23] = 77, config[24] = 0, config[25] = 50;  // device IP

  struct Case {
    const char* name;
    uint16_t cmd;
    uint16_t param;
    Bytes data;
    Bytes expected_payload;  // empty: not compared
  };
  // The order counts: the read expects the block that the write before it has just stored. The two
  // flash writes expect their own payload echoed. Block 1407 is the highest of the 1408 blocks, so
  // it tests the upper edge of the range.
  const Case cases[] = {
      {"write config", CMD_WRITE_CONFIG, 0, config, {}},
      {"read config", CMD_READ_CONFIG, PARAM_READ_CONFIG, {}, config},
      {"reboot", CMD_CONTROL, PARAM_REBOOT, {}, {}},
      {"erase", CMD_CONTROL, PARAM_ERASE_FIRMWARE, {}, {}},
      {"uri", CMD_WRITE_BLOCK, BLOCK_URI, Text("http://10.77.0.2/api"), {}},
      {"directory block", CMD_WRITE_BLOCK, 31, Pattern(31), Pattern(31)},
      {"last block", CMD_WRITE_BLOCK, 1407, Pattern(99), Pattern(99)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetPacket reply;
    ASSERT_TRUE(Exchange(c.cmd, c.param, c.data, &reply));
    EXPECT_EQ(PacketCmd(reply), REPLY_FLAG | c.cmd);
    EXPECT_EQ(0, std::memcmp(reply.dev_mac, MAC0, 6));
    EXPECT_EQ(0, std::memcmp(reply.dev_token, TOKEN0, 6));
    // A result of 0 shows that the reply was sealed with the tool's password. The payload is
    // looked at only after that, while the command, MAC and token above are readable in the packet
    // as received.
    ASSERT_EQ(OpenPacket(&reply, &tool_.password), 0);
    if (!c.expected_payload.empty()) {
      EXPECT_EQ(Payload(reply), c.expected_payload);
    }
  }

  EmulatedDeviceState state = State();
  ASSERT_TRUE(state.found);
  EXPECT_EQ(state.config, config);
  EXPECT_EQ(state.uri, Text("http://10.77.0.2/api"));
  EXPECT_EQ(state.FlashBlock(31), Pattern(31));
  EXPECT_EQ(state.FlashBlock(1407), Pattern(99));
  // Block 32 follows the one just written and was never sent, so it must still hold zeros: a write
  // touches its own 256 bytes and does not spill into the next block.
  EXPECT_EQ(state.FlashBlock(32), Bytes(256, 0));
  // Each command was sent once, so a count of 2 would mean that the device acted twice on one
  // datagram.
  EXPECT_EQ(state.Counter("reboots"), 1);
  EXPECT_EQ(state.Counter("erases"), 1);

  // The device took over the alias and address it was given.
  std::vector<NetPacket> replies = SearchReplies(1);
  ASSERT_EQ(replies.size(), 1u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&replies[0]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + SEARCH_ALIAS_OFFSET)), "NEWNAME");
  EXPECT_EQ(Bytes(bytes + SEARCH_IP_OFFSET, bytes + SEARCH_IP_OFFSET + 4), (Bytes{10, 77, 0, 50}));

  // Searches are left out because they travel unsealed, so there is no tag to check and verified
  // does not become 1 for them.
  for (const EmulatorLogEntry& e : bed_.emulator().Log()) {
    if (e.cmd != CMD_SEARCH) {
      EXPECT_EQ(e.verified, 1) << e.line;
    }
  }
}

TEST_F(EmulatorTest, WrongPasswordIsRefusedAndChangesNothing) {
  Start({"--password", "right"}, "wrong");
  struct Case {
    uint16_t cmd;
    uint16_t param;
  };
  // Covers a write and a read of the configuration, a control command and two block writes, one of
  // which would replace the password itself. Both the command and its parameter must come back in
  // each refusal.
  for (Case c : {Case{CMD_WRITE_CONFIG, 0}, Case{CMD_READ_CONFIG, PARAM_READ_CONFIG},
                 Case{CMD_CONTROL, PARAM_REBOOT}, Case{CMD_WRITE_BLOCK, BLOCK_PASSWORD},
                 Case{CMD_WRITE_BLOCK, 40}}) {
    SCOPED_TRACE(c.cmd * 1000 + c.param);
    NetPacket reply;
    // Exchange ignores the error flag when it matches a reply, so a refusal also makes it return
    // true. The check of the whole command word below is what tells a refusal from an
    // acknowledgement.
    ASSERT_TRUE(Exchange(c.cmd, c.param, Pattern(1), &reply));
    EXPECT_EQ(PacketCmd(reply), REPLY_FLAG | ERROR_FLAG | c.cmd);
    EXPECT_EQ(PacketParam(reply), c.param);
    EXPECT_EQ(0, std::memcmp(reply.dev_mac, MAC0, 6));
  }
  // No search is sent in this test, so each line in the log belongs to a command whose tag was
  // checked and failed, and the loop needs no filter.
  for (const EmulatorLogEntry& e : bed_.emulator().Log()) {
    EXPECT_EQ(e.verified, 0) << e.line;
    EXPECT_EQ(e.outcome, "bad-tag") << e.line;
  }
  EmulatedDeviceState state = State();
  // The password write carried Pattern(1) as its data. Finding "right" unchanged shows that the
  // tag is checked before the device acts on the block.
  EXPECT_EQ(state.password, Bytes({'r', 'i', 'g', 'h', 't'}));
  EXPECT_EQ(state.FlashBlock(40), Bytes(256, 0));
  EXPECT_EQ(state.Counter("reboots"), 0);
}

TEST_F(EmulatorTest, PasswordChangeIsAcknowledgedUnderTheNewPassword) {
  Start({"--password", "old"}, "old");
  const Bytes new_password = {0xD0, 0xC2, 0xC3, 0xDC, '9'};  // "新密9" in GB18030
  Bytes block(NET_PAYLOAD_SIZE, 0);
  std::copy(new_password.begin(), new_password.end(), block.begin());

  NetPacket ack;
  ASSERT_TRUE(Exchange(CMD_WRITE_BLOCK, BLOCK_PASSWORD, block, &ack));
  EXPECT_EQ(PacketCmd(ack), REPLY_WRITE_BLOCK);
  EXPECT_EQ(PacketParam(ack), BLOCK_PASSWORD);
  // OpenPacket works on the packet it is given, so the attempt that must fail gets a copy. The
  // untouched ack can then be opened with the new password.
  NetPacket copy = ack;
  EXPECT_EQ(OpenPacket(&copy, &tool_.password), -1);  // the old password cannot open it
  PasswordBuffer fresh;
  fresh.Store(new_password.data(), new_password.size());
  EXPECT_EQ(OpenPacket(&ack, &fresh), 0);
  EXPECT_EQ(State().password, new_password);

  // The tool still seals with the old password here, and the device now refuses it. Only after
  // Store has switched the tool's buffer does the same command succeed, so the change took effect
  // at once and the old password no longer works.
  NetPacket reply;
  ASSERT_TRUE(Exchange(CMD_READ_CONFIG, PARAM_READ_CONFIG, {}, &reply));
  EXPECT_EQ(PacketCmd(reply), REPLY_FLAG | ERROR_FLAG | CMD_READ_CONFIG);
  tool_.password.Store(new_password.data(), new_password.size());
  ASSERT_TRUE(Exchange(CMD_READ_CONFIG, PARAM_READ_CONFIG, {}, &reply));
  EXPECT_EQ(PacketCmd(reply), REPLY_READ_CONFIG);
  EXPECT_EQ(OpenPacket(&reply, &tool_.password), 0);
}

TEST_F(EmulatorTest, CommandsForAnotherDeviceOrTokenGetNoAnswer) {
  Start({}, "");
  const uint8_t other_mac[6] = {0x02, 0x77, 0, 0, 0, 0x09};
  const uint8_t other_token[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xff};
  NetPacket reply;
  // Each call has one half of the address right and the other wrong, which shows that MAC and
  // token must both match before a device acts or answers.
  EXPECT_FALSE(Exchange(CMD_CONTROL, PARAM_REBOOT, {}, &reply, 300ms, other_mac, TOKEN0));
  EXPECT_FALSE(Exchange(CMD_CONTROL, PARAM_REBOOT, {}, &reply, 300ms, MAC0, other_token));
  std::vector<EmulatorLogEntry> log = bed_.emulator().Log();
  // Two log lines prove that both commands reached the emulator, so the missing replies are a
  // decision of the device and not lost datagrams.
  ASSERT_EQ(log.size(), 2u);
  for (const EmulatorLogEntry& e : log) EXPECT_EQ(e.outcome, "not-addressed") << e.line;
  EXPECT_EQ(State().Counter("reboots"), 0);
}

TEST_F(EmulatorTest, UnknownParametersAreRefused) {
  Start({}, "");
  NetPacket reply;
  ASSERT_TRUE(Exchange(CMD_CONTROL, 0x07, {}, &reply));
  EXPECT_EQ(PacketCmd(reply), REPLY_FLAG | ERROR_FLAG | CMD_CONTROL);
  // Valid flash blocks end at 1407, so 1408 is the first number past the range. It is answered
  // with the error flag set, unlike a command for another device, which gets no answer at all.
  ASSERT_TRUE(Exchange(CMD_WRITE_BLOCK, 1408, Pattern(0), &reply));
  EXPECT_EQ(PacketCmd(reply), REPLY_FLAG | ERROR_FLAG | CMD_WRITE_BLOCK);
}

// Broadcast replies reach the any-address socket; unicast ones the socket of the interface.
TEST_F(EmulatorTest, ReplyAddressingFollowsTheOption) {
  for (const char* mode : {"broadcast", "unicast"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(bed_.Start({"--reply", mode})) << bed_.error();
    // The emulator is started anew for each mode, but the tool's sockets from the first round stay
    // open and are used again. Enumerating is needed only while the table is empty.
    if (tool_.items().empty()) {
      ASSERT_EQ(tool_.Enumerate(), 1);
    }
    NetPacket reply;
    ASSERT_EQ(tool_.SendCommand(CMD_CONTROL, PARAM_REBOOT, nullptr, MAC0, TOKEN0),
              static_cast<ssize_t>(NET_PACKET_SIZE));
    bool from_any = false;
    // With an empty accept function the first datagram of full size is taken, whichever socket it
    // came through, and from_any reports which one that was.
    ASSERT_TRUE(tool_.Receive(&reply, 5s, {}, &from_any));
    EXPECT_EQ(from_any, std::string(mode) == "broadcast");
    // The emulator must be stopped before the next round starts another with a different mode.
    // Status 0 means that it ended cleanly on SIGTERM.
    EXPECT_EQ(bed_.emulator().Stop(), 0);
  }
}

TEST_F(EmulatorTest, LossAndDuplicationOptions) {
  struct Case {
    std::vector<std::string> args;
    int replies;         // replies the tool gets
    int reboots;         // what the device did
    const char* outcome;
  };
  // The replies column counts what reaches the tool and the reboots column what the device did,
  // because the two can differ. With --reply-loss 1 the device reboots once but the tool gets
  // nothing. With --loss 1 the command itself is dropped, so both are 0 and the outcome is "lost".
  // With --duplicate 1 one reboot gives two replies.
  const Case cases[] = {
      {{"--duplicate", "1"}, 2, 1, "reboot"},
      {{"--reply-loss", "1"}, 0, 1, "reboot"},
      {{"--loss", "1"}, 0, 0, "lost"},
      {{"--set", "0:mute=3"}, 0, 1, "reboot"},
      {{"--delay", "200"}, 1, 1, "reboot"},
  };
  // The network and the tool's sockets are set up once for the whole table, and only the emulator
  // is restarted for each case. That is why the network and the emulator are driven separately
  // here instead of through the bed's Start.
  ASSERT_TRUE(bed_.network().Up()) << bed_.network().error();
  ASSERT_EQ(tool_.Enumerate(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ASSERT_TRUE(bed_.emulator().Start(c.args)) << bed_.emulator().error();
    ASSERT_EQ(tool_.SendCommand(CMD_CONTROL, PARAM_REBOOT, nullptr, MAC0, TOKEN0),
              static_cast<ssize_t>(NET_PACKET_SIZE));
    EmulatorLogEntry entry;
    ASSERT_TRUE(bed_.emulator().WaitForLog([](const EmulatorLogEntry& e) { return e.cmd == CMD_CONTROL; }, 5s, &entry));
    EXPECT_EQ(entry.outcome, c.outcome);
    // Counting ends after 600 ms without a datagram. That is well above the 200 ms of the --delay
    // case, so its late reply is still counted, as is the second copy in the --duplicate case.
    int received = 0;
    NetPacket reply;
    while (tool_.Receive(&reply, 600ms)) ++received;
    EXPECT_EQ(received, c.replies);
    EXPECT_EQ(bed_.emulator().ReadState(0).Counter("reboots"), c.reboots);
    EXPECT_EQ(bed_.emulator().Stop(), 0);
  }
}

TEST_F(EmulatorTest, SpreadAnswersEachSearchFromEveryDeviceInANewOrder) {
  Start({"--devices", "20", "--spread", "100"}, "");
  std::vector<std::vector<uint8_t>> orders;
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> order;
    // The last MAC byte identifies the device, running from 1 to 20 here, so the list records the
    // order in which the devices answered.
    for (const NetPacket& reply : SearchReplies(20)) order.push_back(reply.dev_mac[5]);
    ASSERT_EQ(order.size(), 20u) << round;
    std::vector<uint8_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    // Sorting puts equal values next to each other, so adjacent_find reaches the end only when the
    // twenty values are distinct. Together with the size check, this means each device answered
    // exactly once.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a device answered twice";
    orders.push_back(order);
  }
  // Without the spread every search is answered in device order; with it the order is drawn anew.
  std::vector<uint8_t> device_order = orders[0];
  std::sort(device_order.begin(), device_order.end());
  // Twenty devices can answer in 20!, about 2.4e18, different orders. With an even draw, hitting
  // the device order or the same order twice by chance is practically impossible, so these two
  // checks do not make the test flaky.
  EXPECT_NE(orders[0], device_order);
  EXPECT_NE(orders[0], orders[1]);
}

// A thousand devices in one emulator, as a test of a fleet needs them: each answers one search with
// an identity of its own (k added with carry), and a command reaches the last of them. The replies
// are spread over two seconds: a stock kernel caps the tool's receive buffer at about 330 replies,
// which then covers a reader held up for 660 ms.
TEST_F(EmulatorTest, AThousandDevicesEachAnswerOneSearch) {
  Start({"--devices", "1000", "--spread", "2000", "--password", "pw"}, "pw");
  const std::vector<NetPacket> replies = SearchReplies(1000);
  ASSERT_EQ(replies.size(), 1000u);
  // The count alone could hide a device that answered twice in place of one that did not answer. A
  // set of 1000 different MACs rules that out.
  std::set<Bytes> macs;
  for (const NetPacket& reply : replies) macs.insert(Bytes(reply.dev_mac, reply.dev_mac + 6));
  EXPECT_EQ(macs.size(), 1000u) << "a device answered twice";

  // 300 is 0x012C, so this index carries into the next byte. The MAC's last bytes 00 01 become 01
  // 2D. In the token F0 + 2C gives 11C, so 1C stays and a further 1 is carried: E5 F0 becomes E7
  // 1C.
  const emulator_testing::DeviceAddress device300(300);
  const auto reply300 = std::find_if(replies.begin(), replies.end(), [&](const NetPacket& p) {
    return std::memcmp(p.dev_mac, device300.mac, 6) == 0;
  });
  ASSERT_NE(reply300, replies.end());
  EXPECT_EQ(Bytes(device300.mac, device300.mac + 6), (Bytes{0x02, 0x77, 0, 0, 0x01, 0x2d}));
  EXPECT_EQ(Bytes(reply300->dev_token, reply300->dev_token + 6), Bytes(device300.token, device300.token + 6));
  // The address counts up as one number as well: 2 + 300 = 302 = 1 * 256 + 46, which gives
  // 10.77.1.46.
  EXPECT_EQ(SearchIp(*reply300), "10.77.1.46");
  EXPECT_EQ(SearchAlias(*reply300), "\xb6\xc1\xbf\xa8\xc6\xf7-300");  // 读卡器-300 in GB18030

  const emulator_testing::DeviceAddress last(999);
  NetPacket reply;
  ASSERT_TRUE(Exchange(CMD_READ_CONFIG, PARAM_READ_CONFIG, {}, &reply, 5s, last.mac, last.token));
  EXPECT_EQ(PacketCmd(reply), REPLY_READ_CONFIG);
  ASSERT_EQ(OpenPacket(&reply, &tool_.password), 0);
  // Bytes 22 to 25 of the configuration hold the device address. 2 + 999 = 1001 = 3 * 256 + 233,
  // so the third part becomes 3 and the fourth 233.
  EXPECT_EQ(Bytes(reply.data + 22, reply.data + 26), (Bytes{10, 77, 3, 233})) << "10.77.0.2 + 999";
  EmulatorLogEntry entry;
  ASSERT_TRUE(
      bed_.emulator().WaitForLog([](const EmulatorLogEntry& e) { return e.cmd == CMD_READ_CONFIG; }, 5s, &entry));
  EXPECT_EQ(entry.device, 999);
  EXPECT_EQ(entry.outcome, "config-read");
}

TEST_F(EmulatorTest, RefuseAndBadEchoBehaviours) {
  Start({"--devices", "2", "--set", "0:refuse=5", "--set", "1:bad-echo=1"}, "");
  NetPacket reply;
  ASSERT_TRUE(Exchange(CMD_WRITE_BLOCK, 32, Pattern(5), &reply));
  EXPECT_EQ(PacketCmd(reply), REPLY_FLAG | ERROR_FLAG | CMD_WRITE_BLOCK);
  // Device 0 refused the write, so the block must not have been stored either.
  EXPECT_EQ(State().FlashBlock(32), Bytes(256, 0));

  const uint8_t mac1[6] = {0x02, 0x77, 0, 0, 0, 0x02};
  const uint8_t token1[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf1};
  ASSERT_TRUE(Exchange(CMD_WRITE_BLOCK, 32, Pattern(5), &reply, 5s, mac1, token1));
  // Device 1's reply carries no error flag and opens with the right password. Nothing but
  // comparing the echoed payload with the one sent reveals the bad echo.
  EXPECT_EQ(PacketCmd(reply), REPLY_WRITE_BLOCK);
  ASSERT_EQ(OpenPacket(&reply, &tool_.password), 0);
  Bytes echoed = Payload(reply);
  EXPECT_NE(echoed, Pattern(5));
  int differing = 0;
  for (size_t i = 0; i < echoed.size(); ++i) differing += echoed[i] != Pattern(5)[i];
  EXPECT_EQ(differing, 1);
  // The flash holds the data exactly as sent, so the altered byte exists in the reply alone.
  EXPECT_EQ(bed_.emulator().ReadState(1).FlashBlock(32), Pattern(5));
}

// Read-back tests need a device that keeps something other than what it was sent: device k
// alters the fields named for it, and only those.
TEST_F(EmulatorTest, StoreWrongKeepsTheNamedFieldsAltered) {
  Bytes written(NET_PAYLOAD_SIZE, 0);
  std::memcpy(written.data(), "READER-A", 8);
  // Placed at offset 21, these bytes are the mode (21), address (22 to 25), mask (26 to 29),
  // gateway (30 to 33), port (34 and 35, low byte first, so 80, 0), target address (36 to 39) and
  // target port (40 and 41). The offsets in the table below follow from this layout.
  const Bytes rest = {1, 10, 77, 0, 2, 255, 255, 255, 0, 10, 77, 0, 1, 80, 0, 10, 77, 0, 1, 0xFF, 0xFF};
  std::copy(rest.begin(), rest.end(), written.begin() + 21);  // mode, ip, mask, gateway, ports
  Bytes full_alias = written;  // ten two-byte characters fill all 20 alias bytes
  for (size_t i = 0; i < 20; i += 2) full_alias[i] = 0xB6, full_alias[i + 1] = 0xC1;

  struct Case {
    const char* fields;
    Bytes written;
    std::vector<std::pair<size_t, Bytes>> stored;  // offset and bytes that differ from written
  };
  // A numeric field is stored one higher than written: address byte 2 becomes 3, port 80 becomes
  // 81, and target port 0xFFFF wraps to 0. An alias gets a "~" in front. For the full one that
  // leaves 19 bytes, enough for nine two-byte characters in bytes 1 to 18, and byte 19 becomes
  // zero.
  const Case cases[] = {
      {"alias", written, {{0, {'~', 'R', 'E', 'A', 'D', 'E', 'R', '-', 'A'}}}},
      {"ip", written, {{25, {3}}}},
      {"port", written, {{34, {81, 0}}}},
      {"mask", written, {{29, {1}}}},
      {"gateway", written, {{33, {2}}}},
      {"mode", written, {{21, {2}}}},
      {"target-ip", written, {{39, {2}}}},
      {"target-port", written, {{40, {0, 0}}}},
      // The character that no longer fits is dropped whole.
      {"alias", full_alias, {{0, {'~'}}, {1, Bytes(full_alias.begin(), full_alias.begin() + 18)}, {19, {0}}}},
      {"ip,port", written, {{25, {3}}, {34, {81, 0}}}},
  };
  // Each case gets a device of its own, so case k is played by device k and no alteration can
  // carry over into another case.
  std::vector<std::string> args = {"--devices", std::to_string(std::size(cases))};
  for (size_t k = 0; k < std::size(cases); ++k) {
    args.insert(args.end(), {"--set", std::to_string(k) + ":store-wrong=" + cases[k].fields});
  }
  Start(args, "");

  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(std::to_string(k) + " " + c.fields);
    const emulator_testing::DeviceAddress device(k);
    NetPacket reply;
    ASSERT_TRUE(Exchange(CMD_WRITE_CONFIG, 0, c.written, &reply, 5s, device.mac, device.token));
    // The write is acknowledged like a good one, so the tool can notice the difference only by
    // reading the configuration back.
    EXPECT_EQ(PacketCmd(reply), REPLY_FLAG | CMD_WRITE_CONFIG);
    ASSERT_TRUE(Exchange(CMD_READ_CONFIG, PARAM_READ_CONFIG, {}, &reply, 5s, device.mac, device.token));
    ASSERT_EQ(OpenPacket(&reply, &tool_.password), 0);
    // The altered bytes are laid over a copy of what was written and the whole payload is
    // compared, so a change to a field that was not named fails the test too.
    Bytes expected = c.written;
    for (const auto& [offset, bytes] : c.stored) std::copy(bytes.begin(), bytes.end(), expected.begin() + offset);
    EXPECT_EQ(Payload(reply), expected);
  }
}

// A device going down or coming back, as its log line tells it.
struct DeviceEvent {
  long seq = -1;
  std::string event;  // "down" or "up"
  long device = -1;
  std::string ip;
  long ms = -1;  // down: for_ms; up: down_ms
};

// Searches the line as plain text and does not parse JSON. The key must be followed by a colon and
// the opening quote without spaces, and the value ends at the next quote, so it suits values
// without escaped quotes. With key "event", a line holding "event":"down" gives down. A missing
// key gives an empty string.
std::string TextField(const std::string& line, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  size_t at = line.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  return line.substr(at, line.find('"', at) - at);
}

// The quote before the key keeps "ms" from matching inside "for_ms". strtol stops at the first
// character that is not part of the number, so "for_ms":300, gives 300. A missing key gives -1,
// which cannot be confused with a real duration.
long NumberField(const std::string& line, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  size_t at = line.find(needle);
  return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + needle.size(), nullptr, 10);
}

// Keeps the lines that carry an event, in log order. The duration has a different name in each
// kind of line: for_ms is the planned time of a "down", down_ms the time that passed before an
// "up". An event of another kind is kept as well, with ms at -1 if its line has no down_ms.
std::vector<DeviceEvent> DeviceEvents(const std::vector<EmulatorLogEntry>& log) {
  std::vector<DeviceEvent> events;
  for (const EmulatorLogEntry& entry : log) {
    const std::string event = TextField(entry.line, "event");
    if (event.empty()) continue;
    events.push_back({entry.seq, event, entry.device, TextField(entry.line, "ip"),
                      NumberField(entry.line, event == "down" ? "for_ms" : "down_ms")});
  }
  return events;
}

std::string SearchAlias(const NetPacket& reply) {
  // The bounded copy keeps the read inside the field even when the alias fills it and has no
  // terminator. Going through c_str() then cuts the text at the first zero, so the padding is not
  // part of the result.
  return std::string(reinterpret_cast<const char*>(&reply) + SEARCH_ALIAS_OFFSET, SEARCH_ALIAS_SIZE).c_str();
}

std::string SearchIp(const NetPacket& reply) {
  const auto* ip = reinterpret_cast<const uint8_t*>(&reply) + SEARCH_IP_OFFSET;
  std::string text;
  for (int i = 0; i < 4; ++i) text += (i > 0 ? "." : "") + std::to_string(ip[i]);
  return text;
}

// After acknowledging a reboot a device answers nothing, searches included, for --reboot-ms: long
// enough here that it cannot come back during the test.
TEST_F(EmulatorTest, ARebootingDeviceAnswersNothing) {
  Start({"--devices", "2", "--reboot-ms", "600000"}, "");
  NetPacket reply;
  ASSERT_TRUE(Exchange(CMD_CONTROL, PARAM_REBOOT, {}, &reply));
  EXPECT_EQ(PacketCmd(reply), REPLY_FLAG | CMD_CONTROL) << "the reboot itself is acknowledged";

  NetPacket search{};
  SetPacketCmd(&search, CMD_SEARCH);
  ASSERT_EQ(tool_.Send(&search), static_cast<ssize_t>(NET_PACKET_SIZE));
  EmulatorLogEntry entry;
  ASSERT_TRUE(bed_.emulator().WaitForLog([](const EmulatorLogEntry& e) { return e.cmd == CMD_SEARCH; }, 5s, &entry));
  // Two devices run but a single reply was sent: the search is logged once for the emulator as a
  // whole, and the device that is down does not count.
  EXPECT_EQ(entry.replies, 1) << entry.line;
  ASSERT_TRUE(tool_.Receive(&reply, 5s, [](const NetPacket& p) { return PacketCmd(p) == REPLY_SEARCH; }));
  EXPECT_EQ(reply.dev_mac[5], 2) << "only device 1 answers";

  EXPECT_FALSE(Exchange(CMD_READ_CONFIG, PARAM_READ_CONFIG, {}, &reply, 300ms));
  ASSERT_TRUE(
      bed_.emulator().WaitForLog([](const EmulatorLogEntry& e) { return e.cmd == CMD_READ_CONFIG; }, 5s, &entry));
  // The command still reaches the emulator and is matched to device 0. The outcome "down"
  // separates this silence from a lost datagram or a wrong address.
  EXPECT_EQ(entry.outcome, "down");
  EXPECT_EQ(entry.device, 0);
  EXPECT_EQ(entry.replies, 0);

  std::vector<DeviceEvent> events = DeviceEvents(bed_.emulator().Log());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "down");
  EXPECT_EQ(events[0].device, 0);
  EXPECT_EQ(events[0].ms, 600000);
  EXPECT_EQ(State().Counter("reboots"), 1);
}

// A device comes back with the alias and address of its configuration block, which holds at most
// 20 alias bytes where the command line may give 22; the log says when each went down and came back.
TEST_F(EmulatorTest, ARebootedDeviceComesBackWithItsStoredConfiguration) {
  Start({"--devices", "2", "--alias", "ABCDEFGHIJKLMNOPQRSTUV", "--reboot-ms", "300"}, "");
  std::vector<NetPacket> before = SearchReplies(2);
  ASSERT_EQ(before.size(), 2u);
  // At 22 bytes both devices answer with the bare alias, without the "-1" that a shorter alias
  // gets on device 1. They are told apart by MAC.
  for (const NetPacket& r : before) EXPECT_EQ(SearchAlias(r), "ABCDEFGHIJKLMNOPQRSTUV");

  Bytes config(NET_PAYLOAD_SIZE, 0);
  std::copy(FRONT_DESK.begin(), FRONT_DESK.end(), config.begin());
  const Bytes address = {10, 77, 0, 50};
  std::copy(address.begin(), address.end(), config.begin() + 22);
  NetPacket reply;
  // Only device 0 is given a new configuration. Device 1 reboots with the block it started with,
  // so the two show a written and an untouched configuration coming back.
  ASSERT_TRUE(Exchange(CMD_WRITE_CONFIG, 0, config, &reply));
  for (size_t k = 0; k < 2; ++k) {
    const emulator_testing::DeviceAddress device(k);
    ASSERT_TRUE(Exchange(CMD_CONTROL, PARAM_REBOOT, {}, &reply, 5s, device.mac, device.token));
  }
  // Both must be logged as up before the next search, because a device that is still down would
  // not answer it and the reply count would fall short.
  for (long k = 0; k < 2; ++k) {
    ASSERT_TRUE(bed_.emulator().WaitForLog(
        [k](const EmulatorLogEntry& e) { return e.device == k && TextField(e.line, "event") == "up"; }, 10s));
  }

  std::vector<NetPacket> after = SearchReplies(2);
  ASSERT_EQ(after.size(), 2u);
  if (after[0].dev_mac[5] != 1) std::swap(after[0], after[1]);
  EXPECT_EQ(SearchAlias(after[0]), std::string(FRONT_DESK.begin(), FRONT_DESK.end()));
  EXPECT_EQ(SearchIp(after[0]), "10.77.0.50");
  EXPECT_EQ(SearchAlias(after[1]), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(SearchIp(after[1]), "10.77.0.3");

  // Each device down, then up at the address it answers at; counted in log order, never fewer than
  // none down and none left down.
  const char* ips[] = {"10.77.0.50", "10.77.0.3"};
  int down = 0;
  std::vector<int> seen(2, 0);
  for (const DeviceEvent& e : DeviceEvents(bed_.emulator().Log())) {
    SCOPED_TRACE(e.seq);
    // Stops the test before the device number is used as an index into ips and seen, which have
    // two entries each.
    ASSERT_TRUE(e.device == 0 || e.device == 1);
    EXPECT_EQ(e.ip, ips[e.device]);
    if (e.event == "down") {
      // The comparison sees the count before it is raised: 0 for the "down" and 1 for the "up". A
      // device that comes up first, or goes down twice, therefore fails here, and a full cycle
      // leaves the count at 2.
      EXPECT_EQ(seen[e.device]++, 0);
      EXPECT_EQ(e.ms, 300);
      ++down;
    } else {
      EXPECT_EQ(seen[e.device]++, 1);
      // The time is measured, so it may exceed the 300 ms asked for but must not fall below it.
      EXPECT_GE(e.ms, 300);
      --down;
    }
    EXPECT_GE(down, 0);
  }
  EXPECT_EQ(down, 0);
  EXPECT_EQ(seen, std::vector<int>({2, 2}));
  EXPECT_EQ(State(1).Counter("reboots"), 1);
}

// The faults a rollout meets: a device that acts and then seems to refuse (a forged refusal), one
// whose reboot takes longer than the others', one that takes a new address only when it reboots.
TEST_F(EmulatorTest, AForgedRefusalALongerRebootAndAnAddressTakenAtTheReboot) {
  Start({"--devices", "3", "--reboot-ms", "200", "--set", "0:forged-refusal=1,3", "--set", "1:reboot-ms=400",
         "--set", "2:address-at-reboot=1"},
        "");
  // Looks device 2 up by its MAC, which ends in 3, and returns an empty string if it did not
  // answer. It waits for three replies, so it is called only while the three devices are up. With
  // one down, the search would run into its 5 s timeout.
  auto ip_of_two = [&] {
    for (const NetPacket& r : SearchReplies(3)) {
      if (r.dev_mac[5] == 3) return SearchIp(r);
    }
    return std::string();
  };
  Bytes config(NET_PAYLOAD_SIZE, 0);
  const Bytes address = {10, 77, 0, 61};
  std::copy(address.begin(), address.end(), config.begin() + 22);
  NetPacket reply;
  // Device 2 keeps answering at its old address until its reboot.
  const emulator_testing::DeviceAddress two(2);
  ASSERT_TRUE(Exchange(CMD_WRITE_CONFIG, 0, config, &reply, 5s, two.mac, two.token));
  EXPECT_EQ(PacketCmd(reply), REPLY_FLAG | CMD_WRITE_CONFIG);
  EXPECT_EQ(ip_of_two(), "10.77.0.4");
  // Device 0 stores what it was sent and reboots, but answers each with a plain refusal.
  config[25] = 60;
  ASSERT_TRUE(Exchange(CMD_WRITE_CONFIG, 0, config, &reply));
  EXPECT_EQ(PacketCmd(reply), REPLY_FLAG | ERROR_FLAG | CMD_WRITE_CONFIG);
  // The state directory shows the new address although the reply was a refusal. It also shows that
  // device 0, which lacks the address-at-reboot option, takes the address over at once.
  EXPECT_EQ(State(0).status.at("ip"), "10.77.0.60");
  ASSERT_TRUE(Exchange(CMD_CONTROL, PARAM_REBOOT, {}, &reply));
  EXPECT_EQ(PacketCmd(reply), REPLY_FLAG | ERROR_FLAG | CMD_CONTROL);
  EXPECT_EQ(State(0).Counter("reboots"), 1);

  const emulator_testing::DeviceAddress one(1);
  // Device 0 has already rebooted above. Each exchange waits for its reply before the next begins,
  // so the devices go down in the order 0, 1, 2, and the positions in the list of "down" events
  // below depend on that.
  for (const emulator_testing::DeviceAddress* device : {&one, &two}) {
    ASSERT_TRUE(Exchange(CMD_CONTROL, PARAM_REBOOT, {}, &reply, 5s, device->mac, device->token));
  }
  for (long k = 0; k < 3; ++k) {
    ASSERT_TRUE(bed_.emulator().WaitForLog([k](const EmulatorLogEntry& e) { return e.event == "up" && e.device == k; },
                                           10s));
  }
  std::vector<DeviceEvent> down;
  for (const DeviceEvent& e : DeviceEvents(bed_.emulator().Log())) {
    if (e.event == "down") down.push_back(e);
  }
  ASSERT_EQ(down.size(), 3u);
  EXPECT_EQ(down[0].ms, 200);
  EXPECT_EQ(down[1].ms, 400) << "device 1's own reboot time";
  EXPECT_EQ(down[2].ip, "10.77.0.61") << "where it will answer once back";
  EXPECT_EQ(ip_of_two(), "10.77.0.61");
}

// SIGHUP starts every device over from the options of --reset-from: the new identities and faults,
// every device up again and nothing of before left to send.
TEST_F(EmulatorTest, AResetStartsEveryDeviceOverAsItsOptionsSay) {
  // Replies 10 s late: those of before the reset are still waiting when it comes.
  Start({"--devices", "2", "--reboot-ms", "600000", "--delay", "10000"}, "");
  // Sent without waiting for the answer: with replies 10 s late, Exchange would give up after its
  // 5 s.
  ASSERT_EQ(tool_.SendCommand(CMD_CONTROL, PARAM_REBOOT, nullptr, MAC0, TOKEN0), static_cast<ssize_t>(NET_PACKET_SIZE));
  NetPacket search{};
  SetPacketCmd(&search, CMD_SEARCH);
  ASSERT_EQ(tool_.Send(&search), static_cast<ssize_t>(NET_PACKET_SIZE));
  // The search was sent after the reboot command, so once it is logged the reboot has been handled
  // too, and device 1's answer to the search is waiting to be sent.
  ASSERT_TRUE(bed_.emulator().WaitForLog([](const EmulatorLogEntry& e) { return e.cmd == CMD_SEARCH; }, 5s));
  ASSERT_EQ(State(0).Counter("reboots"), 1);
  // The options do not repeat --delay, so replies after the reset come without the 10 s wait. The
  // number of devices must stay the same, and the new MAC makes answers from after the reset
  // recognisable.
  ASSERT_TRUE(bed_.emulator().Reset({"--devices", "2", "--mac", "02:77:00:00:10:01", "--set", "1:mute=2"}))
      << bed_.emulator().error();
  NetPacket reply;
  EXPECT_FALSE(tool_.Receive(&reply, 600ms, [](const NetPacket& p) { return PacketCmd(p) == REPLY_SEARCH; }))
      << "a reply of before the reset left after it";
  const std::vector<NetPacket> replies = SearchReplies(2);
  ASSERT_EQ(replies.size(), 2u) << "device 0 is up again";
  // The fifth MAC byte is 0x10 under the new options and was 0 under the old ones, so a leftover
  // reply from before the reset would be noticed here as well.
  for (const NetPacket& r : replies) EXPECT_EQ(r.dev_mac[4], 0x10);
  EXPECT_EQ(State(0).Counter("reboots"), 0);
  EXPECT_EQ(State(0).status.at("mac"), "02:77:00:00:10:01");
  const uint8_t mac1[6] = {0x02, 0x77, 0, 0, 0x10, 0x02};
  const uint8_t token1[6] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf1};
  EXPECT_FALSE(Exchange(CMD_READ_CONFIG, PARAM_READ_CONFIG, {}, &reply, 600ms, mac1, token1)) << "muted";
  // One that would change where it listens, or how many devices it plays, is refused and changes nothing.
  EXPECT_FALSE(bed_.emulator().Reset({"--devices", "3"}));
  EXPECT_FALSE(bed_.emulator().Reset({"--devices", "2", "--port", "50001"}));
  // Two answers to a new search show that the emulator survived both refused resets with its two
  // devices and still listens on the port the tool uses.
  EXPECT_EQ(SearchReplies(2).size(), 2u);
}

using testsupport::ReadFile;

// The emulator may run as root with its state folder under /tmp: a link or a file planted among its
// state files must not make it write elsewhere, nor keep the planted file's mode.
TEST_F(EmulatorTest, StateFilesAreNeverWrittenThroughAPlantedLinkOrFile) {
  Start({"--password", "secret-pw"}, "secret-pw");
  const std::string state = bed_.emulator().state_dir();
  const std::string device0 = state + "/device0";
  const std::string victim = state + "-victim";
  // The unnamed stream is destroyed at the end of the statement, which writes the text out and
  // closes the file before the link to it is made.
  std::ofstream(victim) << "untouched";
  ASSERT_EQ(symlink(victim.c_str(), (device0 + "/password.bin.tmp").c_str()), 0);
  const int planted = open((device0 + "/config.bin.tmp").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(planted, 0);
  // The mode given to open is 0600 and is subject to the umask, which fchmod is not. The planted
  // file thus surely has 0666, and a state file that took over its mode would fail the check for
  // 0600 below.
  fchmod(planted, 0666);
  close(planted);

  // kill returning 0 says only that the signal was sent, not that the files have been rewritten,
  // so the test needs a sign from the emulator before it looks at them.
  ASSERT_EQ(kill(bed_.emulator().pid(), SIGUSR1), 0);
  // The signal is handled before the next datagram: once a search is answered, every file is rewritten.
  ASSERT_EQ(SearchReplies(1).size(), 1u);

  EXPECT_EQ(ReadFile(victim), "untouched");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link and report the regular file behind
  // it, and the check below could not tell the two apart.
  ASSERT_EQ(lstat((device0 + "/password.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits along with the
  // permissions, so an extra special bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(device0 + "/password.bin"), "secret-pw");
  ASSERT_EQ(lstat((device0 + "/config.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  unlink(victim.c_str());
}

}  // namespace
