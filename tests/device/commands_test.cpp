// The single device commands against emulated devices, through the engine alone: what reaches the
// device (sealed, addressed to it, with its code, parameter and payload) and which events come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/engine_harness.h"

namespace {

using testsupport::DefaultMac;
using testsupport::EmulatedDeviceState;
using testsupport::EmulatorLogEntry;
using testsupport::FrozenEmulator;
using testsupport::kPatienceMs;
using testsupport::LogOf;

constexpr const char* kToken0 = "a1b2c3d4e5f0";  // the emulator's default token of device 0

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Text bytes as a 256-byte block payload: the text, then zeros.
std::vector<std::uint8_t> TextBlock(const std::string& text) {
  std::vector<std::uint8_t> block(NET_PAYLOAD_SIZE, 0);
  std::copy(text.begin(), text.end(), block.begin());
  return block;
}

// A reply event as a test expects it.
struct Reply {
  EngineEventKind kind;
  std::uint16_t cmd;
  std::uint16_t param;
  CommandOutcome outcome = CommandOutcome::ACCEPTED;
};

void ExpectReplies(const std::vector<EngineEvent>& got, const std::vector<Reply>& want) {
  ASSERT_EQ(got.size(), want.size()) << "events that are not about the device table";
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].cmd, want[i].cmd);
    EXPECT_EQ(got[i].param, want[i].param);
    if (want[i].kind == EngineEventKind::COMMAND_REPLY) {
      EXPECT_EQ(got[i].outcome, want[i].outcome);
    }
  }
}

class CommandsTest : public testsupport::EngineTest {};

