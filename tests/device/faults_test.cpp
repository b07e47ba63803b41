// SPDX-License-Identifier: GPL-3.0-or-later
// Devices that lose, delay, repeat or refuse their replies, a wrong password, a device that vanishes in
// the middle of a file transfer, and a flood on the tool's port: the engine reports exactly what came
// back, stays within its bounds, and keeps working afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/seal.h"
#include "tests/support/engine_harness.h"

namespace {

using testsupport::DefaultMac;
using testsupport::EmulatedDeviceState;
using testsupport::EmulatorLogEntry;
using testsupport::EmulatorProcess;
using testsupport::FakeClock;
using testsupport::FakeNow;
using testsupport::kPatienceMs;
using testsupport::LogOf;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// An emulator with the password "secret" and the options of one case.
class FaultsTest : public testsupport::EngineTest {
 protected:
  void SetUp() override { FakeNow().store(1000); }

  void StartWith(const std::vector<std::string>& options, int devices, const std::string& password) {
    std::vector<std::string> args{"--password", "secret"};
    args.insert(args.end(), options.begin(), options.end());
    EngineTest::StartWith(args, devices, password);
  }
};

void ExpectReplies(const std::vector<EngineEvent>& got, size_t n, DeviceCommand command,
                   CommandOutcome outcome = CommandOutcome::ACCEPTED) {
  EXPECT_EQ(got.size(), n);
  for (const EngineEvent& e : got) {
    EXPECT_EQ(e.kind, EngineEventKind::COMMAND_DONE);
    EXPECT_EQ(e.command, command);
    EXPECT_EQ(e.outcome, outcome);
  }
}

// Each attempt is judged by what the device did with it, as its log tells: a command whose reply left
// gets its outcome once (however late, however often the reply left), and a request or reply that was
// dropped brings nothing.
class UnreliableDeviceTest : public FaultsTest,
                             public ::testing::WithParamInterface<std::pair<const char*, std::vector<std::string>>> {};

TEST_P(UnreliableDeviceTest, EachReplyThatLeftReachesTheOwnerOnce) {
  StartWith(GetParam().second, 1, "secret");
  constexpr int kAttempts = 10;
  int acted = 0;
  int answered = 0;
  int silent = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    Note();
    ASSERT_TRUE(h.Send(0, DeviceRequest::Reboot()));
    const EmulatorLogEntry entry = WaitForRequest(CMD_CONTROL);
    if (entry.outcome == "reboot") ++acted;
    (entry.replies > 0 ? answered : silent) += 1;
    ExpectReplies(SettledOutcomes(), entry.replies > 0 ? 1 : 0, DeviceCommand::REBOOT);
  }
  // The draws of the loss cases must lose some and pass some, or the case tests one path only.
  const std::string& option = GetParam().second[0];
  if (option == "--loss" || option == "--reply-loss") {
    EXPECT_GT(silent, 0) << "the seed loses none";
    EXPECT_GT(answered, 0) << "the seed passes none";
  } else {
    EXPECT_EQ(answered, kAttempts);
  }
  // The device acted exactly on the requests it did not drop, once each, duplicates or not.
  EXPECT_EQ(bed.emulator().ReadState(0).Counter("reboots"), acted);
  EXPECT_EQ(h.engine.device_count(), 1) << "repeated search replies merge into one record";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnreliableDeviceTest,
    ::testing::Values(std::make_pair("RepliesDroppedAfterActing", std::vector<std::string>{"--reply-loss", "0.5", "--seed", "3"}),
                      std::make_pair("RequestsDroppedUnhandled", std::vector<std::string>{"--loss", "0.4", "--seed", "5"}),
                      std::make_pair("Replies700MsLate", std::vector<std::string>{"--delay", "700"}),
                      std::make_pair("EveryReplyTwice", std::vector<std::string>{"--duplicate", "1"})),
    [](const auto& test) { return std::string(test.param.first); });

