// Devices that lose, delay, repeat or refuse their replies, a wrong password, a device that vanishes in
// the middle of a file transfer, and a flood on the tool's port: the engine reports exactly what came
// back, stays within its bounds, and keeps working afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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

void ExpectReplies(const std::vector<EngineEvent>& got, size_t n, EngineEventKind kind, std::uint16_t cmd,
                   std::uint16_t param, CommandOutcome outcome = CommandOutcome::ACCEPTED) {
  EXPECT_EQ(got.size(), n);
  for (const EngineEvent& e : got) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.cmd, cmd);
    EXPECT_EQ(e.param, param);
    if (kind == EngineEventKind::COMMAND_REPLY) {
      EXPECT_EQ(e.outcome, outcome);
    }
  }
}

// Each attempt is judged by what the device did with it, as its log tells: every reply that left
// reaches the owner once (however late, however often it left), and a request or reply that was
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
    ASSERT_EQ(h.engine.Reboot(0), static_cast<long>(NET_PACKET_SIZE));
    const EmulatorLogEntry entry = WaitForRequest(CMD_CONTROL);
    if (entry.outcome == "reboot") ++acted;
    (entry.replies > 0 ? answered : silent) += 1;
    ExpectReplies(SettledOutcomes(), static_cast<size_t>(entry.replies), EngineEventKind::COMMAND_REPLY,
                  REPLY_FLAG | CMD_CONTROL, PARAM_REBOOT);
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

TEST_F(FaultsTest, DuplicatedConfigurationAndPasswordRepliesReachTheOwnerTwiceAndChangeOnlyTheirDevice) {
  StartWith({"--duplicate", "1", "--devices", "2"}, 2, "secret");
  const int d1 = h.DeviceIndex(DefaultMac(1));
  Note();
  ASSERT_EQ(h.engine.ReadConfig(d1), static_cast<long>(NET_PACKET_SIZE));
  const std::vector<EngineEvent> got = SettledOutcomes();
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::uint8_t> config = bed.emulator().ReadState(1).config;
  for (int copy = 0; copy < 2; ++copy) {
    SCOPED_TRACE(copy);
    const EngineEvent& block = got[2 * copy];
    ASSERT_EQ(block.kind, EngineEventKind::CONFIG_RECEIVED);
    EXPECT_EQ(std::vector<std::uint8_t>(block.packet.data, block.packet.data + NET_PAYLOAD_SIZE), config);
    EXPECT_EQ(got[2 * copy + 1].kind, EngineEventKind::COMMAND_REPLY);
    EXPECT_EQ(got[2 * copy + 1].outcome, CommandOutcome::ACCEPTED);
  }
  EXPECT_EQ(LogOf(bed.emulator(), CMD_READ_CONFIG).size(), 1u);

  // A duplicated password acknowledgement: two replies that do not open, one change on the device.
  Note();
  ASSERT_EQ(h.engine.WriteDevicePassword(d1, "neu"), static_cast<long>(NET_PACKET_SIZE));
  ExpectReplies(SettledOutcomes(), 2, EngineEventKind::BAD_REPLY, REPLY_WRITE_BLOCK, BLOCK_PASSWORD);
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
  std::uint16_t param;
  std::function<long(DeviceEngine&)> send;
  const char* device_outcome;
};

class RefusalTest : public FaultsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, ComesBackAsRefusedAndChangesNothing) {
  const Refusal& c = GetParam();
  StartWith(c.args, 1, c.password);
  const EmulatedDeviceState state = bed.emulator().ReadState(0);
  Note();
  ASSERT_EQ(c.send(h.engine), static_cast<long>(NET_PACKET_SIZE));
  const EmulatorLogEntry entry = WaitForRequest(c.cmd);
  EXPECT_EQ(entry.outcome, c.device_outcome) << entry.line;
  ExpectReplies(SettledOutcomes(), 1, EngineEventKind::COMMAND_REPLY,
                static_cast<std::uint16_t>(c.cmd | REPLY_FLAG | ERROR_FLAG), c.param, CommandOutcome::REFUSED);
  const EmulatedDeviceState after = bed.emulator().ReadState(0);
  EXPECT_EQ(after.Counter("reboots"), 0);
  EXPECT_EQ(after.password, Bytes("secret"));
  EXPECT_EQ(after.config, state.config);