TEST_F(CommandsTest, EachCommandReachesItsDeviceSealedAndComesBackAsItsEvents) {
  StartWith({"--devices", "2", "--password", "secret"}, 2, "secret");
  const int d0 = h.DeviceIndex(DefaultMac(0));
  ASSERT_GE(d0, 0);
  const EmulatedDeviceState other_before = bed.emulator().ReadState(1);

  // A configuration with a new alias that keeps the device's address, so its record stays put.
  std::uint8_t block[NET_PAYLOAD_SIZE];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string alias = ToGb18030("新别名");
  std::memcpy(block, alias.c_str(), alias.size() + 1);
  const std::uint8_t ip[4] = {10, 77, 0, 2};
  std::memcpy(block + 22, ip, 4);
  const std::string uri = ToGb18030("http://10.77.0.2/读卡");
  const std::string long_uri(300, 'u');
  const std::string password = ToGb18030("密码pw");

  struct Case {
    const char* name;
    std::function<long()> send;
    long cmd;
    long param;
    const char* device_outcome;
    std::vector<Reply> replies;
    std::function<void(const EmulatedDeviceState&)> check;
  };
  const Case cases[] = {
      {"read configuration", [&] { return h.engine.ReadConfig(d0); }, CMD_READ_CONFIG, PARAM_READ_CONFIG,
       "config-read",
       {{EngineEventKind::CONFIG_RECEIVED, REPLY_READ_CONFIG, PARAM_READ_CONFIG},
        {EngineEventKind::COMMAND_REPLY, REPLY_READ_CONFIG, PARAM_READ_CONFIG}},
       [&](const EmulatedDeviceState& s) {
         const std::vector<EngineEvent> got = h.Events(EngineEventKind::CONFIG_RECEIVED);
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(std::vector<std::uint8_t>(got[0].packet.data, got[0].packet.data + NET_PAYLOAD_SIZE), s.config)
             << "the block arrives opened";
       }},
      {"write configuration", [&] { return h.engine.WriteConfig(d0, block); }, CMD_WRITE_CONFIG, 0,
       "config-written", {{EngineEventKind::COMMAND_REPLY, REPLY_FLAG | CMD_WRITE_CONFIG, 0}},
       [&](const EmulatedDeviceState& s) {
         EXPECT_EQ(s.config, std::vector<std::uint8_t>(block, block + NET_PAYLOAD_SIZE));
       }},
      {"reboot", [&] { return h.engine.Reboot(d0); }, CMD_CONTROL, PARAM_REBOOT, "reboot",
       {{EngineEventKind::COMMAND_REPLY, REPLY_FLAG | CMD_CONTROL, PARAM_REBOOT}},
       [](const EmulatedDeviceState& s) { EXPECT_EQ(s.Counter("reboots"), 1); }},
      {"erase firmware", [&] { return h.engine.EraseFirmware(d0); }, CMD_CONTROL, PARAM_ERASE_FIRMWARE, "erase",
       {{EngineEventKind::COMMAND_REPLY, REPLY_FLAG | CMD_CONTROL, PARAM_ERASE_FIRMWARE}},
       [](const EmulatedDeviceState& s) {
         EXPECT_EQ(s.Counter("erases"), 1);
         EXPECT_EQ(s.Counter("reboots"), 1) << "the erase is not a reboot";
       }},
      {"URI", [&] { return h.engine.WriteUri(d0, uri); }, CMD_WRITE_BLOCK, BLOCK_URI, "uri-written",
       {{EngineEventKind::COMMAND_REPLY, REPLY_WRITE_BLOCK, BLOCK_URI}},
       [&](const EmulatedDeviceState& s) { EXPECT_EQ(s.uri, TextBlock(uri)); }},
      {"URI of 300 bytes: the first 255 and a zero",
       [&] { return h.engine.WriteUri(d0, long_uri); }, CMD_WRITE_BLOCK, BLOCK_URI, "uri-written",
       {{EngineEventKind::COMMAND_REPLY, REPLY_WRITE_BLOCK, BLOCK_URI}},
       [&](const EmulatedDeviceState& s) { EXPECT_EQ(s.uri, TextBlock(long_uri.substr(0, NET_TEXT_MAX))); }},
      // The acknowledgement is sealed under the new password, which the engine does not hold.
      {"device password", [&] { return h.engine.WriteDevicePassword(d0, password); }, CMD_WRITE_BLOCK,
       BLOCK_PASSWORD, "password-set", {{EngineEventKind::BAD_REPLY, REPLY_WRITE_BLOCK, BLOCK_PASSWORD}},
       [&](const EmulatedDeviceState& s) { EXPECT_EQ(s.password, Bytes(password)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Note();
    ASSERT_EQ(c.send(), static_cast<long>(NET_PACKET_SIZE));
    const EmulatorLogEntry entry = WaitForRequest(c.cmd);
    EXPECT_EQ(entry.param, c.param);
    EXPECT_EQ(entry.outcome, c.device_outcome) << entry.line;
    EXPECT_EQ(entry.mac, DefaultMac(0));
    EXPECT_EQ(entry.token, kToken0);
    EXPECT_EQ(entry.device, 0);
    EXPECT_EQ(entry.verified, 1) << "sealed with the password";
    EXPECT_EQ(entry.length, static_cast<long>(NET_PACKET_SIZE));
    EXPECT_EQ(entry.replies, 1);
    // Every reply the device sent has been handled: exactly these events came of it.
    ExpectReplies(SettledOutcomes(), c.replies);
    for (const EmulatorLogEntry& e : bed.emulator().Log()) {
      if (e.seq > before && e.cmd != CMD_SEARCH) {
        EXPECT_EQ(e.seq, entry.seq) << "sent more than once: " << e.line;
      }
    }
    c.check(bed.emulator().ReadState(0));
  }

  // The other device was never addressed.
  const EmulatedDeviceState other = bed.emulator().ReadState(1);
  EXPECT_EQ(other.Counter("reboots"), 0);
  EXPECT_EQ(other.Counter("erases"), 0);
  EXPECT_EQ(other.password, Bytes("secret"));
  EXPECT_EQ(other.config, other_before.config);
  EXPECT_EQ(other.uri, other_before.uri);
}

// The device takes the new password at once: the old one is refused from then on, the new one works.
class NewPasswordTest : public CommandsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NewPasswordTest, IsAcknowledgedUnderItselfAndTakesOverTheDevice) {
  StartWith({"--password", "secret"}, 1, "secret");
  const std::string device_text = ToGb18030(GetParam());
  ASSERT_EQ(h.engine.WriteDevicePassword(0, device_text), static_cast<long>(NET_PACKET_SIZE));
  ExpectReplies(SettledOutcomes(), {{EngineEventKind::BAD_REPLY, REPLY_WRITE_BLOCK, BLOCK_PASSWORD}});
  EXPECT_EQ(bed.emulator().ReadState(0).password, Bytes(device_text)) << "an empty one is an all-zero block";

  struct Step {
    const char* password;
    Reply reply;
  };
  const Step steps[] = {
      {"secret", {EngineEventKind::COMMAND_REPLY, REPLY_FLAG | ERROR_FLAG | CMD_CONTROL, PARAM_REBOOT,
                  CommandOutcome::REFUSED}},
      {GetParam(), {EngineEventKind::COMMAND_REPLY, REPLY_FLAG | CMD_CONTROL, PARAM_REBOOT}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.password);
    h.SetPassword(step.password);
    Note();
    ASSERT_EQ(h.engine.Reboot(0), static_cast<long>(NET_PACKET_SIZE));
    ExpectReplies(SettledOutcomes(), {step.reply});
  }
  EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), 1);
}

INSTANTIATE_TEST_SUITE_P(Passwords, NewPasswordTest, ::testing::Values("密码pw", ""));

TEST_F(CommandsTest, WrongPasswordIsRefusedByTheDeviceWhichDoesNothing) {
  StartWith({"--password", "secret"}, 1, "not-it");
  ASSERT_EQ(h.engine.Reboot(0), static_cast<long>(NET_PACKET_SIZE));
  const EmulatorLogEntry entry = WaitForRequest(CMD_CONTROL);
  EXPECT_EQ(entry.verified, 0);
  EXPECT_EQ(entry.outcome, "bad-tag");
  ExpectReplies(SettledOutcomes(), {{EngineEventKind::COMMAND_REPLY, REPLY_FLAG | ERROR_FLAG | CMD_CONTROL,
                                     PARAM_REBOOT, CommandOutcome::REFUSED}});
  EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), 0);
}

