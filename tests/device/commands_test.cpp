// The single device commands against emulated devices, through the engine alone: what reaches the
// device (sealed, addressed to it, with its code, parameter and payload) and which events come back.
// The commands go through a session whose events come through the owner, as the window's do.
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

faults::Mac MacOf(const EngineEvent& event) {
  faults::Mac mac;
  std::copy(event.mac, event.mac + DEVICE_MAC_SIZE, mac.begin());
  return mac;
}

// Text bytes as a 256-byte block payload: the text, then zeros.
std::vector<std::uint8_t> TextBlock(const std::string& text) {
  std::vector<std::uint8_t> block(CONFIG_BLOCK_SIZE, 0);
  std::copy(text.begin(), text.end(), block.begin());
  return block;
}

// An outcome as a test expects it.
struct Reply {
  DeviceCommand command;
  CommandOutcome outcome;
};

void ExpectReplies(const std::vector<EngineEvent>& got, const std::vector<Reply>& want) {
  ASSERT_EQ(got.size(), want.size()) << "events that are not about the device table";
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, EngineEventKind::COMMAND_DONE);
    EXPECT_EQ(got[i].command, want[i].command);
    EXPECT_EQ(got[i].outcome, want[i].outcome);
  }
}

class CommandsTest : public testsupport::EngineTest {};

TEST_F(CommandsTest, EachCommandReachesItsDeviceSealedAndComesBackAsItsEvents) {
  StartWith({"--devices", "2", "--password", "secret"}, 2, "secret");
  const int d0 = h.DeviceIndex(DefaultMac(0));
  ASSERT_GE(d0, 0);
  const EmulatedDeviceState other_before = bed.emulator().ReadState(1);

  // A configuration with a new alias that keeps the device's address, so its record stays put.
  std::uint8_t block[CONFIG_BLOCK_SIZE];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string alias = ToGb18030("新别名");
  std::memcpy(block, alias.c_str(), alias.size() + 1);
  const std::uint8_t ip[4] = {10, 77, 0, 2};
  std::memcpy(block + 22, ip, 4);
  const std::string uri = "http://10.77.0.2/读卡";
  const std::string long_uri(300, 'u');
  const std::string password = "密码pw";

  struct Case {
    const char* name;
    DeviceRequest request;
    long cmd;
    long param;
    const char* device_outcome;
    std::vector<Reply> replies;
    std::function<void(const EmulatedDeviceState&)> check;
  };
  const Case cases[] = {
      {"read configuration", DeviceRequest::ReadConfig(), CMD_READ_CONFIG, PARAM_READ_CONFIG, "config-read",
       {{DeviceCommand::READ_CONFIG, CommandOutcome::CONFIG_RECEIVED}},
       [&](const EmulatedDeviceState& s) {
         const std::vector<EngineEvent> got = h.Events(EngineEventKind::COMMAND_DONE);
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(std::vector<std::uint8_t>(got[0].config, got[0].config + CONFIG_BLOCK_SIZE), s.config)
             << "the block arrives opened";
         EXPECT_EQ(faults::MacText(MacOf(got[0])), DefaultMac(0));
       }},
      {"write configuration", DeviceRequest::WriteConfig(block), CMD_WRITE_CONFIG, 0, "config-written",
       {{DeviceCommand::WRITE_CONFIG, CommandOutcome::ACCEPTED}},
       [&](const EmulatedDeviceState& s) {
         EXPECT_EQ(s.config, std::vector<std::uint8_t>(block, block + CONFIG_BLOCK_SIZE));
       }},
      {"reboot", DeviceRequest::Reboot(), CMD_CONTROL, PARAM_REBOOT, "reboot",
       {{DeviceCommand::REBOOT, CommandOutcome::ACCEPTED}},
       [](const EmulatedDeviceState& s) { EXPECT_EQ(s.Counter("reboots"), 1); }},
      {"erase firmware", DeviceRequest::EraseFirmware(), CMD_CONTROL, PARAM_ERASE_FIRMWARE, "erase",
       {{DeviceCommand::ERASE_FIRMWARE, CommandOutcome::ACCEPTED}},
       [](const EmulatedDeviceState& s) {
         EXPECT_EQ(s.Counter("erases"), 1);
         EXPECT_EQ(s.Counter("reboots"), 1) << "the erase is not a reboot";
       }},
      {"URI, in the devices' encoding", DeviceRequest::WriteUri(uri), CMD_WRITE_BLOCK, BLOCK_URI, "uri-written",
       {{DeviceCommand::WRITE_URI, CommandOutcome::ACCEPTED}},
       [&](const EmulatedDeviceState& s) { EXPECT_EQ(s.uri, TextBlock(ToGb18030(uri.c_str()))); }},
      {"URI of 300 bytes: the first 255 and a zero", DeviceRequest::WriteUri(long_uri), CMD_WRITE_BLOCK, BLOCK_URI,
       "uri-written", {{DeviceCommand::WRITE_URI, CommandOutcome::ACCEPTED}},
       [&](const EmulatedDeviceState& s) { EXPECT_EQ(s.uri, TextBlock(long_uri.substr(0, DEVICE_TEXT_MAX_BYTES))); }},
      // The acknowledgement is sealed under the new password, which is how the engine knows it was taken.
      {"device password", DeviceRequest::WritePassword(password), CMD_WRITE_BLOCK, BLOCK_PASSWORD, "password-set",
       {{DeviceCommand::WRITE_PASSWORD, CommandOutcome::PASSWORD_CHANGED}},
       [&](const EmulatedDeviceState& s) { EXPECT_EQ(s.password, Bytes(ToGb18030(password.c_str()))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Note();
    ASSERT_TRUE(h.Send(d0, c.request));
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
  ASSERT_TRUE(h.Send(0, DeviceRequest::WritePassword(GetParam())));
  ExpectReplies(SettledOutcomes(), {{DeviceCommand::WRITE_PASSWORD, CommandOutcome::PASSWORD_CHANGED}});
  EXPECT_EQ(bed.emulator().ReadState(0).password, Bytes(ToGb18030(GetParam())))
      << "an empty one is an all-zero block";

  struct Step {
    const char* password;
    CommandOutcome outcome;
  };
  const Step steps[] = {{"secret", CommandOutcome::REFUSED}, {GetParam(), CommandOutcome::ACCEPTED}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.password);
    h.SetPassword(step.password);
    Note();
    ASSERT_TRUE(h.Send(0, DeviceRequest::Reboot()));
    ExpectReplies(SettledOutcomes(), {{DeviceCommand::REBOOT, step.outcome}});
  }
  EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), 1);
}

INSTANTIATE_TEST_SUITE_P(Passwords, NewPasswordTest, ::testing::Values("密码pw", ""));

TEST_F(CommandsTest, WrongPasswordIsRefusedByTheDeviceWhichDoesNothing) {
  StartWith({"--password", "secret"}, 1, "not-it");
  ASSERT_TRUE(h.Send(0, DeviceRequest::Reboot()));
  const EmulatorLogEntry entry = WaitForRequest(CMD_CONTROL);
  EXPECT_EQ(entry.verified, 0);
  EXPECT_EQ(entry.outcome, "bad-tag");
  ExpectReplies(SettledOutcomes(), {{DeviceCommand::REBOOT, CommandOutcome::REFUSED}});
  EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), 0);
}