TEST_F(FaultsTest, DuplicatedConfigurationAndPasswordRepliesAnswerTheirCommandOnceAndChangeOnlyTheirDevice) {
  StartWith({"--duplicate", "1", "--devices", "2"}, 2, "secret");
  const int d1 = h.DeviceIndex(DefaultMac(1));
  Note();
  ASSERT_TRUE(h.Send(d1, DeviceRequest::ReadConfig()));
  const std::vector<EngineEvent> got = SettledOutcomes();
  ASSERT_EQ(got.size(), 1u) << "the copy answers nothing still asked";
  EXPECT_EQ(got[0].outcome, CommandOutcome::CONFIG_RECEIVED);
  EXPECT_EQ(std::vector<std::uint8_t>(got[0].config, got[0].config + CONFIG_BLOCK_SIZE),
            bed.emulator().ReadState(1).config);
  ASSERT_EQ(LogOf(bed.emulator(), CMD_READ_CONFIG).size(), 1u);
  EXPECT_EQ(LogOf(bed.emulator(), CMD_READ_CONFIG)[0].replies, 2) << "the device did answer twice";

  // A duplicated password acknowledgement: one outcome, one change on the device.
  Note();
  ASSERT_TRUE(h.Send(d1, DeviceRequest::WritePassword("neu")));
  ExpectReplies(SettledOutcomes(), 1, DeviceCommand::WRITE_PASSWORD, CommandOutcome::PASSWORD_CHANGED);
  EXPECT_EQ(bed.emulator().ReadState(1).password, Bytes("neu"));
  EXPECT_EQ(bed.emulator().ReadState(0).password, Bytes("secret"));
}

// A device that refuses, by its own rule or because the password is wrong, comes back as a refusal,
// changes nothing and brings no configuration; it still takes what it does not refuse.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  const char* password;
  long cmd;
  DeviceRequest request;
  const char* device_outcome;
};

class RefusalTest : public FaultsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, ComesBackAsRefusedAndChangesNothing) {
  const Refusal& c = GetParam();
  StartWith(c.args, 1, c.password);
  const EmulatedDeviceState state = bed.emulator().ReadState(0);
  Note();
  ASSERT_TRUE(h.Send(0, c.request));
  const EmulatorLogEntry entry = WaitForRequest(c.cmd);
  EXPECT_EQ(entry.outcome, c.device_outcome) << entry.line;
  ExpectReplies(SettledOutcomes(), 1, c.request.command, CommandOutcome::REFUSED);
  const EmulatedDeviceState after = bed.emulator().ReadState(0);
  EXPECT_EQ(after.Counter("reboots"), 0);
  EXPECT_EQ(after.password, Bytes("secret"));
  EXPECT_EQ(after.config, state.config);

  // The same device takes what it does not refuse, under the right password.
  h.SetPassword("secret");
  Note();
  ASSERT_TRUE(h.Send(0, DeviceRequest::WriteConfig(state.config.data())));
  ExpectReplies(SettledOutcomes(), 1, DeviceCommand::WRITE_CONFIG);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RefusalTest,
    ::testing::Values(
        Refusal{"RebootRefused", {"--set", "0:refuse=3"}, "secret", CMD_CONTROL, DeviceRequest::Reboot(), "refused"},
        Refusal{"ReadRefused", {"--set", "0:refuse=2"}, "secret", CMD_READ_CONFIG, DeviceRequest::ReadConfig(),
                "refused"},
        Refusal{"PasswordChangeRefused", {"--set", "0:refuse=5"}, "secret", CMD_WRITE_BLOCK,
                DeviceRequest::WritePassword("other"), "refused"},
        Refusal{"WrongPassword", {}, "wrong", CMD_CONTROL, DeviceRequest::Reboot(), "bad-tag"},
        Refusal{"WrongPasswordRead", {}, "wrong", CMD_READ_CONFIG, DeviceRequest::ReadConfig(), "bad-tag"}),
    [](const auto& test) { return std::string(test.param.name); });

// An acknowledgement as the device sends it: block b of the image echoed, sealed under password.
NetPacket Acknowledgement(const DeviceRecord& device, const FlashImage& image, int block,
                          const std::string& password) {
  NetPacket ack;
  BuildWriteBlock(&ack, static_cast<std::uint16_t>(block), image.Block(block));
  SetPacketCmd(&ack, REPLY_WRITE_BLOCK);
  SetPacketTarget(&ack, device.mac.data(), device.dev_token.data());
  PasswordBuffer key;
  key.Store(password.data(), password.size());
  SealPacket(&ack, &key);
  return ack;
}

