// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile input on the tool's port, sent from the devices' side of the test network: impostor replies
// with every combination of the reply and error flags, replies before any command, garbage of every
// length, and aliases that are not text. The engine reports what its rules let through and nothing
// else, and a real device still turns up and takes commands afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/seal.h"
#include "tests/support/engine_harness.h"

namespace {

using faults::Mac;
using faults::Token;
using testsupport::DefaultMac;
using testsupport::kPatienceMs;

const Mac kFakeMac{0x02, 0x55, 0x00, 0x00, 0x00, 0x0F};
const Token kFakeToken{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const std::uint8_t kFakeIp[4] = {10, 77, 0, 9};
constexpr const char* kPassword = "secret";

// The engine with a real emulated device and an impostor "F" that exists only as the search replies
// this test sends; F's replies double as the marks that prove everything sent before was handled.
class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bed.Start({"--password", kPassword})) << bed.error();
    peer = std::make_unique<faults::DeviceSidePeer>(bed.network().options().device_namespace,
                                                    bed.network().ToolAddress());
    ASSERT_TRUE(peer->ok());
    marks = std::make_unique<testsupport::PeerMarks>(h, *peer, kFakeMac, kFakeToken, kFakeIp);
    ASSERT_TRUE(h.engine.Start());
    ASSERT_TRUE(h.WaitForDevices(1, kPatienceMs));
  }

  // F in the table and the target of a command that nobody answers.
  void TargetFake(const DeviceRequest& request = DeviceRequest::Reboot()) {
    ASSERT_TRUE(marks->Pass());
    h.SetPassword(kPassword);
    ASSERT_TRUE(h.Send(h.DeviceIndex(faults::MacText(kFakeMac)), request));
  }

  // Sends bytes, then a mark; *outcomes gets the events before the mark other than device-table ones.
  // False when the mark did not come back: the engine no longer handles datagrams.
  bool SendAndMark(const void* bytes, size_t length, std::vector<EngineEvent>* outcomes) {
    const size_t from = h.events.size();
    if (!peer->Send(bytes, length) || !marks->Pass()) return false;
    outcomes->clear();
    for (size_t i = from; i < marks->last_mark_event(); ++i) {
      if (h.events[i].kind != EngineEventKind::DEVICE_CHANGED) outcomes->push_back(h.events[i]);
    }
    return true;
  }

  // After the abuse: the table fills again from real search replies and the real device takes a command.
  void RealDeviceStillWorks() {
    h.engine.ClearDevices();
    ASSERT_TRUE(h.Settle(bed.emulator()));
    ASSERT_EQ(h.engine.device_count(), 1);
    EXPECT_EQ(DeviceMacText(h.engine.device(0)), DefaultMac(0));
    EXPECT_EQ(h.engine.device(0).alias, "读卡器");
    EXPECT_EQ(h.engine.device(0).ip, "10.77.0.2");
    h.SetPassword(kPassword);
    const int reboots = bed.emulator().ReadState(0).Counter("reboots");
    const size_t from = h.events.size();
    ASSERT_TRUE(h.Send(0, DeviceRequest::Reboot()));
    ASSERT_TRUE(h.Settle(bed.emulator()));
    const std::vector<EngineEvent> got = h.OutcomesSince(from);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, EngineEventKind::COMMAND_DONE);
    EXPECT_EQ(got[0].outcome, CommandOutcome::ACCEPTED);
    EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), reboots + 1);
  }

  testsupport::DeviceTestBed bed;
  testsupport::EngineHarness h;
  std::unique_ptr<faults::DeviceSidePeer> peer;
  std::unique_ptr<testsupport::PeerMarks> marks;
};

// What the rules make of a reply to the command in flight: nothing when it is no reply, not from the
// target or not the answer to that command (its code, and for control commands and text blocks its
// parameter); from the target a refusal for both flags, a reply that opens (with the block for a
// configuration), and a bad reply for one that opens under no password the session holds.
std::vector<CommandOutcome> Ruled(std::uint16_t cmd, std::uint16_t param, DeviceCommand asked, bool from_target,
                                  bool sealed) {
  if ((cmd & REPLY_FLAG) == 0 || !from_target) return {};
  const std::uint16_t code = static_cast<std::uint16_t>(cmd & ~(REPLY_FLAG | ERROR_FLAG));
  switch (asked) {
    case DeviceCommand::REBOOT:
      if (code != CMD_CONTROL || param != PARAM_REBOOT) return {};
      break;
    case DeviceCommand::READ_CONFIG:
      if (code != CMD_READ_CONFIG) return {};
      break;
    case DeviceCommand::WRITE_PASSWORD:
      if (code != CMD_WRITE_BLOCK || param != BLOCK_PASSWORD) return {};
      break;
    default:
      return {};
  }
  if ((cmd & ERROR_FLAG) != 0) return {CommandOutcome::REFUSED};
  if (!sealed) return {CommandOutcome::BAD_REPLY};
  return {asked == DeviceCommand::READ_CONFIG ? CommandOutcome::CONFIG_RECEIVED : CommandOutcome::ACCEPTED};
}