// The password changes between the request and its reply: the reply no longer opens, and its block
// must not reach the owner.
TEST_F(CommandsTest, ReplyThatNoLongerOpensIsABadReplyWithoutItsConfiguration) {
  StartWith({"--password", "secret"}, 1, "secret");
  {
    FrozenEmulator frozen(bed.emulator());
    ASSERT_TRUE(frozen.frozen());
    ASSERT_EQ(h.engine.ReadConfig(0), static_cast<long>(NET_PACKET_SIZE));
    h.SetPassword("changed");
  }
  const EmulatorLogEntry entry = WaitForRequest(CMD_READ_CONFIG);
  EXPECT_EQ(entry.verified, 1) << "sent under the password of its time";
  EXPECT_EQ(entry.replies, 1);
  ExpectReplies(SettledOutcomes(), {{EngineEventKind::BAD_REPLY, REPLY_READ_CONFIG, PARAM_READ_CONFIG}});
}

TEST_F(CommandsTest, LateReplyFromAnEarlierTargetIsIgnored) {
  // Device 1 acts on control commands but never answers them.
  StartWith({"--devices", "2", "--password", "secret", "--set", "1:mute=3"}, 2, "secret");
  const int d0 = h.DeviceIndex(DefaultMac(0));
  const int d1 = h.DeviceIndex(DefaultMac(1));
  {
    // Device 0 answers only once the command to device 1 has left.
    FrozenEmulator frozen(bed.emulator());
    ASSERT_TRUE(frozen.frozen());
    ASSERT_EQ(h.engine.Reboot(d0), static_cast<long>(NET_PACKET_SIZE));
    ASSERT_EQ(h.engine.Reboot(d1), static_cast<long>(NET_PACKET_SIZE));
  }
  ASSERT_TRUE(bed.emulator().WaitForLog(
      [&](const EmulatorLogEntry& e) { return e.seq > before && e.cmd == CMD_CONTROL && e.device == 1; },
      std::chrono::milliseconds(kPatienceMs)));
  const std::vector<EmulatorLogEntry> controls = LogOf(bed.emulator(), CMD_CONTROL);
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].device, 0);
  EXPECT_EQ(controls[0].replies, 1) << "device 0 did answer";
  EXPECT_EQ(controls[1].replies, 0);
  ExpectReplies(SettledOutcomes(), {});
  EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), 1);
  EXPECT_EQ(bed.emulator().ReadState(1).Counter("reboots"), 1);
}

// A command to an index outside the table sends nothing and leaves the target as it was.
TEST_F(CommandsTest, CommandsToNoDeviceSendNothingAndKeepTheTarget) {
  StartWith({"--password", "secret"}, 1, "secret");
  std::uint8_t zeros[NET_PAYLOAD_SIZE] = {};
  const struct {
    const char* name;
    std::function<long()> send;
  } refused[] = {
      {"reboot -1", [&] { return h.engine.Reboot(-1); }},
      {"reboot past the table", [&] { return h.engine.Reboot(h.engine.device_count()); }},
      {"read 256", [&] { return h.engine.ReadConfig(MAX_DEVICES); }},
      {"write configuration 1", [&] { return h.engine.WriteConfig(1, zeros); }},
      {"erase 7", [&] { return h.engine.EraseFirmware(7); }},
      {"URI 1", [&] { return h.engine.WriteUri(1, "http://x"); }},
      {"password 1", [&] { return h.engine.WriteDevicePassword(1, "pw"); }},
      {"search on an item without a socket",
       [&] { return h.engine.Search(static_cast<int>(h.engine.Interfaces()->items.size())); }},
      {"search on item -1", [&] { return h.engine.Search(-1); }},
  };
  {
    FrozenEmulator frozen(bed.emulator());
    ASSERT_TRUE(frozen.frozen());
    ASSERT_EQ(h.engine.Reboot(0), static_cast<long>(NET_PACKET_SIZE));
    for (const auto& r : refused) EXPECT_EQ(r.send(), -1) << r.name;
  }
  // Device 0 is still the target: its answer counts, and nothing else reached the device.
  ExpectReplies(SettledOutcomes(), {{EngineEventKind::COMMAND_REPLY, REPLY_FLAG | CMD_CONTROL, PARAM_REBOOT}});
  std::vector<std::string> reached;
  for (const EmulatorLogEntry& e : bed.emulator().Log()) {
    if (e.seq > before && e.cmd != CMD_SEARCH) reached.push_back(e.outcome);
  }
  EXPECT_EQ(reached, std::vector<std::string>{"reboot"});
}

}  // namespace