  // The same device takes what it does not refuse, under the right password.
  h.SetPassword("secret");
  Note();
  ASSERT_EQ(h.engine.WriteConfig(0, state.config.data()), static_cast<long>(NET_PACKET_SIZE));
  ExpectReplies(SettledOutcomes(), 1, EngineEventKind::COMMAND_REPLY, REPLY_FLAG | CMD_WRITE_CONFIG, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RefusalTest,
    ::testing::Values(
        Refusal{"RebootRefused", {"--set", "0:refuse=3"}, "secret", CMD_CONTROL, PARAM_REBOOT,
                [](DeviceEngine& e) { return e.Reboot(0); }, "refused"},
        Refusal{"ReadRefused", {"--set", "0:refuse=2"}, "secret", CMD_READ_CONFIG, PARAM_READ_CONFIG,
                [](DeviceEngine& e) { return e.ReadConfig(0); }, "refused"},
        Refusal{"PasswordChangeRefused", {"--set", "0:refuse=5"}, "secret", CMD_WRITE_BLOCK, BLOCK_PASSWORD,
                [](DeviceEngine& e) { return e.WriteDevicePassword(0, "other"); }, "refused"},
        Refusal{"WrongPassword", {}, "wrong", CMD_CONTROL, PARAM_REBOOT, [](DeviceEngine& e) { return e.Reboot(0); },
                "bad-tag"},
        Refusal{"WrongPasswordRead", {}, "wrong", CMD_READ_CONFIG, PARAM_READ_CONFIG,
                [](DeviceEngine& e) { return e.ReadConfig(0); }, "bad-tag"}),
    [](const auto& test) { return std::string(test.param.name); });

// An acknowledgement as the device sends it: block b of the image echoed, sealed under password.
NetPacket Acknowledgement(const DeviceRecord& device, const FileTransfer& transfer, int block,
                          const std::string& password) {
  NetPacket ack;
  BuildWriteBlock(&ack, static_cast<std::uint16_t>(block), transfer.image().Block(block));
  SetPacketCmd(&ack, REPLY_WRITE_BLOCK);
  SetPacketTarget(&ack, device.mac, device.dev_token);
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
  h.engine.transfer().SetClock(&FakeClock);
  StartWith({"--set", "0:mute=5"}, 1, "secret");
  faults::DeviceSidePeer peer(bed.network().options().device_namespace, bed.network().ToolAddress());
  ASSERT_TRUE(peer.ok());
  static const std::vector<std::uint8_t> page(6000, 0x5A);
  h.engine.transfer().ClearImage();
  std::uint32_t cursor = FIRST_FILE_OFFSET;
  ASSERT_GE(h.engine.transfer().PlaceFile(0, cursor, page.data(), static_cast<std::uint32_t>(page.size()), true), 0);
  const int total = h.engine.transfer().Progress().total;
  ASSERT_EQ(total, 25);  // the directory and 24 blocks of the page
  ASSERT_TRUE(h.engine.StartTransfer(0));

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
    ASSERT_TRUE(peer.Send(Acknowledgement(h.engine.device(0), h.engine.transfer(), block, "secret")));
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
  EXPECT_TRUE(h.engine.TransferRunning());
  FakeNow().store(1007);
  ASSERT_TRUE(h.WaitFor([&] { return h.Has(EngineEventKind::TRANSFER_FAILED); }, kPatienceMs));
  EXPECT_FALSE(h.engine.TransferRunning());
  const EngineEvent failed = h.Events(EngineEventKind::TRANSFER_FAILED).back();
  EXPECT_EQ(failed.done, 3);
  EXPECT_EQ(failed.total, total);
  for (int block = 31; block <= 33; ++block) EXPECT_EQ(h.engine.transfer().BlockState(block), BLOCK_DONE) << block;
  EXPECT_EQ(h.engine.transfer().BlockState(34), BLOCK_PENDING);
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
  ASSERT_EQ(h.engine.Reboot(h.DeviceIndex("02:77:00:00:00:21")), static_cast<long>(NET_PACKET_SIZE));
  ASSERT_TRUE(h.Settle(other, "02:77:00:00:00:21"));
  ExpectReplies(h.OutcomesSince(from), 1, EngineEventKind::COMMAND_REPLY, REPLY_FLAG | CMD_CONTROL, PARAM_REBOOT);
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
  std::memcpy(mark_mac.data(), h.engine.device(fake).mac, NET_MAC_SIZE);
  std::memcpy(mark_token.data(), h.engine.device(fake).dev_token, NET_TOKEN_SIZE);
  const std::uint8_t mark_ip[4] = {10, 66, 255, 255};
  testsupport::PeerMarks marks(h, peer, mark_mac, mark_token, mark_ip);
  ASSERT_TRUE(marks.Pass(500));  // the socket may be too full to take the first

  EXPECT_EQ(h.engine.device_count(), MAX_DEVICES) << "search replies of 4096 devices fill the table";
  EXPECT_GE(h.DeviceIndex(DefaultMac(0)), 0) << "the real device keeps its record";
  EXPECT_TRUE(h.OutcomesSince(events_before).empty()) << "no command was sent: nothing is an answer";

  // Emptied, the table takes the real device alone, which answers a command.
  h.engine.ClearDevices();
  ASSERT_TRUE(h.Settle(bed.emulator()));
  EXPECT_EQ(h.engine.device_count(), 1);
  const int real = h.DeviceIndex(DefaultMac(0));
  ASSERT_GE(real, 0);
  Note();
  ASSERT_EQ(h.engine.ReadConfig(real), static_cast<long>(NET_PACKET_SIZE));
  const std::vector<EngineEvent> got = SettledOutcomes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, EngineEventKind::CONFIG_RECEIVED);
  EXPECT_EQ(std::vector<std::uint8_t>(got[0].packet.data, got[0].packet.data + NET_PAYLOAD_SIZE),
            bed.emulator().ReadState(0).config);
  EXPECT_EQ(got[1].kind, EngineEventKind::COMMAND_REPLY);
  EXPECT_EQ(got[1].outcome, CommandOutcome::ACCEPTED);
}

}  // namespace