// The password changes between the request and its reply: the reply no longer opens, and its block
// must not reach the owner.
TEST_F(CommandsTest, ReplyThatNoLongerOpensIsABadReplyWithoutItsConfiguration) {
  StartWith({"--password", "secret"}, 1, "secret");
  {
    FrozenEmulator frozen(bed.emulator());
    ASSERT_TRUE(frozen.frozen());
    ASSERT_TRUE(h.Send(0, DeviceRequest::ReadConfig()));
    h.SetPassword("changed");
  }
  const EmulatorLogEntry entry = WaitForRequest(CMD_READ_CONFIG);
  EXPECT_EQ(entry.verified, 1) << "sent under the password of its time";
  EXPECT_EQ(entry.replies, 1);
  const std::vector<EngineEvent> got = SettledOutcomes();
  ExpectReplies(got, {{DeviceCommand::READ_CONFIG, CommandOutcome::BAD_REPLY}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(got[0].config, got[0].config + CONFIG_BLOCK_SIZE),
            std::vector<std::uint8_t>(CONFIG_BLOCK_SIZE, 0))
      << "nothing of an unverified block reaches the owner";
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
    ASSERT_TRUE(h.Send(d0, DeviceRequest::Reboot()));
    ASSERT_TRUE(h.Send(d1, DeviceRequest::Reboot()));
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

// A command the session cannot send leaves nothing and changes nothing: the command in flight stays
// the one whose answer counts.
TEST_F(CommandsTest, CommandsThatCannotLeaveSendNothingAndKeepTheCommandInFlight) {
  StartWith({"--password", "secret"}, 1, "secret");
  const auto unaddressed = h.engine.OpenSession(SessionDelivery::DISPATCH);
  unaddressed->SetPassword("secret");
  const auto rival = h.engine.OpenSession(SessionDelivery::DISPATCH);
  std::uint8_t zeros[CONFIG_BLOCK_SIZE] = {};
  const struct {
    const char* name;
    std::function<bool()> send;
  } refused[] = {
      {"a session without a device", [&] { return unaddressed->Send(DeviceRequest::Reboot()); }},
      {"a device another session has",
       [&] { return rival->SetDevice(h.engine.device(0)) || rival->Send(DeviceRequest::WriteConfig(zeros)); }},
      {"search on an item without a socket",
       [&] { return h.engine.Search(static_cast<int>(h.engine.Interfaces()->items.size())) >= 0; }},
      {"search on item -1", [&] { return h.engine.Search(-1) >= 0; }},
  };
  {
    FrozenEmulator frozen(bed.emulator());
    ASSERT_TRUE(frozen.frozen());
    ASSERT_TRUE(h.Send(0, DeviceRequest::Reboot()));
    for (const auto& r : refused) EXPECT_FALSE(r.send()) << r.name;
  }
  // The reboot is still in flight: its answer counts, and nothing else reached the device.
  ExpectReplies(SettledOutcomes(), {{DeviceCommand::REBOOT, CommandOutcome::ACCEPTED}});
  std::vector<std::string> reached;
  for (const EmulatorLogEntry& e : bed.emulator().Log()) {
    if (e.seq > before && e.cmd != CMD_SEARCH) reached.push_back(e.outcome);
  }
  EXPECT_EQ(reached, std::vector<std::string>{"reboot"});

  // Closed, the session frees its device for another.
  h.engine.CloseSession(*h.session);
  EXPECT_TRUE(rival->SetDevice(h.engine.device(0)));
  EXPECT_FALSE(h.session->SetDevice(h.engine.device(0))) << "a closed session takes no device";
}

}  // namespace