TEST_F(HostileInputTest, EveryFlagCombinationFromTargetAndImpostorsBringsTheRuledEvents) {
  std::vector<std::uint16_t> cmds;
  for (std::uint16_t low : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x11, 0x3F}) {
    for (std::uint16_t flags : {0x00, 0x40, 0x80, 0xC0}) {
      const std::uint16_t cmd = static_cast<std::uint16_t>(flags | low);
      if (cmd != REPLY_SEARCH) cmds.push_back(cmd);
    }
  }
  // The codes are whole 16-bit numbers: a high byte makes 0x84 an ordinary reply.
  for (std::uint16_t cmd : {0x0184, 0x0185, 0x0182, 0x01C3, 0x8000}) cmds.push_back(cmd);

  struct Sender {
    const char* name;
    Mac mac;
    Token token;
    bool target;
  };
  const Sender senders[] = {
      {"target", kFakeMac, kFakeToken, true},
      {"target's MAC, other token", kFakeMac, Token{0x11, 0x22, 0x33, 0x44, 0x55, 0x67}, false},
      {"other MAC, target's token", Mac{0x02, 0x55, 0, 0, 0, 0x10}, kFakeToken, false},
  };
  // The new password is one the replies are never sealed with: a reply that does not open with the
  // current one is a bad reply.
  const DeviceRequest asks[] = {DeviceRequest::Reboot(), DeviceRequest::ReadConfig(),
                                DeviceRequest::WritePassword("neu")};
  for (const DeviceRequest& ask : asks) {
    for (std::uint16_t cmd : cmds) {
      // The parameters that tell commands of one code apart.
      std::vector<std::uint16_t> params{0};
      if ((cmd & 0x3F) == CMD_WRITE_BLOCK) params.insert(params.end(), {BLOCK_PASSWORD, BLOCK_URI});
      if ((cmd & 0x3F) == CMD_CONTROL) params.push_back(PARAM_ERASE_FIRMWARE);
      for (std::uint16_t param : params) {
        for (const Sender& sender : senders) {
          for (bool sealed : {true, false}) {
            SCOPED_TRACE(testing::Message() << "asked " << static_cast<int>(ask.command) << ", cmd 0x" << std::hex
                                            << cmd << " param 0x" << param << " from " << sender.name
                                            << (sealed ? ", sealed" : ", bad tag"));
            // Asked afresh each time: an answer ends what was asked.
            TargetFake(ask);
            const NetPacket reply = faults::Reply(cmd, param, sender.mac, sender.token, sealed, kPassword);
            std::vector<EngineEvent> got;
            ASSERT_TRUE(SendAndMark(&reply, sizeof reply, &got));
            const std::vector<CommandOutcome> want = Ruled(cmd, param, ask.command, sender.target, sealed);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
              EXPECT_EQ(got[i].kind, EngineEventKind::COMMAND_DONE);
              EXPECT_EQ(got[i].command, ask.command);
              EXPECT_EQ(got[i].outcome, want[i]);
              if (got[i].outcome == CommandOutcome::CONFIG_RECEIVED) {
                NetPacket opened = reply;
                PasswordBuffer key;
                key.Store(kPassword, std::strlen(kPassword));
                ASSERT_EQ(OpenPacket(&opened, &key), 0);
                EXPECT_EQ(0, std::memcmp(got[i].config, opened.data, CONFIG_BLOCK_SIZE)) << "the block, opened";
              }
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(h.engine.device_count(), 2) << "only search replies add records";
  RealDeviceStillWorks();
}

// Before the first command there is no target: a reply whose MAC and token are all zero (what a
// target that was never set would hold) is nobody's answer, opened or not.
TEST_F(HostileInputTest, RepliesBeforeAnyCommandBringNothing) {
  const Mac zero_mac{};
  const Token zero_token{};
  const struct {
    std::uint16_t cmd;
    std::uint16_t param;
    bool sealed;
  } replies[] = {
      {0xC1, 0, false}, {0xC3, 0, false}, {0x83, 0, true}, {0x83, 0, false}, {0x82, 0x11, true}, {0x85, 0x10, false},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.cmd);
    // Sealed under the empty password, which the engine holds until one is set.
    const NetPacket reply = faults::Reply(r.cmd, r.param, zero_mac, zero_token, r.sealed, "");
    std::vector<EngineEvent> got;
    ASSERT_TRUE(SendAndMark(&reply, sizeof reply, &got));
    EXPECT_TRUE(got.empty());
  }
}

TEST_F(HostileInputTest, GarbageOfEveryLengthBringsNothing) {
  TargetFake();
  ASSERT_TRUE(marks->Pass());
  const size_t from = h.events.size();
  std::mt19937 random(11);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 2048; ++n) lengths.push_back(n);
  for (size_t n : {2049, 4096, 9000, 65507}) lengths.push_back(n);
  int sent = 0;
  for (size_t length : lengths) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // Never a search reply and never from F: neither may bring anything.
    if (length >= 24 && LoadLe16(bytes.data() + 22) == REPLY_SEARCH) bytes[22] ^= 1;
    if (length >= 22 && std::memcmp(bytes.data() + 16, kFakeMac.data(), NET_MAC_SIZE) == 0) bytes[16] ^= 1;
    ASSERT_TRUE(peer->Send(bytes.data(), bytes.size())) << length;
    // Marks in between keep the engine's receive buffer from overflowing; should it, a later mark
    // goes.
    if (++sent % 16 == 0) {
      ASSERT_TRUE(marks->Pass(1000)) << length;
    }
  }
  ASSERT_TRUE(marks->Pass(1000));
  for (size_t i = from; i < h.events.size(); ++i) {
    EXPECT_TRUE(marks->IsMark(i) || h.event_devices[i].mac == DefaultMac(0))
        << "event " << static_cast<int>(h.events[i].kind) << " from garbage";
  }
  EXPECT_EQ(h.engine.device_count(), 2);
  RealDeviceStillWorks();
}

// Aliases that are not valid in the devices' encoding: the alias comes only from its field (at most
// 21 bytes, up to the first zero), and the rest of the record is intact.
TEST_F(HostileInputTest, AliasesThatAreNotTextLeaveTheRestOfTheRecordIntact) {
  const std::string aliases[] = {
      std::string("\xFF\xFE", 2),
      std::string("\x80", 1),
      std::string("\x81\x20" "abc", 5),     // lead byte, then no valid trail byte
      std::string("abc\x81", 4),            // cut-off character at the end
      std::string(22, '\xFF'),              // whole field, no terminator
      std::string("\xC3\xA9t\xC3\xA9", 5),  // UTF-8 bytes, which the devices' encoding reads otherwise
      ToGb18030("读卡器-中"),               // valid, for comparison
  };
  const size_t n = std::size(aliases);
  for (size_t i = 0; i < n; ++i) {
    const Mac mac{0x02, 0x56, 0, 0, 0, static_cast<std::uint8_t>(i)};
    const std::uint8_t ip[4] = {10, 77, 0, static_cast<std::uint8_t>(100 + i)};
    ASSERT_TRUE(peer->Send(faults::SearchReply(mac, kFakeToken, ip, aliases[i], 2, 7)));
  }
  ASSERT_TRUE(marks->Pass());
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const Mac mac{0x02, 0x56, 0, 0, 0, static_cast<std::uint8_t>(i)};
    const int index = h.DeviceIndex(faults::MacText(mac));
    ASSERT_GE(index, 0);
    const DeviceRecord& record = h.engine.device(index);
    const std::string field = aliases[i].substr(0, std::min(aliases[i].find('\0'), SEARCH_ALIAS_SIZE - 1));
    EXPECT_EQ(record.alias, ToUtf8(field.c_str()));
    EXPECT_EQ(record.ip, "10.77.0." + std::to_string(100 + i));
    EXPECT_EQ(DeviceVersionText(record), "3.7");
    EXPECT_EQ(std::vector<std::uint8_t>(record.dev_token.begin(), record.dev_token.end()),
              std::vector<std::uint8_t>(kFakeToken.begin(), kFakeToken.end()));
  }
  EXPECT_EQ(h.engine.device(h.DeviceIndex(faults::MacText(Mac{0x02, 0x56, 0, 0, 0, 6}))).alias, "读卡器-中");
  EXPECT_EQ(h.engine.device_count(), static_cast<int>(n) + 2) << "the real device, the aliases and F";
  RealDeviceStillWorks();
}

}  // namespace