// The device takes three blocks and then answers no more: the transfer resends, gives up at the
// seventh silent second, keeps what was done, and the engine goes on with another device.
TEST_F(FaultsTest, DeviceThatVanishesMidTransferFailsItAndTheEngineKeepsWorking) {
  // The device stores the blocks it gets but never answers them; the peer answers the first three
  // in its name, so exactly three are acknowledged.
  h.session->SetTransferClock(&FakeClock);
  StartWith({"--set", "0:mute=5"}, 1, "secret");
  faults::DeviceSidePeer peer(bed.network().options().device_namespace, bed.network().ToolAddress());
  ASSERT_TRUE(peer.ok());
  static const std::vector<std::uint8_t> page(6000, 0x5A);
  const auto image = std::make_shared<FlashImage>();
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  ASSERT_GE(image->PlaceFile(0, cursor, page.data(), static_cast<std::uint32_t>(page.size()), true), 0);
  const int total = image->Progress().total;
  ASSERT_EQ(total, 25);  // the directory and 24 blocks of the page
  ASSERT_TRUE(h.StartTransfer(0, image));

  // Whether the engine has sent block `block` at least `times` times, as the device's log shows.
  const auto sent = [&](int block, size_t times) {
    return testsupport::WaitUntil(
        [&] {
          const std::vector<EmulatorLogEntry> blocks = LogOf(bed.emulator(), CMD_WRITE_BLOCK);
          return static_cast<size_t>(std::count_if(blocks.begin(), blocks.end(), [&](const EmulatorLogEntry& e) {
                   return e.param == block;
                 })) >= times;
        },
        std::chrono::milliseconds(kPatienceMs));
  };
  for (int block : {31, 32, 33}) {
    SCOPED_TRACE(block);
    ASSERT_TRUE(sent(block, 1));
    ASSERT_TRUE(peer.Send(Acknowledgement(h.engine.device(0), *image, block, "secret")));
  }
  ASSERT_TRUE(sent(34, 1));
  ASSERT_TRUE(h.WaitFor(
      [&] {
        const auto progress = h.Events(EngineEventKind::TRANSFER_PROGRESS);
        return !progress.empty() && progress.back().done == 3;
      },
      kPatienceMs));
  EXPECT_EQ(h.Events(EngineEventKind::TRANSFER_PROGRESS).back().total, total);

  // Silent from the third second: the block goes again, and the transfer still runs.
  FakeNow().store(1004);
  ASSERT_TRUE(sent(34, 2));
  EXPECT_TRUE(h.session->TransferRunning());
  FakeNow().store(1007);
  ASSERT_TRUE(h.WaitFor([&] { return h.Has(EngineEventKind::TRANSFER_FAILED); }, kPatienceMs));
  EXPECT_FALSE(h.session->TransferRunning());
  const EngineEvent failed = h.Events(EngineEventKind::TRANSFER_FAILED).back();
  EXPECT_EQ(failed.done, 3);
  EXPECT_EQ(failed.total, total);
  for (int block = 31; block <= 33; ++block) EXPECT_EQ(h.session->transfer().BlockState(block), BLOCK_DONE) << block;
  EXPECT_EQ(h.session->transfer().BlockState(34), BLOCK_PENDING);
  EXPECT_FALSE(h.Has(EngineEventKind::TRANSFER_FINISHED));

  // The device goes for good; another turns up on the same network and takes commands.
  ASSERT_EQ(bed.emulator().Stop(), 0);
  EmulatorProcess other;
  ASSERT_TRUE(other.Start({"--password", "other", "--mac", "02:77:00:00:00:21", "--token", "0a0b0c0d0e0f"},
                          bed.network().options().device_namespace))
      << other.error();
  ASSERT_TRUE(h.WaitFor([&] { return h.DeviceIndex("02:77:00:00:00:21") >= 0; }, kPatienceMs, 250));
  EXPECT_EQ(h.engine.device_count(), 2) << "the vanished device keeps its record";
  h.SetPassword("other");
  Note();
  ASSERT_TRUE(h.Send(h.DeviceIndex("02:77:00:00:00:21"), DeviceRequest::Reboot()));
  ASSERT_TRUE(h.Settle(other, "02:77:00:00:00:21"));
  ExpectReplies(h.OutcomesSince(from), 1, DeviceCommand::REBOOT);
  EXPECT_EQ(other.ReadState(0).Counter("reboots"), 1);
}

// A flood on the tool's port from the devices' side: garbage, impostor replies and search replies
// from thousands of devices, while the owner does not dispatch. The hand-off fills to its bound and no
// further; afterwards the table is full, nothing reads as an answer, and a real device is found again
// and answers. How fast the flood went and what it cost are figures of bench/flood.
TEST_F(FaultsTest, AFloodKeepsTheHandOffBoundedAndTheEngineWorkingAfterwards) {
  StartWith({}, 1, "secret");
  faults::DeviceSidePeer peer(bed.network().options().device_namespace, bed.network().ToolAddress());
  ASSERT_TRUE(peer.ok());
  const auto datagrams = faults::BuildFloodDatagrams(faults::FloodMix{}, 50000);
  const size_t events_before = h.events.size();

  // Until the hand-off is full, then one more round of everything.
  size_t most = 0;
  size_t rounds_after_full = 0;
  const std::int64_t deadline = testsupport::NowMs() + kPatienceMs;
  for (size_t next = 0; rounds_after_full < datagrams.size() && testsupport::NowMs() < deadline; next += 64) {
    peer.SendBatch(datagrams, next % datagrams.size(), 64);
    const size_t queued = h.engine.QueuedItems();
    most = std::max(most, queued);
    if (most >= EventQueue::DATAGRAM_SLOTS) rounds_after_full += 64;
  }
  EXPECT_EQ(most, EventQueue::DATAGRAM_SLOTS) << "full, and never beyond";

  // Everything the flood sent has been handled once a mark sent after it is reported. The table is
  // full by then, so the mark is a device already in it.
  ASSERT_EQ(h.engine.Dispatch(h.Recorder()), EventQueue::DATAGRAM_SLOTS);
  int fake = -1;
  for (int i = 0; i < h.engine.device_count() && fake < 0; ++i) {
    if (DeviceMacText(h.engine.device(i)).compare(0, 6, "02:66:") == 0) fake = i;
  }
  ASSERT_GE(fake, 0);
  faults::Mac mark_mac;
  faults::Token mark_token;
  std::memcpy(mark_mac.data(), h.engine.device(fake).mac.data(), NET_MAC_SIZE);
  std::memcpy(mark_token.data(), h.engine.device(fake).dev_token.data(), NET_TOKEN_SIZE);
  const std::uint8_t mark_ip[4] = {10, 66, 255, 255};
  testsupport::PeerMarks marks(h, peer, mark_mac, mark_token, mark_ip);
  ASSERT_TRUE(marks.Pass(500));  // the socket may be too full to take the first

  EXPECT_EQ(h.engine.device_count(), testsupport::EngineHarness::TABLE_CAPACITY) << "search replies of 4096 devices fill the table";
  EXPECT_GE(h.DeviceIndex(DefaultMac(0)), 0) << "the real device keeps its record";
  EXPECT_TRUE(h.OutcomesSince(events_before).empty()) << "no command was sent: nothing is an answer";

  // Emptied, the table takes the real device alone, which answers a command.
  h.engine.ClearDevices();
  ASSERT_TRUE(h.Settle(bed.emulator()));
  EXPECT_EQ(h.engine.device_count(), 1);
  const int real = h.DeviceIndex(DefaultMac(0));
  ASSERT_GE(real, 0);
  Note();
  ASSERT_TRUE(h.Send(real, DeviceRequest::ReadConfig()));
  const std::vector<EngineEvent> got = SettledOutcomes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, EngineEventKind::COMMAND_DONE);
  EXPECT_EQ(got[0].outcome, CommandOutcome::CONFIG_RECEIVED);
  EXPECT_EQ(std::vector<std::uint8_t>(got[0].config, got[0].config + CONFIG_BLOCK_SIZE),
            bed.emulator().ReadState(0).config);
}

}  // namespace
